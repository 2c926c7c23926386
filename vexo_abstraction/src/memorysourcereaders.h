#pragma once
// The readers shared by the two memory sources. Each source keeps its own fields; this base
// reaches them through the derived class, so every reader is a bounds check, a load and a swap.
#include <cstdlib>
#include <cstring>

#include "common/logging.h"
#include "datasource.h"

namespace vexo {
namespace abstraction {

// Callers check the remaining bytes first, so a range outside the content is a programming error.
[[noreturn]] inline void BoundsError() {
    FATAL("Bounds error");
    abort();
}

// True when [offset, offset + length) lies within size bytes; never overflows.
inline bool RangeFits(uint64_t size, uint64_t offset, uint64_t length) {
    return offset <= size && length <= size - offset;
}

template <typename Derived>
class MemorySourceReaders : public DataSource {
  public:
    const uint8_t* GetInternalBuffer() override { return Self().Content(); }
    uint64_t GetInternalBufferSize() override { return Self().ContentSize(); }
    uint64_t GetCursor() override { return Self().cursor_; }
    uint64_t GetSize() override { return Self().ContentSize(); }

    void SetCursor(uint64_t position) override {
        if (position > Self().ContentSize()) BoundsError();
        Self().cursor_ = position;
    }

    void ReadBuffer(uint8_t* pDestination, uint64_t length) override {
        const uint8_t* pSource = Take(length);
        if (length != 0) memcpy(pDestination, pSource, length);
    }

    // Frame ranges come from the input, so a range outside the content is refused, not fatal.
    const uint8_t* GetData(uint8_t*, uint64_t offset, uint64_t length, ErrorCode* pErr) override {
        if (!RangeFits(Self().ContentSize(), offset, length)) {
            FATAL("Invalid data range");
            ErrorCode err = RAISE(DataSourceError(DS_ERR_INVALID_PARAMETERS));
            if (pErr != nullptr) *pErr = err;
            return nullptr;
        }
        if (RangeReleased(offset, length, pErr)) return nullptr;
        return Self().Content() + offset;
    }

    const uint8_t* PeekAtCursor(uint64_t length) override {
        Derived& self = Self();
        return RangeFits(self.ContentSize(), self.cursor_, length) ? self.Content() + self.cursor_ : nullptr;
    }

    void ReadSoon(uint64_t offset) override {
        if (offset < Self().ContentSize()) __builtin_prefetch(Self().Content() + offset);
    }

    uint8_t ReadUI8() override { return *Take(1); }
    uint16_t ReadUI16() override { return __builtin_bswap16(Load<uint16_t>()); }
    uint32_t ReadUI32() override { return __builtin_bswap32(Load<uint32_t>()); }
    uint64_t ReadUI64() override { return __builtin_bswap64(Load<uint64_t>()); }

  private:
    Derived& Self() { return static_cast<Derived&>(*this); }

    // Pointer to length bytes at the cursor, which moves past them.
    const uint8_t* Take(uint64_t length) {
        Derived& self = Self();
        if (!RangeFits(self.ContentSize(), self.cursor_, length)) BoundsError();
        const uint8_t* p = self.Content() + self.cursor_;
        self.cursor_ += length;
        return p;
    }

    template <typename T>
    T Load() {
        T value;
        memcpy(&value, Take(sizeof(T)), sizeof(T));
        return value;
    }
};

}  // namespace abstraction
}  // namespace vexo
