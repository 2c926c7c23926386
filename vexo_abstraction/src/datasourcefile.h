#pragma once
// A source over a file, read with positioned reads through one descriptor.
#include <vector>

#include "common/keptmemory.h"
#include "datasource.h"

class DataSourceFile : public DataSource {
  public:
    // A read that goes on from the window takes this much more, so the fixed-width readers are memory loads.
    static constexpr uint64_t kReadWindowSize = 65536;
    // First refill after a jump (to the next top-level header, typically): small, but enough for a
    // usual moof with the header behind it, which Retain can then keep without another read.
    static constexpr uint64_t kJumpRefillSize = 4096;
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
    void Retain(uint64_t offset, uint64_t length) override;
    void ForgetRetained() override;
    ReadStats GetReadStats() override { return stats_; }

  private:
    void ReadAtCursor(uint8_t* pDestination, uint64_t length);
    bool CopyAtCursor(uint8_t* pDestination, uint64_t length);
    bool WindowHolds(uint64_t length) const;
    bool Refill(uint64_t length);
    void LoadWindow(uint64_t offset, uint64_t length);
    void Fail();
    uint64_t CountedRead(uint8_t* pDestination, uint64_t offset, uint64_t length);
    template <typename T>
    T Load();

    int fd_;
    uint64_t cursor_;
    uint64_t size_;
    // Both may grow to a whole moov: storage of the kept-memory policy, so that it goes back whole.
    using bytes_t = std::vector<uint8_t, vexo::keptmemory::Allocator<uint8_t>>;
    bytes_t window_;
    // Where the window's bytes are: window_'s storage, or a retained range the window stands on
    // in place (a parsed box, read where it was kept rather than copied back).
    const uint8_t* windowBytes_ = nullptr;
    uint64_t windowStart_;
    uint64_t windowLength_;
    ErrorCode readFailure_;
    // Ranges kept by Retain, in the order they were kept, their bytes one after another in
    // chunks that never move: a long input's moofs are copied once, not again at each doubling.
    struct RetainedRange {
        uint64_t offset;
        uint64_t length;
        size_t chunk;
        uint64_t at;
    };
    std::vector<RetainedRange> retainedRanges_;
    std::vector<bytes_t> retained_;
    uint64_t retainedBytes_ = 0;
    size_t nextRetained_ = 0;
    ReadStats stats_;
};
