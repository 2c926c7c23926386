#pragma once
// Sample tables of a progressive track: stts, ctts, stsc, stsz, stz2, stco, co64 and stss.
// Each table is read whole into a flat array once its entry count has been checked against the
// box, so an entry count never allocates more than the box's own bytes describe.
#include <cstdint>
#include <new>
#include <vector>

#include "atomframework.h"
#include "common/keptmemory.h"

namespace vexo {
namespace mp4parser {

// A sample table's entries, of a plain type, each written once the table is read. Its storage
// comes from the kept-memory policy: a large table is a mapping of its own, freed to the system or
// to the kept pool, whose pages a later file's tables refill.
template <typename T>
class TableArray {
  public:
    TableArray() = default;
    ~TableArray() { Free(); }
    TableArray(const TableArray&) = delete;
    TableArray& operator=(const TableArray&) = delete;

    // Room for count entries, whose values are undefined until written.
    void Resize(size_t count) {
        Free();
        if (count == 0) return;
        block_ = keptmemory::Allocate(static_cast<uint64_t>(count) * sizeof(T));
        if (block_.start == nullptr) throw std::bad_alloc();
        data_ = static_cast<T*>(block_.start);
        size_ = count;
    }
    T* data() { return data_; }
    const T* data() const { return data_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T& operator[](size_t i) { return data_[i]; }
    const T& operator[](size_t i) const { return data_[i]; }
    const T* begin() const { return data_; }
    const T* end() const { return data_ + size_; }
    T* begin() { return data_; }
    T* end() { return data_ + size_; }
    const T& front() const { return data_[0]; }
    const T& back() const { return data_[size_ - 1]; }

  private:
    void Free() {
        keptmemory::Release(block_);
        block_ = keptmemory::block_t();
        data_ = nullptr;
        size_ = 0;
    }

    keptmemory::block_t block_;
    T* data_ = nullptr;
    size_t size_ = 0;
};

// The most samples one track's tables may list: a day of 120 fps video, far beyond any real file,
// and a bound on the frames a short box with a constant sample size could claim.
constexpr uint32_t kMaxTableSamples = 16777216;

struct stts_entry_t {
    uint32_t sampleCount;
    uint32_t sampleDelta;
};

struct ctts_entry_t {
    uint32_t sampleCount;
    uint32_t sampleOffset;  // as stored: unsigned in version 0, signed in version 1
};

struct stsc_entry_t {
    uint32_t firstChunk;  // 1-based
    uint32_t samplesPerChunk;
    uint32_t sampleDescriptionIndex;
};

// A table whose entries are records of 32-bit words, read whole: stts (decode time deltas),
// ctts (composition offsets), stsc (sample-to-chunk runs) and stss (sync sample numbers, 1-based).
template <typename Entry>
class WordTableAtom : public BaseAtom {
  public:
    version_flags_t versionFlags;
    TableArray<Entry> entries;
    ErrorCode Read(DataSource& source) override;
};

using AtomSTTS = WordTableAtom<stts_entry_t>;
using AtomSTSC = WordTableAtom<stsc_entry_t>;
using AtomSTSS = WordTableAtom<uint32_t>;

class AtomCTTS : public WordTableAtom<ctts_entry_t> {
  public:
    // The offset of an entry as a signed value. Version 1 stores it signed; version 0 unsigned, but
    // writers store -1 there as 0xFFFFFFFF and players read such values as negative, and so does
    // the index (only the iso rules read sample tables at all).
    int64_t Offset(const ctts_entry_t& entry) const {
        return static_cast<int64_t>(static_cast<int32_t>(entry.sampleOffset));
    }
};

// Sample sizes: stsz (a constant size or 32-bit sizes) and stz2 (4-, 8- or 16-bit sizes).
class AtomSTSZ : public BaseAtom {
  public:
    version_flags_t versionFlags;
    uint32_t sampleSize = 0;  // every sample's size when not 0; then `sizes` stays empty
    uint32_t sampleCount = 0;
    TableArray<uint32_t> sizes;
    ErrorCode Read(DataSource& source) override;
    uint32_t Size(uint32_t sample) const { return sampleSize != 0 ? sampleSize : sizes[sample]; }

  private:
    ErrorCode ReadCompactSizes(DataSource& source);
};

// Chunk offsets: stco (32-bit) and co64 (64-bit), both kept 64 bits wide.
class AtomSTCO : public BaseAtom {
  public:
    version_flags_t versionFlags;
    TableArray<uint64_t> offsets;
    ErrorCode Read(DataSource& source) override;
};

}  // namespace mp4parser
}  // namespace vexo
