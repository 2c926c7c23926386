#pragma once
// A PullReader over bytes in memory that logs every read and misbehaves on request, for the pull
// source's tests, the fuzz target and the benchmarks.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "datasourcepull.h"

namespace testsupport {

// How read number `at` (counted from 0 over the reader's life) goes wrong.
enum class Misbehaviour { kNone, kError, kEndsEarly, kMoreThanAsked, kSizeChanged, kHalf, kSizeFails };
const char* MisbehaviourName(Misbehaviour what);

class MemoryPullReader : public PullReader {
  public:
    struct Logged {
        uint64_t offset;
        uint64_t length;
    };

    explicit MemoryPullReader(const std::vector<uint8_t>& bytes, bool parallel = false)
        : bytes_(bytes), parallel_(parallel) {}

    // Read `at` misbehaves as `what`; kHalf makes every read return half of what is asked.
    void MisbehaveAt(uint64_t at, Misbehaviour what) {
        failAt_ = at;
        what_ = what;
    }

    // Reads of several ranges take up to `count` of them in one call (as HTTP byte ranges do).
    void TakeRanges(size_t count) { rangesPerRead_ = count; }

    PullResult Size() override;
    size_t MaxRangesPerRead() const override { return rangesPerRead_; }
    PullResult ReadRanges(const PullRange* ranges, size_t count) override;
    PullResult Read(uint64_t offset, uint64_t length, uint8_t* destination) override;
    bool ParallelReads() const override { return parallel_; }

    std::vector<Logged> Reads();
    uint64_t BytesRead();

  private:
    Misbehaviour Log(uint64_t offset, uint64_t length);

    const std::vector<uint8_t>& bytes_;
    bool parallel_;
    size_t rangesPerRead_ = 1;
    uint64_t failAt_ = UINT64_MAX;
    Misbehaviour what_ = Misbehaviour::kNone;
    std::mutex mutex_;
    std::vector<Logged> reads_;
};

}  // namespace testsupport
