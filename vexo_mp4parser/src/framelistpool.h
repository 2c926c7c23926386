#pragma once
// Empty frame lists with large storage, kept process-wide once a parser is done with them. The
// lists are plain vectors, whose fresh pages cost more here than filling them: a parser that is
// destroyed leaves them for the next one, as the block cache does for frame blocks.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "mp4records.h"

namespace vexo {
namespace mp4parser {
namespace framelistpool {

// Lists of less storage than this are left to the allocator; at most this many are kept, and this
// much storage in all (the lists of two one-hour files), beyond which the oldest is freed. Their
// pages stay as they are: unlike huge pages, 4 KiB pages that the kernel was told it may take cost
// more than twice as much to write again on this kind of host than pages left alone.
constexpr uint64_t kMinKeptBytes = 1u << 20;
constexpr size_t kMaxKeptLists = 8;
constexpr uint64_t kMaxKeptBytes = 64ull << 20;

// An empty list with room for count frames: a kept one of at most twice that room, else a new one
// with nothing reserved.
std::vector<frame_t*> Take(uint64_t count);
// Keeps the list's storage for a later Take (its content is dropped), or frees it; list is left empty.
void Give(std::vector<frame_t*>& list);

uint64_t KeptBytes();
size_t KeptLists();
void FreeKept();

}  // namespace framelistpool
}  // namespace mp4parser
}  // namespace vexo
