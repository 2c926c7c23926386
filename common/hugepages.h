#pragma once
// Large buffers laid on transparent huge pages: fresh memory then costs one page fault per 2 MiB
// instead of one per 4 KiB page. The advice is only a hint; without huge pages nothing changes.
#include <sys/mman.h>

#include <cstdint>

constexpr uint64_t kHugePageSize = 2 * 1024 * 1024;

constexpr uint64_t RoundUpToHugePage(uint64_t n) {
    return (n + kHugePageSize - 1) & ~(kHugePageSize - 1);
}

inline void AdviseHugePages(void* start, uint64_t length) {
    madvise(start, length, MADV_HUGEPAGE);
}
