#pragma once
// Pages as the system hands them out. Large buffers laid on transparent huge pages: fresh memory
// then costs one page fault per 2 MiB instead of one per 4 KiB page. The advice is only a hint;
// without huge pages nothing changes.
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>

#ifndef MADV_FREE
#define MADV_FREE 8
#endif

constexpr uint64_t kHugePageSize = 2 * 1024 * 1024;

constexpr uint64_t RoundUpToHugePage(uint64_t n) {
    return (n + kHugePageSize - 1) & ~(kHugePageSize - 1);
}

inline void AdviseHugePages(void* start, uint64_t length) {
    madvise(start, length, MADV_HUGEPAGE);
}

// Faults in the whole pages inside a range of fresh memory another allocator handed out (a
// vector's storage, not yet written), so that another thread can take the cost of first touch;
// whole huge pages inside it are advised first. A hint: where the kernel cannot, the first write
// faults the pages in as ever.
inline void PrefaultWithin(const void* start, uint64_t length) {
    constexpr uintptr_t kPage = 4096;
    const uintptr_t first = (reinterpret_cast<uintptr_t>(start) + kPage - 1) & ~(kPage - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(start) + length) & ~(kPage - 1);
    if (end <= first) return;
    const uintptr_t hugeFirst = RoundUpToHugePage(first);
    const uintptr_t hugeEnd = end & ~(kHugePageSize - 1);
    if (hugeEnd > hugeFirst) madvise(reinterpret_cast<void*>(hugeFirst), hugeEnd - hugeFirst, MADV_HUGEPAGE);
    madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
}

// Lets the kernel take the pages of a mapping that is kept but unused, without notice; a later write
// reuses them or gets a zero page, so the content is undefined. Kernels before 4.5 refuse MADV_FREE:
// there the pages are handed back at once, which still keeps the mapping.
inline void AdviseUnused(void* start, uint64_t length) {
    if (madvise(start, length, MADV_FREE) != 0 && errno == EINVAL) madvise(start, length, MADV_DONTNEED);
}
