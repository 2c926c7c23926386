#pragma once
// A source that owns its bytes and grows as chunks are appended with Put.
#include "memorysourcereaders.h"

class DataSourceMemory : public vexo::abstraction::MemorySourceReaders<DataSourceMemory> {
  public:
    DataSourceMemory() : pBuffer_(nullptr), capacity_(0), size_(0), cursor_(0) {}
    ~DataSourceMemory() override;
    DataSourceMemory(const DataSourceMemory&) = delete;
    DataSourceMemory& operator=(const DataSourceMemory&) = delete;

    ErrorCode Put(const uint8_t* pSource, uint64_t length) override;
    ErrorCode PutFilled(uint64_t length, const ByteFiller& fill) override;
    uint64_t GetCapacity() const { return capacity_; }
    // No content and cursor 0, the mapping and its capacity kept.
    void Empty();
    // Also hands the whole pages before offset back to the system; they read as zeros after.
    void ReleaseBefore(uint64_t offset) override;

  private:
    friend class vexo::abstraction::MemorySourceReaders<DataSourceMemory>;
    const uint8_t* Content() const { return pBuffer_; }
    uint64_t ContentSize() const { return size_; }
    ErrorCode Grow(uint64_t length);

    uint8_t* pBuffer_;  // one anonymous mapping (see Grow), null while empty
    uint64_t capacity_;
    uint64_t size_;
    uint64_t cursor_;
    uint64_t releasedPages_ = 0;  // bytes from the start already handed back, whole pages
};
