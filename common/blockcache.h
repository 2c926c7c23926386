#pragma once
// Large blocks of memory kept process-wide once freed. On this kind of host, first touch of fresh
// memory is what a large feed mostly pays for (huge-page zeroing, and after an idle pause the host
// has taken freed pages back), so a parser destroyed hands its large blocks here and the next one
// refills pages that are still mapped.
//
// A kept block is advised MADV_FREE: the kernel takes its pages whenever memory runs short and it
// costs nothing otherwise. Its content is therefore undefined when taken again (old bytes or zeros):
// whoever takes a block writes before reading.
#include <cstddef>
#include <cstdint>

#include "common/hugepages.h"

namespace vexo {
namespace blockcache {

// Blocks are anonymous private mappings on a huge-page boundary, in whole huge pages.
constexpr uint64_t kMinBlockBytes = kHugePageSize;
// Two parsers' worth of large inputs fit under the caps (a one-hour input fed in chunks leaves a
// 192 MiB buffer; a two-hour one a 44 MiB frame block besides), so two threads indexing one after the
// other both refill mapped pages; so do the large sample tables and merge keys of two progressive
// files (four blocks each). 512 MiB is 2% of the machines this runs on, and MADV_FREE lets the
// kernel take it whenever it needs the memory. Beyond the caps the oldest kept block is unmapped.
constexpr size_t kMaxKeptBlocks = 16;
constexpr uint64_t kMaxKeptBytes = 512ull << 20;

struct block_t {
    void* start = nullptr;
    uint64_t length = 0;  // a multiple of kHugePageSize
};

// Maps length bytes rounded up to whole huge pages, on a huge-page boundary, advised to use huge
// pages, bypassing the cache. Fresh zero pages; a null start when the mapping fails.
block_t MapBlock(uint64_t length);

// A block of at least length bytes: the smallest kept one that is at most twice as large (so a small
// user does not pin a large block), else a fresh mapping. Null start when mapping fails.
block_t Take(uint64_t length);
// For a buffer whose final size is not known yet: the largest kept block of at least length bytes,
// else a fresh mapping of length bytes.
block_t TakeLargest(uint64_t length);
// Hands a block from Take, TakeLargest or MapBlock back (or any mapping on a huge-page boundary in
// whole huge pages): kept, or unmapped when the caps leave no room. The caller no longer uses it.
void Give(block_t block);

// What is kept now.
uint64_t KeptBytes();
size_t KeptBlocks();
// Unmaps everything kept.
void FreeKept();

}  // namespace blockcache
}  // namespace vexo
