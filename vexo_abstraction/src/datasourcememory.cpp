#include "datasourcememory.h"

#include <algorithm>
#include <new>

namespace {

constexpr uint64_t kGrowthStep = 65536;

}  // namespace

DataSourceMemory::~DataSourceMemory() {
    delete[] pBuffer_;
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
    constexpr uint64_t kMax = UINT64_MAX - kGrowthStep;
    if (length > kMax - size_ || capacity_ > kMax / 3 * 2)
        return RAISE(DataSourceError(DS_ERR_INVALID_PARAMETERS));
    uint64_t wanted = std::max(capacity_ + capacity_ / 2, size_ + length);
    uint64_t capacity = wanted / kGrowthStep * kGrowthStep + kGrowthStep;
    uint8_t* pBuffer = capacity <= SIZE_MAX ? new (std::nothrow) uint8_t[capacity] : nullptr;
    if (pBuffer == nullptr) return RAISE(DataSourceError(DS_ERR_INVALID_PARAMETERS));
    if (size_ != 0) memcpy(pBuffer, pBuffer_, size_);
    delete[] pBuffer_;
    pBuffer_ = pBuffer;
    capacity_ = capacity;
    return 0;
}
