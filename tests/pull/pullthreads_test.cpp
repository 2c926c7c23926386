// The pull source's reads ahead run on threads the process-wide setting bounds: at most
// Threads() - 1 of them in all however many feeds read ahead, none at 0 or 1, and a thread that
// cannot start leaves its reads to the parser's thread with the same index.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/workerpool.h"
#include "datasourcepull.h"
#include "inputrules.h"
#include "parserfeeds.h"
#include "pullreaders.h"

namespace fs = std::filesystem;
namespace workerpool = vexo::workerpool;
using testsupport::MemoryPullReader;
using vexo::mp4parser::RuleSet;

namespace {

const fs::path kListed = fs::path(VEXO_SOURCE_DIR) / "tests/data/av_many_fragments.mp4";

std::vector<uint8_t> ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A parallel reader that notes the threads that call it, and may take a while per read as an
// origin does, so that concurrent feeds overlap.
class ThreadNotingReader : public MemoryPullReader {
  public:
    explicit ThreadNotingReader(const std::vector<uint8_t>& bytes, std::chrono::microseconds delay = {})
        : MemoryPullReader(bytes, true), delay_(delay) {}
    PullResult Read(uint64_t offset, uint64_t length, uint8_t* destination) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            threads_.insert(std::this_thread::get_id());
        }
        if (delay_.count() != 0) std::this_thread::sleep_for(delay_);
        return MemoryPullReader::Read(offset, length, destination);
    }
    std::set<std::thread::id> Threads() {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads_;
    }

  private:
    std::chrono::microseconds delay_;
    std::mutex mutex_;
    std::set<std::thread::id> threads_;
};

struct Fed {
    ErrorCode code;
    std::string index;
    ReadStats stats;
    std::set<std::thread::id> threads;
};

PullOptions Listed() {
    PullOptions options;
    options.window = 512;
    options.roundTripHintMicros = 1;  // the plan must not follow the reader's delay or the machine's load
    return options;
}

Fed FeedPull(const std::vector<uint8_t>& bytes, std::chrono::microseconds delay = {},
             const PullOptions& options = Listed(), RuleSet rules = RuleSet::Strict) {
    ThreadNotingReader reader(bytes, delay);
    testsupport::ParserPtr parser = testsupport::NewParser();
    parser->SetInputRules(static_cast<uint32_t>(rules));
    Fed fed;
    fed.code = parser->FeedPull(reader, options);
    fed.index = testsupport::DumpIndex(*parser);
    fed.stats = parser->GetReadStats();
    fed.threads = reader.Threads();
    return fed;
}

std::string ByFile(const fs::path& path = kListed, RuleSet rules = RuleSet::Strict) {
    testsupport::ParserPtr parser = testsupport::NewParser();
    parser->SetInputRules(static_cast<uint32_t>(rules));
    EXPECT_EQ(parser->FeedFile(path.string()), 0u);
    return testsupport::DumpIndex(*parser);
}

// The thread setting and the start hook, put back whatever the test does.
class ThreadSetting {
  public:
    explicit ThreadSetting(unsigned threads) : before_(workerpool::Threads()) {
        workerpool::SetThreads(threads);
    }
    ~ThreadSetting() {
        workerpool::FailThreadStarts(false);
        workerpool::SetThreads(before_);
    }

  private:
    unsigned before_;
};

}  // namespace

// The fragments the mfra lists are read ahead on threads; when none can start, the parser's thread
// reads them all, with the same index and the same reads.
TEST(PullThreads, AFeedWhoseThreadsCannotStartIndexesAsFeedFile) {
    const std::vector<uint8_t> bytes = ReadAll(kListed);
    ThreadSetting setting(4);
    const Fed ahead = FeedPull(bytes, std::chrono::microseconds(300));
    ASSERT_EQ(ahead.code, 0u);
    EXPECT_EQ(ahead.index, ByFile());
    EXPECT_GT(ahead.threads.size(), 1u);  // the read ahead ran beside the parser
    EXPECT_EQ(workerpool::LiveWaitingThreads(), 0u);

    workerpool::FailThreadStarts(true);
    const Fed alone = FeedPull(bytes);
    EXPECT_EQ(alone.code, 0u);
    EXPECT_EQ(alone.index, ahead.index);
    EXPECT_EQ(alone.threads.size(), 1u);
    EXPECT_EQ(alone.stats.plannedReads, ahead.stats.plannedReads);
    EXPECT_EQ(alone.stats.reads, ahead.stats.reads);
    EXPECT_EQ(alone.stats.bytes, ahead.stats.bytes);
    EXPECT_EQ(workerpool::LiveWaitingThreads(), 0u);
}

// At 0 or 1 no feed starts a thread: every read is the parser's.
TEST(PullThreads, OneThreadReadsOnTheCallersThreadOnly) {
    const std::vector<uint8_t> bytes = ReadAll(kListed);
    for (unsigned threads : {0u, 1u}) {
        ThreadSetting setting(threads);
        const Fed fed = FeedPull(bytes);
        EXPECT_EQ(fed.code, 0u);
        EXPECT_EQ(fed.index, ByFile());
        EXPECT_EQ(fed.threads.size(), 1u) << threads;
    }
}

// Sixteen feeds at once, each of which would read eight fragments ahead: the process never holds
// more than Threads() - 1 read-ahead threads, nor more tasks than the feeders, the pool and those.
TEST(PullThreads, ConcurrentFeedsKeepToTheProcessBound) {
    const std::vector<uint8_t> bytes = ReadAll(kListed);
    const std::string want = ByFile();
    ThreadSetting setting(4);
    constexpr unsigned kFeeders = 16;
    const unsigned before = testsupport::TasksNow();
    std::atomic<bool> feeding{true};
    std::atomic<unsigned> mostTasks{0};
    std::thread sampler([&] {
        while (feeding) {
            mostTasks = std::max(mostTasks.load(), testsupport::TasksNow());
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::vector<std::thread> feeders;
    std::vector<std::string> failures(kFeeders);
    for (unsigned i = 0; i < kFeeders; ++i) {
        feeders.emplace_back([&, i] {
            for (int round = 0; round < 3; ++round) {
                const Fed fed = FeedPull(bytes, std::chrono::microseconds(300));
                if (fed.code != 0 || fed.index != want)
                    failures[i] = "feed " + std::to_string(i) + " differs";
            }
        });
    }
    for (std::thread& feeder : feeders) feeder.join();
    feeding = false;
    sampler.join();
    for (const std::string& failure : failures) EXPECT_EQ(failure, "");
    EXPECT_EQ(workerpool::PeakWaitingThreads(), 3u);  // reached, never passed
    EXPECT_EQ(workerpool::LiveWaitingThreads(), 0u);
    // The feeders, the sampler, and at most three read-ahead and three pool threads.
    EXPECT_LE(mostTasks.load(), before + kFeeders + 1 + 3 + 3);
}

namespace {

// Bytes that tell their own offset, so that a read from the wrong place shows.
std::vector<uint8_t> Pattern(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
    return bytes;
}

uint32_t BigEndianAt(const std::vector<uint8_t>& bytes, uint64_t at) {
    return uint32_t(bytes[at]) << 24 | uint32_t(bytes[at + 1]) << 16 | uint32_t(bytes[at + 2]) << 8 |
           bytes[at + 3];
}

// A parallel reader that can hold the reads at one offset until the test frees them, and fail them.
class GatedReader : public ThreadNotingReader {
  public:
    explicit GatedReader(const std::vector<uint8_t>& bytes) : ThreadNotingReader(bytes) {}
    void Hold(uint64_t offset) { held_ = offset; }
    void FailAt(uint64_t offset) { failAt_ = offset; }
    void Free() {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = UINT64_MAX;
        changed_.notify_all();
    }
    // Waits until a read at offset has begun (see Read); false if none did within a minute.
    bool Began(uint64_t offset, std::thread::id* by = nullptr) {
        std::unique_lock<std::mutex> lock(mutex_);
        const bool began =
            changed_.wait_for(lock, std::chrono::minutes(1), [&] { return began_.count(offset) != 0; });
        if (began && by != nullptr) *by = began_[offset];
        return began;
    }
    // A held read counts as begun while it waits; any other once it is made (and logged).
    PullResult Read(uint64_t offset, uint64_t length, uint8_t* destination) override {
        std::unique_lock<std::mutex> lock(mutex_);
        if (held_ == offset) {
            began_[offset] = std::this_thread::get_id();
            changed_.notify_all();
            changed_.wait(lock, [&] { return held_ != offset; });
        }
        lock.unlock();
        PullResult result;
        if (offset == failAt_) {
            result.failed = true;
            result.error = "connection reset";
        } else {
            result = ThreadNotingReader::Read(offset, length, destination);
        }
        lock.lock();
        began_[offset] = std::this_thread::get_id();
        changed_.notify_all();
        return result;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<uint64_t, std::thread::id> began_;
    std::atomic<uint64_t> held_{UINT64_MAX};
    std::atomic<uint64_t> failAt_{UINT64_MAX};
};

// Reads through the media in 64 KiB, whatever the round trip: the plan's reads do not depend on time.
PullOptions Through() {
    PullOptions options;
    options.window = 512;
    options.readThrough = ReadThrough::kAlways;
    options.maxReadThrough = 64 * 1024;
    options.roundTripHintMicros = 1;
    return options;
}

constexpr uint64_t kJump = 100000;
constexpr uint64_t kThrough = 64 * 1024;

// The scan's first steps: the start, then a jump that reads through [kJump, kJump + kThrough).
void ReadStartAndJump(DataSourcePull& source, const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(source.Open(), 0u);
    source.SetCursor(0);
    EXPECT_EQ(source.ReadUI32(), BigEndianAt(bytes, 0));
    source.SetCursor(kJump);
    EXPECT_EQ(source.ReadUI32(), BigEndianAt(bytes, kJump));
}

std::set<std::pair<uint64_t, uint64_t>> Logged(MemoryPullReader& reader) {
    std::set<std::pair<uint64_t, uint64_t>> reads;
    for (const MemoryPullReader::Logged& read : reader.Reads()) reads.insert({read.offset, read.length});
    return reads;
}

}  // namespace

// After a read through the media the next reads go out at once, on read threads, before the scan
// asks for their bytes; at one thread the caller's thread makes the same reads when it asks.
TEST(PullAhead, ReadsThroughTheMediaGoOutBeforeTheScanAsks) {
    const std::vector<uint8_t> bytes = Pattern(1 << 20);
    std::set<std::pair<uint64_t, uint64_t>> reads[2];
    for (unsigned threads : {4u, 1u}) {
        ThreadSetting setting(threads);
        GatedReader reader(bytes);
        DataSourcePull source(reader, Through());
        ReadStartAndJump(source, bytes);
        const uint64_t next = kJump + kThrough;
        if (threads > 1) {
            std::thread::id by;
            ASSERT_TRUE(reader.Began(next, &by));
            EXPECT_NE(by, std::this_thread::get_id());
            ASSERT_TRUE(reader.Began(next + kThrough, &by));
            EXPECT_NE(by, std::this_thread::get_id());
        } else {
            EXPECT_EQ(reader.Reads().size(), 2u);
        }
        const size_t before = reader.Reads().size();
        source.SetCursor(next + 10);
        EXPECT_EQ(source.ReadUI32(), BigEndianAt(bytes, next + 10));
        EXPECT_EQ(before, threads > 1 ? 4u : 2u);
        // Taking a read ahead sends the next one: by a read thread, or by the caller when it asks.
        if (threads > 1) {
            EXPECT_TRUE(reader.Began(next + 2 * kThrough));
        }
        source.ForgetRetained();
        EXPECT_EQ(source.GetReadFailure(), 0u);
        const ReadStats stats = source.GetReadStats();
        EXPECT_EQ(stats.reads, reader.Reads().size());
        EXPECT_EQ(stats.throughReads, reader.Reads().size() - 1);
        reads[threads > 1 ? 0 : 1] = Logged(reader);
    }
    EXPECT_EQ(reads[0], reads[1]);
    EXPECT_EQ(reads[0].size(), 5u);  // the start, the jump, three reads ahead
    EXPECT_EQ(workerpool::LiveWaitingThreads(), 0u);
}

// A read ahead that fails ends the feed, whether or not the scan came to its bytes; one the scan
// waits for while the reader holds it is taken once freed.
TEST(PullAhead, AFailedReadAheadEndsTheFeedAndAHeldOneIsWaitedFor) {
    const std::vector<uint8_t> bytes = Pattern(1 << 20);
    const uint64_t next = kJump + kThrough;
    for (unsigned threads : {4u, 1u}) {
        ThreadSetting setting(threads);
        GatedReader reader(bytes);
        reader.FailAt(next + kThrough);
        DataSourcePull source(reader, Through());
        ReadStartAndJump(source, bytes);
        source.ForgetRetained();
        EXPECT_EQ(source.GetReadFailure(), DataSourceError(DS_ERR_RANGE_NOT_AVAILABLE)) << threads;
        EXPECT_NE(std::string(source.GetReadFailureText()).find("failed: connection reset"),
                  std::string::npos)
            << source.GetReadFailureText();
    }
    ThreadSetting setting(4);
    GatedReader reader(bytes);
    reader.Hold(next);
    DataSourcePull source(reader, Through());
    ReadStartAndJump(source, bytes);
    // The read ahead is held on a read thread before the scan asks for its bytes: the scan waits.
    std::thread::id by;
    ASSERT_TRUE(reader.Began(next, &by));
    EXPECT_NE(by, std::this_thread::get_id());
    uint32_t value = 0;
    std::thread scan([&] {
        source.SetCursor(next + 4);
        value = source.ReadUI32();
    });
    reader.Free();
    scan.join();
    EXPECT_EQ(value, BigEndianAt(bytes, next + 4));
    source.ForgetRetained();
    EXPECT_EQ(source.GetReadFailure(), 0u);
}

// A fragmented file without a list of its fragments, read through its media ahead of the scan:
// with read threads, with none that can start and at one thread, the same index and reads.
TEST(PullAhead, ReadingAheadIndexesAsFeedFileWithTheSameReads) {
    const fs::path unlisted = fs::path(VEXO_SOURCE_DIR) / "tests/data/iso/gstreamer_ismlmux.mp4";
    const std::vector<uint8_t> bytes = ReadAll(unlisted);
    PullOptions options = Through();
    options.maxReadThrough = 2048;
    Fed fed[3];
    {
        ThreadSetting setting(4);
        fed[0] = FeedPull(bytes, std::chrono::microseconds(300), options, RuleSet::Iso);
        workerpool::FailThreadStarts(true);
        fed[1] = FeedPull(bytes, {}, options, RuleSet::Iso);
    }
    {
        ThreadSetting setting(1);
        fed[2] = FeedPull(bytes, {}, options, RuleSet::Iso);
    }
    // Which thread makes a read ahead depends on how soon a worker starts (the scan makes one no
    // worker took yet): the held read above shows the workers' part without a race.
    EXPECT_GT(fed[0].stats.throughReads, 2u);
    for (const Fed& one : fed) {
        EXPECT_EQ(one.code, 0u);
        EXPECT_EQ(one.index, ByFile(unlisted, RuleSet::Iso));
        EXPECT_EQ(one.stats.reads, fed[0].stats.reads);
        EXPECT_EQ(one.stats.bytes, fed[0].stats.bytes);
        EXPECT_EQ(one.stats.throughReads, fed[0].stats.throughReads);
        EXPECT_EQ(one.stats.plannedReads, fed[0].stats.plannedReads);
    }
    EXPECT_EQ(fed[1].threads.size(), 1u);
    EXPECT_EQ(fed[2].threads.size(), 1u);
    EXPECT_EQ(workerpool::LiveWaitingThreads(), 0u);
}
