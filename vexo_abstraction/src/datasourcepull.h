#pragma once
// A source over a caller's random-access reader (an HTTP origin, an object store, a channel). The
// parser's small reads are planned into few reads that fetch its boxes and as little media as the
// reader's measured round trip allows; what it holds is a bounded cache, never the input.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "common/workerpool.h"
#include "datasource.h"

// What one call of a PullReader did.
struct PullResult {
    static constexpr uint64_t kSizeUnknown = UINT64_MAX;
    uint64_t bytes = 0;               // written to the destination (Read) or the input's size (Size)
    bool failed = false;              // an I/O error, described by error
    uint64_t sizeNow = kSizeUnknown;  // the input's size as this read found it, when the reader learns it
    std::string error;
};

// One range of a read that asks for several.
struct PullRange {
    uint64_t offset;
    uint64_t length;
    uint8_t* destination;
};

// The caller's input. Read writes at most length bytes; it may return fewer (it is called again
// for the rest), and 0 bytes before the end of the input is a failure.
class PullReader {
  public:
    virtual ~PullReader() {}
    virtual PullResult Size() = 0;
    virtual PullResult Read(uint64_t offset, uint64_t length, uint8_t* destination) = 0;
    // True when Read may run on several threads at once (then the source reads ahead in parallel).
    virtual bool ParallelReads() const { return false; }
    // Readers that fetch several ranges in one request (HTTP multipart byte ranges) say how many,
    // and ReadRanges reads them all: bytes is their total, and any range short fails the call.
    virtual size_t MaxRangesPerRead() const { return 1; }
    virtual PullResult ReadRanges(const PullRange* ranges, size_t count) {
        PullResult total;
        for (size_t i = 0; i < count; ++i) {
            PullResult one = Read(ranges[i].offset, ranges[i].length, ranges[i].destination);
            if (one.failed || one.bytes != ranges[i].length) return one;
            total.bytes += one.bytes;
        }
        return total;
    }
};

// Whether reads after a jump may go on through the media between boxes.
enum class ReadThrough { kAuto, kNever, kAlways };

struct PullOptions {
    // A read that goes on from the last one, and the first read of an input, takes this much.
    uint64_t window = 64 * 1024;
    // Reads in flight at once when the boxes' positions are known ahead and the reader takes them.
    unsigned maxInFlight = 8;
    ReadThrough readThrough = ReadThrough::kAuto;
    // The largest read that goes through media: bounds the cache.
    uint64_t maxReadThrough = 64ull << 20;
    // A round trip in microseconds the caller knows; 0 measures it.
    uint64_t roundTripHintMicros = 0;
};

class DataSourcePull : public DataSource {
  public:
    DataSourcePull(PullReader& reader, const PullOptions& options);
    ~DataSourcePull() override;
    DataSourcePull(const DataSourcePull&) = delete;
    DataSourcePull& operator=(const DataSourcePull&) = delete;

    ErrorCode Open();

    const uint8_t* GetInternalBuffer() override;
    uint64_t GetInternalBufferSize() override;
    uint64_t GetCursor() override { return cursor_; }
    void SetCursor(uint64_t position) override { cursor_ = position; }
    uint64_t GetSize() override { return size_; }
    void ReadBuffer(uint8_t* pDestination, uint64_t length) override;
    const uint8_t* GetData(uint8_t* pDestination, uint64_t offset, uint64_t length, ErrorCode* pErr) override;
    uint8_t ReadUI8() override;
    uint16_t ReadUI16() override;
    uint32_t ReadUI32() override;
    uint64_t ReadUI64() override;
    ErrorCode Put(const uint8_t* pSource, uint64_t length) override;
    ErrorCode GetReadFailure() override { return readFailure_; }
    const char* GetReadFailureText() override { return failureText_.c_str(); }
    void Prefetch(uint64_t offset, uint64_t length) override;
    const uint8_t* PeekAtCursor(uint64_t length) override;
    void Retain(uint64_t offset, uint64_t length) override;
    void ForgetRetained() override;
    void PlanReads(const uint64_t* offsets, size_t count) override;
    bool PlansReads() const override { return true; }
    ReadStats GetReadStats() override;

  private:
    struct Block {
        uint64_t offset = 0;
        std::vector<uint8_t> bytes;
        uint64_t End() const { return offset + bytes.size(); }
        bool Holds(uint64_t at, uint64_t length) const {
            return at >= offset && at - offset <= bytes.size() && length <= bytes.size() - (at - offset);
        }
    };
    // A read the plan issued ahead of the parser: a listed box's probe, or (ahead) the read through
    // the media that goes on where the last one ended.
    struct Planned {
        uint64_t offset = 0;
        uint64_t length = 0;
        bool ahead = false;
        bool issued = false;
        bool done = false;
        Block block;
        PullResult result;
        uint64_t micros = 0;
        uint64_t calls = 0;
    };

    template <typename T>
    T Load();
    void ReadAtCursor(uint8_t* pDestination, uint64_t length);
    const uint8_t* Find(uint64_t offset, uint64_t length);
    const uint8_t* Hold(uint64_t offset, uint64_t length);
    bool Fetch(uint64_t offset, uint64_t need);
    bool TakePlanned(uint64_t offset, uint64_t need);
    bool AheadAt(uint64_t offset);
    void ReadAhead(uint64_t from);
    void FinishAhead();
    uint64_t PlanLength(uint64_t offset, uint64_t need) const;
    uint64_t JumpLength(uint64_t offset) const;
    bool Jumps(uint64_t offset) const;
    void CountReads(uint64_t calls);
    bool ReadExact(uint64_t offset, uint64_t length, uint8_t* pDestination);
    bool Checked(const PullResult& result, uint64_t offset, uint64_t length);
    void Measure(uint64_t bytes, uint64_t micros);
    void ChoosePlan();
    void AddRecent(Block block);
    void Memo(uint64_t offset, const uint8_t* bytes, uint64_t available);
    void Fail(const std::string& text);
    void IssuePlanned();
    void Worker();
    void RunPlanned(std::unique_lock<std::mutex>& lock, size_t first);
    size_t RangesPerRead() const;
    void StartWorkers(unsigned count);
    void StopWorkers();
    void CountUnused(const Planned& planned);

    PullReader& reader_;
    PullOptions options_;
    uint64_t cursor_ = 0;
    uint64_t size_ = 0;
    ErrorCode readFailure_ = 0;
    std::string failureText_;
    ReadStats stats_;

    std::deque<Block> recent_;  // the latest reads, oldest first, bounded by recentLimit_
    uint64_t recentBytes_ = 0;
    uint64_t recentLimit_;
    Block first_;                           // the input's first window, kept for the whole feed
    Block moov_;                            // the first box retained, kept until the next input
    std::vector<Block> retained_;           // what Retain kept, in file order
    std::vector<Block> memo_;               // the bytes about each small read, kept with the retained ones
    uint64_t lastStart_ = 0, lastEnd_ = 0;  // where the latest read began and ended
    uint64_t hintStart_ = 0, hintEnd_ = 0;  // the box Prefetch announced
    uint64_t probe_;                        // what a jump reads: about the size of the last box retained
    uint64_t retainedBoxes_ = 0;            // boxes retained this feed: probes are sized from the second on
    uint64_t retainedEnd_ = 0;              // where the last box retained ends
    bool scanned_ = false;                  // the scan is over: what is read now is read on demand
    // Measured round trip and throughput, and whether jumps read on through the media.
    static constexpr size_t kRoundTripSamples = 8;
    uint64_t roundTripSamples_[kRoundTripSamples] = {};
    size_t roundTripCount_ = 0;
    uint64_t roundTripMicros_ = 0;
    double bytesPerMicro_ = 0;
    uint64_t throughLength_ = 0;
    uint64_t lastJumpGap_ = 0;

    // Planned reads ahead of the parser, and the workers that run them when the reader allows and
    // the process's thread setting leaves threads for them; the parser's thread runs the rest.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Planned> planned_;
    std::vector<vexo::workerpool::WaitingThread> workers_;
    bool stopping_ = false;
};
