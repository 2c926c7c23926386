// Eight threads index every fixture in every feed mode with their own parsers while logging is
// switched on and off and another thread logs: every index must equal the single-threaded one.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/logging.h"
#include "stresssupport.h"

namespace {

using stress::FeedMode;
using stress::Fixture;

constexpr int kWorkers = 8;
constexpr int kRoundsPerWorker = 20;

// The chunk size differs per worker and round, so chunk boundaries fall everywhere.
uint64_t ChunkSize(int worker, int round) {
    return 1 + static_cast<uint64_t>(worker * 997 + round * 4093) % 9000;
}

std::string Index(const Fixture& fixture, FeedMode mode, uint64_t chunkSize) {
    stress::ParserPtr parser = stress::NewParser();
    return stress::DescribeIndex(*parser, stress::Feed(*parser, fixture, mode, chunkSize));
}

// Sends standard output to a file for the life of the object, so the console log can be read back.
class StdoutToFile {
  public:
    explicit StdoutToFile(const std::string& path) : path_(path) {
        fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        FILE* file = fopen(path.c_str(), "w");
        dup2(fileno(file), STDOUT_FILENO);
        fclose(file);
    }
    ~StdoutToFile() { Restore(); }
    std::string Restore() {
        if (saved_ < 0) return std::string();
        fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        saved_ = -1;
        std::ifstream in(path_);
        std::stringstream text;
        text << in.rdbuf();
        unlink(path_.c_str());
        return text.str();
    }

  private:
    std::string path_;
    int saved_ = -1;
};

// One coloured console line, "\e[NN;NNm:0 message\e[22;37m", possibly after the resets that
// switched-off appenders wrote; a line broken by another thread's output fails this.
bool IsWholeLogLine(std::string text) {
    const std::string reset = "\x1b[0m", end = "\x1b[22;37m";
    while (text.compare(0, reset.size(), reset) == 0) text.erase(0, reset.size());
    bool colour = text.size() >= 8 && text.compare(0, 2, "\x1b[") == 0 && isdigit(text[2]) &&
                  isdigit(text[3]) && text[4] == ';' && isdigit(text[5]) && isdigit(text[6]) &&
                  text.compare(7, 4, "m:0 ") == 0;
    if (!colour || text.size() < 11 + end.size()) return false;
    size_t bodyEnd = text.size() - end.size();
    return text.compare(bodyEnd, end.size(), end) == 0 && text.find('\x1b', 11) == bodyEnd;
}

struct Mismatch {
    std::string fixture;
    const char* mode;
    int worker;
};

TEST(ThreadStressTest, ParallelIndexesMatchTheSingleThreadedOnes) {
    const std::vector<Fixture>& fixtures = stress::Fixtures();
    ASSERT_GE(fixtures.size(), 2u) << "no fixtures in " VEXO_TEST_DATA_DIR;
    std::vector<std::string> reference;
    for (const Fixture& fixture : fixtures) reference.push_back(Index(fixture, FeedMode::kCompleteData, 0));

    std::mutex mismatchesMutex;
    std::vector<Mismatch> mismatches;
    std::atomic<int> workersLeft{kWorkers};
    std::atomic<long> linesWritten{0};
    StdoutToFile console("/tmp/vexo-thread-stress-" + std::to_string(getpid()) + ".log");

    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (bool on = true; workersLeft > 0; on = !on) SetInternalLogging(on);
        SetInternalLogging(true);
    });
    threads.emplace_back([&] {
        while (workersLeft > 0) LOG(LOG_WARNING, "stress line %ld", linesWritten++);
    });
    for (int worker = 0; worker < kWorkers; ++worker) {
        threads.emplace_back([&, worker] {
            for (int round = 0; round < kRoundsPerWorker; ++round) {
                for (size_t i = 0; i < fixtures.size(); ++i) {
                    for (FeedMode mode : stress::kFeedModes) {
                        if (Index(fixtures[i], mode, ChunkSize(worker, round)) == reference[i]) continue;
                        std::lock_guard<std::mutex> lock(mismatchesMutex);
                        mismatches.push_back({fixtures[i].name, stress::FeedModeName(mode), worker});
                    }
                }
            }
            --workersLeft;
        });
    }
    for (std::thread& thread : threads) thread.join();
    LOG(LOG_WARNING, "stress line last");
    SetInternalLogging(false);
    std::string output = console.Restore();
    // Switching off resets the terminal colour without a line end.
    while (output.size() >= 4 && output.compare(output.size() - 4, 4, "\x1b[0m") == 0)
        output.resize(output.size() - 4);

    for (const Mismatch& m : mismatches)
        ADD_FAILURE() << m.fixture << " fed as " << m.mode << " in worker " << m.worker;
    std::istringstream lines(output);
    size_t count = 0;
    for (std::string text; std::getline(lines, text);) {
        ASSERT_TRUE(IsWholeLogLine(text)) << "line " << count << ": " << text;
        ++count;
    }
    EXPECT_NE(output.find(":0 stress line last\x1b[22;37m\n"), std::string::npos);
    EXPECT_GT(count, 1u);
}

}  // namespace
