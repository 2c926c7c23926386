// The pull source's reads ahead run on threads the process-wide setting bounds: at most
// Threads() - 1 of them in all however many feeds read ahead, none at 0 or 1, and a thread that
// cannot start leaves its reads to the parser's thread with the same index.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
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

Fed FeedPull(const std::vector<uint8_t>& bytes, std::chrono::microseconds delay = {}) {
    ThreadNotingReader reader(bytes, delay);
    PullOptions options;
    options.window = 512;
    options.roundTripHintMicros = 1;  // the plan must not follow the reader's delay or the machine's load
    testsupport::ParserPtr parser = testsupport::NewParser();
    parser->SetInputRules(static_cast<uint32_t>(RuleSet::Strict));
    Fed fed;
    fed.code = parser->FeedPull(reader, options);
    fed.index = testsupport::DumpIndex(*parser);
    fed.stats = parser->GetReadStats();
    fed.threads = reader.Threads();
    return fed;
}

std::string ByFile() {
    testsupport::ParserPtr parser = testsupport::NewParser();
    parser->SetInputRules(static_cast<uint32_t>(RuleSet::Strict));
    EXPECT_EQ(parser->FeedFile(kListed.string()), 0u);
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
