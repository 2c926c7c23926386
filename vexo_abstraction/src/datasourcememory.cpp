#include "datasourcememory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include "common/hugepages.h"

namespace {

constexpr uint64_t kGrowthStep = 65536;

// From one huge page on, the mapping is sized in huge pages, placed on a huge-page boundary
// whenever it is mapped afresh, and advised to use them: a fault per 2 MiB instead of per 4 KiB.
bool UsesHugePages(uint64_t capacity) {
    return capacity >= kHugePageSize;
}

uint64_t MappedLength(uint64_t capacity) {
    return UsesHugePages(capacity) ? RoundUpToHugePage(capacity) : capacity;
}

// Fresh zero pages; alignment is kHugePageSize for lengths that use huge pages, else the page size.
uint8_t* MapFresh(uint64_t length, bool aligned) {
    const uint64_t slack = aligned ? kHugePageSize : 0;
    void* p = mmap(nullptr, length + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    uint8_t* start = static_cast<uint8_t*>(p);
    if (slack == 0) return start;
    uint8_t* alignedStart = reinterpret_cast<uint8_t*>(RoundUpToHugePage(reinterpret_cast<uintptr_t>(start)));
    if (alignedStart != start) munmap(start, alignedStart - start);
    uint64_t tail = slack - (alignedStart - start);
    if (tail != 0) munmap(alignedStart + length, tail);
    return alignedStart;
}

// The old pages keep their place in memory: mremap grows the mapping in place when it can, or
// moves the page tables to a fresh range. Nothing is copied and nothing is faulted in again.
uint8_t* Remap(uint8_t* pOld, uint64_t oldLength, uint64_t length, bool aligned) {
    void* p = mremap(pOld, oldLength, length, 0);
    if (p != MAP_FAILED) return static_cast<uint8_t*>(p);
    uint8_t* target = MapFresh(length, aligned);
    if (target == nullptr) return nullptr;
    p = mremap(pOld, oldLength, length, MREMAP_MAYMOVE | MREMAP_FIXED, target);
    if (p != MAP_FAILED) return static_cast<uint8_t*>(p);
    munmap(target, length);
    return nullptr;
}

}  // namespace

DataSourceMemory::~DataSourceMemory() {
    if (pBuffer_ != nullptr) munmap(pBuffer_, MappedLength(capacity_));
    pBuffer_ = nullptr;
    capacity_ = 0;
    size_ = 0;
    cursor_ = 0;
}

ErrorCode DataSourceMemory::Put(const uint8_t* pSource, uint64_t length) {
    if (capacity_ - size_ < length) {
        ErrorCode err = Grow(length);
        if (err != 0) return err;
    }
    if (length != 0) memcpy(pBuffer_ + size_, pSource, length);
    size_ += length;
    return 0;
}

// At least 1.5 times the capacity, a multiple of the step, so many small chunks cost
// amortised constant time per byte.
ErrorCode DataSourceMemory::Grow(uint64_t length) {
    constexpr uint64_t kMax = UINT64_MAX - 2 * kHugePageSize;
    if (length > kMax - size_ || capacity_ > kMax / 3 * 2)
        return RAISE(DataSourceError(DS_ERR_INVALID_PARAMETERS));
    uint64_t wanted = std::max(capacity_ + capacity_ / 2, size_ + length);
    uint64_t capacity = wanted / kGrowthStep * kGrowthStep + kGrowthStep;
    uint64_t mapped = MappedLength(capacity);
    if (mapped > SIZE_MAX / 2) return RAISE(DataSourceError(DS_ERR_INVALID_PARAMETERS));
    bool huge = UsesHugePages(capacity);
    uint8_t* pBuffer =
        pBuffer_ == nullptr ? MapFresh(mapped, huge) : Remap(pBuffer_, MappedLength(capacity_), mapped, huge);
    if (pBuffer == nullptr) return RAISE(DataSourceError(DS_ERR_INVALID_PARAMETERS));
    // Advice only: without huge pages the buffer works the same, a page at a time.
    if (huge) AdviseHugePages(pBuffer, mapped);
    pBuffer_ = pBuffer;
    capacity_ = capacity;
    return 0;
}

void DataSourceMemory::Empty() {
    ForgetReleased();
    size_ = 0;
    cursor_ = 0;
    releasedPages_ = 0;
}

void DataSourceMemory::ReleaseBefore(uint64_t offset) {
    DataSource::ReleaseBefore(offset);
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    const uint64_t end = std::min(offset, size_) / page * page;
    if (pBuffer_ == nullptr || end <= releasedPages_) return;
    // Private anonymous pages: the range stays mapped and reads as zeros, so offsets keep their place.
    madvise(pBuffer_ + releasedPages_, end - releasedPages_, MADV_DONTNEED);
    releasedPages_ = end;
}
