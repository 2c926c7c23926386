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

// Asks for huge pages over a range aligned to kHugePageSize.
void AdviseHugePages(void* start, uint64_t length);

// Faults in the whole pages inside a range of fresh memory another allocator handed out (a
// vector's storage, not yet written), so that another thread can take the cost of first touch;
// whole huge pages inside it are advised first. A hint: where the kernel cannot, the first write
// faults the pages in as ever.
void PrefaultWithin(const void* start, uint64_t length);

// Lets the kernel take a mapped range's pages without notice (page-aligned range); a later write
// reuses them or gets a zero page. Where the kernel cannot take them lazily they are handed back
// at once, which keeps the range from pinning memory and still saves the mapping.
void AdviseUnused(void* start, uint64_t length);
