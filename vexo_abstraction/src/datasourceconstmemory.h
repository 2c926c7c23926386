/*
 * Holds a pointer, a size and a cursor over the block, while the reading interface comes from
 * MemorySourceReaders, which is given this class as its template argument.
 */
#pragma once
// A source over a memory block that the caller owns and keeps alive and unchanged.
#include "memorysourcereaders.h"

class DataSourceConstMemory : public vexo::abstraction::MemorySourceReaders<DataSourceConstMemory> {
  public:
    DataSourceConstMemory(const uint8_t* pData, uint64_t size) : pData_(pData), size_(size), cursor_(0) {}
    // Does not free the block.
    ~DataSourceConstMemory() override { cursor_ = 0; }
    DataSourceConstMemory(const DataSourceConstMemory&) = delete;
    DataSourceConstMemory& operator=(const DataSourceConstMemory&) = delete;

    ErrorCode Put(const uint8_t* pSource, uint64_t length) override;

  private:
    // Lets the base reach the private accessors and cursor_.
    friend class vexo::abstraction::MemorySourceReaders<DataSourceConstMemory>;
    const uint8_t* Content() const { return pData_; }
    uint64_t ContentSize() const { return size_; }

    const uint8_t* pData_;
    uint64_t size_;
    uint64_t cursor_;
};
