#pragma once
// A source over a file, read with positioned reads through one descriptor.
#include <vector>

#include "datasource.h"

class DataSourceFile : public DataSource {
  public:
    // A read that goes on from the window takes this much more, so the fixed-width readers are memory loads.
    static constexpr uint64_t kReadWindowSize = 65536;
    // First refill after a jump: one atom header with a 64-bit size, nothing of the body behind it.
    static constexpr uint64_t kJumpRefillSize = 16;
    // The largest range Prefetch loads; a larger atom is read a window at a time.
    static constexpr uint64_t kMaxPrefetchSize = 1u << 20;

    DataSourceFile();
    ~DataSourceFile() override;
    DataSourceFile(const DataSourceFile&) = delete;
    DataSourceFile& operator=(const DataSourceFile&) = delete;

    ErrorCode Open(const char* path);

    const uint8_t* GetInternalBuffer() override;
    uint64_t GetInternalBufferSize() override;
    uint64_t GetCursor() override;
    void SetCursor(uint64_t position) override;
    uint64_t GetSize() override;
    void ReadBuffer(uint8_t* pDestination, uint64_t length) override;
    const uint8_t* GetData(uint8_t* pDestination, uint64_t offset, uint64_t length, ErrorCode* pErr) override;
    uint8_t ReadUI8() override;
    uint16_t ReadUI16() override;
    uint32_t ReadUI32() override;
    uint64_t ReadUI64() override;
    ErrorCode Put(const uint8_t* pSource, uint64_t length) override;
    ErrorCode GetReadFailure() override { return readFailure_; }
    ErrorCode Refresh() override;
    void Prefetch(uint64_t offset, uint64_t length) override;
    const uint8_t* PeekAtCursor(uint64_t length) override;

  private:
    void ReadAtCursor(uint8_t* pDestination, uint64_t length);
    bool CopyAtCursor(uint8_t* pDestination, uint64_t length);
    bool WindowHolds(uint64_t length) const;
    bool Refill(uint64_t length);
    void LoadWindow(uint64_t offset, uint64_t length);
    void Fail();
    template <typename T>
    T Load();

    int fd_;
    uint64_t cursor_;
    uint64_t size_;
    std::vector<uint8_t> window_;
    uint64_t windowStart_;
    uint64_t windowLength_;
    ErrorCode readFailure_;
};
