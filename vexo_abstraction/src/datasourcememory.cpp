#include "datasourcememory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "common/hugepages.h"
#include "common/keptmemory.h"
#include "common/streamcopy.h"

namespace keptmemory = vexo::keptmemory;

namespace {

constexpr uint64_t kGrowthStep = 65536;

// From one huge page on, the mapping is sized in huge pages, placed on a huge-page boundary
// whenever it is mapped afresh, and advised to use them: a fault per 2 MiB instead of per 4 KiB.
bool UsesHugePages(uint64_t capacity) {
    return capacity >= kHugePageSize;
}

// Every buffer is a mapping of the kept-memory policy, at least its smallest one, whatever the
// capacity the growth rule gives.
uint64_t MappedLength(uint64_t capacity) {
    return keptmemory::BlockLength(std::max(capacity, keptmemory::kMappedBytes));
}

// The old pages keep their place in memory: mremap moves their page tables into a block of the
// new length, a kept one whose pages are still there when one fits, else a fresh one (on a
// huge-page boundary from one huge page on). Nothing is copied and nothing is faulted in again.
// Kernels that cannot move a range made of several mappings (the moved pages beside a kept
// block's) get the content copied instead, from the first page not released (those read as zeros).
uint8_t* Remap(uint8_t* pOld, uint64_t oldLength, uint64_t length, uint64_t released, uint64_t size) {
    const keptmemory::block_t target = keptmemory::Allocate(length);
    if (target.start == nullptr) return nullptr;
    void* p = mremap(pOld, oldLength, length, MREMAP_MAYMOVE | MREMAP_FIXED, target.start);
    if (p != MAP_FAILED) return static_cast<uint8_t*>(p);
    uint8_t* pNew = static_cast<uint8_t*>(target.start);
    if (released != 0) madvise(pNew, released, MADV_DONTNEED);
    memcpy(pNew + released, pOld + released, size - released);
    keptmemory::Release({pOld, oldLength});
    return pNew;
}

}  // namespace

// The buffer is always a block of the policy (taken, or remapped onto one), so it can go to the
// kept pool.
DataSourceMemory::~DataSourceMemory() {
    if (pBuffer_ != nullptr) keptmemory::Release({pBuffer_, MappedLength(capacity_)});
    pBuffer_ = nullptr;
    capacity_ = 0;
    size_ = 0;
    cursor_ = 0;
}

ErrorCode DataSourceMemory::Put(const uint8_t* pSource, uint64_t length) {
    // The chunk is not read again soon (an update reads only the atom headers in it), so a large one
    // is copied without taking the caches over.
    return PutFilled(length, [pSource](uint8_t* destination, uint64_t n) {
        vexo::CopyStreaming(destination, pSource, n);
        return ErrorCode(0);
    });
}

ErrorCode DataSourceMemory::PutFilled(uint64_t length, const ByteFiller& fill) {
    if (capacity_ - size_ < length) {
        ErrorCode err = Grow(length);
        if (err != 0) return err;
    }
    if (length == 0) return 0;
    ErrorCode err = fill(pBuffer_ + size_, length);
    if (err != 0) return err;
    size_ += length;
    return 0;
}

// At least 1.5 times the capacity, a multiple of the step, so many small chunks cost
// amortised constant time per byte. The capacity is what this rule gives, whatever length is mapped.
ErrorCode DataSourceMemory::Grow(uint64_t length) {
    constexpr uint64_t kMax = UINT64_MAX - 2 * kHugePageSize;
    if (length > kMax - size_ || capacity_ > kMax / 3 * 2)
        return RAISE(DataSourceError(DS_ERR_INVALID_PARAMETERS));
    const uint64_t wanted = std::max(capacity_ + capacity_ / 2, size_ + length);
    const uint64_t capacity = wanted / kGrowthStep * kGrowthStep + kGrowthStep;
    const uint64_t mapped = MappedLength(capacity);
    if (mapped > SIZE_MAX / 2) return RAISE(DataSourceError(DS_ERR_INVALID_PARAMETERS));
    const bool huge = UsesHugePages(capacity);
    uint8_t* pBuffer = pBuffer_;  // when the mapping already holds the new capacity
    if (pBuffer_ == nullptr) {
        pBuffer = static_cast<uint8_t*>(keptmemory::Allocate(mapped).start);
    } else if (mapped != MappedLength(capacity_)) {
        pBuffer = Remap(pBuffer_, MappedLength(capacity_), mapped, releasedPages_, size_);
    }
    if (pBuffer == nullptr) return RAISE(DataSourceError(DS_ERR_INVALID_PARAMETERS));
    // Advice only: without huge pages the buffer works the same, a page at a time. A buffer refilled
    // feed after feed: see huge_use_t.
    if (huge) AdviseHugePages(pBuffer, mapped, huge_use_t::kRefilled);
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
