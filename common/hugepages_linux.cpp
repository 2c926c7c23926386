// Linux: transparent huge pages, MADV_POPULATE_WRITE (5.14) and MADV_FREE (4.5), each refused
// harmlessly by older kernels. The base page is read at run time: aarch64 kernels run with 4, 16
// or 64 KiB pages.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "hugepages.h"

#ifndef MADV_FREE
#define MADV_FREE 8
#endif
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace {

uintptr_t PageSize() {
    static const uintptr_t size = [] {
        const long reported = sysconf(_SC_PAGESIZE);
        return reported > 0 ? static_cast<uintptr_t>(reported) : uintptr_t{4096};
    }();
    return size;
}

}  // namespace

void AdviseHugePages(void* start, uint64_t length) {
    madvise(start, length, MADV_HUGEPAGE);
}

void PrefaultWithin(const void* start, uint64_t length) {
    const uintptr_t page = PageSize();
    const uintptr_t first = (reinterpret_cast<uintptr_t>(start) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(start) + length) & ~(page - 1);
    if (end <= first) return;
    const uintptr_t hugeFirst = RoundUpToHugePage(first);
    const uintptr_t hugeEnd = end & ~(kHugePageSize - 1);
    if (hugeEnd > hugeFirst) madvise(reinterpret_cast<void*>(hugeFirst), hugeEnd - hugeFirst, MADV_HUGEPAGE);
    madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
}

void AdviseUnused(void* start, uint64_t length) {
    if (madvise(start, length, MADV_FREE) != 0 && errno == EINVAL) {
        madvise(start, length, MADV_DONTNEED);
    }
}
