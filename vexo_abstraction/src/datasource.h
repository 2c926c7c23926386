#pragma once
// Random-access, big-endian input with a read cursor. Knows nothing of MP4.
#include <cstddef>
#include <cstdint>
#include <functional>

#include "common/errors.h"

// Local codes of the data-source module (id 1).
enum : uint16_t {
    DS_ERR_NOT_IMPLEMENTED = 1,
    DS_ERR_OPEN_FAILED = 2,
    DS_ERR_INVALID_PARAMETERS = 3,
    DS_ERR_RANGE_NOT_AVAILABLE = 4,
    DS_ERR_PUT_NOT_SUPPORTED = 5,
};

// What a source read from its input: read calls and bytes.
struct ReadStats {
    uint64_t reads = 0;
    uint64_t bytes = 0;
    // Of the reads, those issued ahead of the scan (from known box positions, or on from a read
    // through the media), on read threads where the reader and the thread setting allow.
    uint64_t plannedReads = 0;
    uint64_t throughReads = 0;  // of the reads, those that went on through media between boxes
};

constexpr ErrorCode DataSourceError(uint16_t localCode) {
    return MakeErrorCode(ERROR_MODULE_ABSTRACTION, localCode);
}

// Writes exactly length bytes at destination, in as many steps as it likes; 0 or the failure.
using ByteFiller = std::function<ErrorCode(uint8_t* destination, uint64_t length)>;

class DataSource {
  public:
    virtual ~DataSource() {}
    virtual const uint8_t* GetInternalBuffer() = 0;
    virtual uint64_t GetInternalBufferSize() = 0;
    virtual uint64_t GetCursor() = 0;
    virtual void SetCursor(uint64_t position) = 0;
    virtual uint64_t GetSize() = 0;
    virtual void ReadBuffer(uint8_t* pDestination, uint64_t length) = 0;
    // Pointer to length bytes at offset (into pDestination for the file source), or null with *pErr set.
    virtual const uint8_t* GetData(uint8_t* pDestination, uint64_t offset, uint64_t length,
                                   ErrorCode* pErr) = 0;
    virtual uint8_t ReadUI8() = 0;
    virtual uint16_t ReadUI16() = 0;
    virtual uint32_t ReadUI32() = 0;
    virtual uint64_t ReadUI64() = 0;
    virtual ErrorCode Put(const uint8_t* pSource, uint64_t length) = 0;
    // Put of length bytes that fill writes in place, for a caller whose bytes cannot be reached in
    // one piece (a Java array copied a part at a time). A failed fill appends nothing.
    virtual ErrorCode PutFilled(uint64_t length, const ByteFiller& fill);
    // A cursor read that failed after open (the file shrank underneath us) leaves the
    // source failed for good: readers return zeros and this returns the code. 0 while healthy.
    virtual ErrorCode GetReadFailure() { return 0; }
    // What went wrong with the failed read, for the caller's message; empty while healthy.
    virtual const char* GetReadFailureText() { return ""; }
    // A hint that top-level boxes start at these offsets, in file order, and will be read: a
    // source over a remote input can fetch them ahead, several at once. Changes nothing a reader sees.
    virtual void PlanReads(const uint64_t* /*offsets*/, size_t /*count*/) {}
    // True for a source that takes such plans: the parser then reads the index boxes that give them.
    virtual bool PlansReads() const { return false; }
    // Reads of the input so far (zeros for a memory source, which reads nothing).
    virtual ReadStats GetReadStats() { return ReadStats(); }
    // A hint that [offset, offset + length) is about to be read: a source that copies its input
    // in can fetch the range in one go. Changes nothing a reader sees.
    virtual void Prefetch(uint64_t /*offset*/, uint64_t /*length*/) {}
    // A hint that the bytes at offset will be read soon, after other reads: a memory source asks
    // the processor to fetch them meanwhile. Changes nothing a reader sees.
    virtual void ReadSoon(uint64_t /*offset*/) {}
    // A hint that [offset, offset + length) will be read again later: a source that copies its
    // input in may keep a copy of the bytes it holds now, until ForgetRetained.
    virtual void Retain(uint64_t /*offset*/, uint64_t /*length*/) {}
    virtual void ForgetRetained() {}
    // The length bytes at the cursor where the source already holds them in one piece (a memory
    // source's content, the file source's window), or null; the cursor does not move. Valid
    // until the next call on the source.
    virtual const uint8_t* PeekAtCursor(uint64_t /*length*/) { return nullptr; }
    // Takes in what has been appended to the input since it was opened (a file still being
    // written). Returns GetReadFailure: an input that shrank fails as a failed read does.
    virtual ErrorCode Refresh() { return GetReadFailure(); }
    // Lets go of the bytes before offset, so a stream that never ends keeps bounded memory: a
    // growing memory source returns their pages to the system. Offsets stay valid, but GetData of
    // a range reaching below it fails from now on. The parser never reads there again.
    virtual void ReleaseBefore(uint64_t offset) {
        if (offset > releasedBefore_) releasedBefore_ = offset;
    }
    uint64_t GetReleasedBefore() const { return releasedBefore_; }

  protected:
    // For GetData: true, after logging and setting *pErr, when the range reaches released bytes.
    bool RangeReleased(uint64_t offset, uint64_t length, ErrorCode* pErr);
    // For GetData of a source that reads into the caller's buffer (`kind` names it in the log):
    // true, after logging and setting *pErr, for a null destination, a range past `size` or a
    // released one.
    bool RefusesRead(const char* kind, const uint8_t* pDestination, uint64_t offset, uint64_t length,
                     uint64_t size, ErrorCode* pErr);
    // For a source emptied to take a new input: nothing of it is released any more.
    void ForgetReleased() { releasedBefore_ = 0; }

  private:
    uint64_t releasedBefore_ = 0;
};

// True when at least n bytes lie between the cursor and the end; never overflows.
inline bool HasBytesLeft(DataSource& source, uint64_t n) {
    uint64_t size = source.GetSize();
    uint64_t cursor = source.GetCursor();
    return cursor <= size && size - cursor >= n;
}

DataSource* CreateFileSource(const char* path, ErrorCode* pErr);
DataSource* CreateConstMemorySource(const uint8_t* pData, uint64_t length);
DataSource* CreateMemorySource(ErrorCode* pErr);
class PullReader;
struct PullOptions;
// A source over the caller's reader (datasourcepull.h), which must outlive it; null with *pErr set
// when the reader cannot tell the input's size.
DataSource* CreatePullSource(PullReader& reader, const PullOptions& options, ErrorCode* pErr);
// Empties a source that CreateMemorySource made, for the next input's chunks, keeping the pages
// it holds: memory that stayed in use costs nothing to touch again, while fresh pages can cost a
// fault each (and far more after the system reclaimed them). False, changing nothing, for any
// other source.
bool EmptyMemorySource(DataSource* source);
