#pragma once
// Large buffers laid on transparent huge pages: fresh memory then costs one page fault per 2 MiB
// instead of one per 4 KiB page. The advice is only a hint; without huge pages nothing changes.
// The advice itself is the platform's: hugepages_linux.cpp (the same on x86-64 and aarch64, whatever
// the kernel's base page size); a port supplies its own file.
#include <cstdint>

constexpr uint64_t kHugePageSize = 2 * 1024 * 1024;

constexpr uint64_t RoundUpToHugePage(uint64_t n) {
    return (n + kHugePageSize - 1) & ~(kHugePageSize - 1);
}

// What a range holds, for the advice. Storage written once per parse (frame records, sample tables,
// a kept pool's blocks) waits for compaction at most once and gains little from huge pages then; a
// buffer refilled feed after feed (the chunk buffer, beyond the kept cap) gets back the huge pages the
// previous feed freed, so one wait buys every later feed's speed.
enum class huge_use_t { kWrittenOnce, kRefilled };

// Asks for huge pages over a range aligned to kHugePageSize, where the kernel's modes make the advice
// matter ("madvise"; under "always" huge pages come unadvised, under "never" not at all). Storage
// written once is advised only where its first writes need not wait: when an advised fault compacts
// memory on the spot (defrag "always", "madvise", "defer+madvise"), only while the free lists hold
// twice the range in blocks of a huge page or more; otherwise it stays on base pages.
void AdviseHugePages(void* start, uint64_t length, huge_use_t use = huge_use_t::kWrittenOnce);

// What decides the advice, each part from the kernel's own texts (tested on tables of them).
// A mode of transparent huge pages: the bracketed word of a setting, such as
// /sys/kernel/mm/transparent_hugepage/enabled ("always [madvise] never") or its defrag file.
enum class thp_mode_t { kUnknown, kAlways, kMadvise, kNever, kDefer, kDeferMadvise };
thp_mode_t ParseThpMode(const char* text);
// Bytes the free lists hold in blocks of at least kHugePageSize, from /proc/buddyinfo's text (per
// zone, the count of free blocks of each order; order 0 is one base page of pageSize bytes).
uint64_t FreeHugeBytes(const char* buddyinfo, uint64_t pageSize);
// Whether a range of length bytes is advised, given the two modes and the free bytes in huge blocks
// (UINT64_MAX when unknown).
bool WantsHugeAdvice(huge_use_t use, thp_mode_t enabled, thp_mode_t defrag, uint64_t freeHugeBytes,
                     uint64_t length);

// Lets the kernel take a mapped range's pages without notice (page-aligned range); a later write
// reuses them or gets a zero page. Where the kernel cannot take them lazily they are handed back
// at once, which keeps the range from pinning memory and still saves the mapping.
void AdviseUnused(void* start, uint64_t length);
