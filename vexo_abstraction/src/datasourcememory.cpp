#include "datasourcememory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include "common/blockcache.h"
#include "common/hugepages.h"
#include "common/streamcopy.h"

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
    if (aligned) return static_cast<uint8_t*>(vexo::blockcache::MapBlock(length).start);
    void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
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

// A buffer in huge pages is always on a huge-page boundary (it came from the block cache, grew in
// place from there or was moved to a fresh aligned range), so it can go back to the cache.
DataSourceMemory::~DataSourceMemory() {
    if (pBuffer_ != nullptr && UsesHugePages(capacity_)) {
        vexo::blockcache::Give({pBuffer_, MappedLength(capacity_)});
    } else if (pBuffer_ != nullptr) {
        munmap(pBuffer_, MappedLength(capacity_));
    }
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
    uint8_t* pBuffer = nullptr;
    if (huge && !UsesHugePages(capacity_)) {
        // The first huge-page-sized mapping of a buffer whose final size is unknown: the largest
        // block a destroyed source left kept, whose pages are still mapped; the few bytes held so
        // far move over. Growth past it goes on by mremap.
        const vexo::blockcache::block_t block = vexo::blockcache::TakeLargest(mapped);
        pBuffer = static_cast<uint8_t*>(block.start);
        if (pBuffer == nullptr) return RAISE(DataSourceError(DS_ERR_INVALID_PARAMETERS));
        if (pBuffer_ != nullptr) {
            // A kept block holds old bytes: the released pages must read as zeros here too.
            if (releasedPages_ != 0) madvise(pBuffer, releasedPages_, MADV_DONTNEED);
            memcpy(pBuffer + releasedPages_, pBuffer_ + releasedPages_, size_ - releasedPages_);
            munmap(pBuffer_, MappedLength(capacity_));
        }
        capacity = block.length;
        mapped = block.length;
    } else {
        pBuffer = pBuffer_ == nullptr ? MapFresh(mapped, huge)
                                      : Remap(pBuffer_, MappedLength(capacity_), mapped, huge);
    }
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
