// Feeds every fixture many times in one process and checks that resident memory stops growing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "common/keptmemory.h"
#include "stresssupport.h"

namespace {

using stress::FeedMode;
using stress::Fixture;

constexpr int kWarmUpRounds = 100;
// Allocator caches and lazily touched pages settle during the warm-up (the rest moves by about
// 128 KiB); a leak of 64 bytes per feed exceeds this within the default rounds.
constexpr uint64_t kToleranceBytes = 512u << 10;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocators hold freed memory back, so resident size says nothing there;
// LeakSanitizer checks for leaks at exit instead.
constexpr bool kResidentSizeTellsLeaks = false;
#else
constexpr bool kResidentSizeTellsLeaks = true;
#endif

using testsupport::ResidentBytes;

int Rounds() {
    const char* text = getenv("VEXO_STRESS_ROUNDS");
    int rounds = text != nullptr ? atoi(text) : 0;
    return rounds > kWarmUpRounds ? rounds : 500;
}

TEST(GrowthStressTest, RepeatedFeedsKeepResidentMemoryFlat) {
    const std::vector<Fixture>& fixtures = stress::Fixtures();
    ASSERT_GE(fixtures.size(), 2u) << "no fixtures in " VEXO_TEST_DATA_DIR;
    const int rounds = Rounds();
    stress::ParserPtr shared = stress::NewParser();
    uint64_t baseline = 0;
    for (int round = 0; round < rounds; ++round) {
        // The kept pool's pages count as resident until the kernel takes them; its cap is tested on
        // its own, so what is kept is freed before each reading.
        if (round == kWarmUpRounds) {
            vexo::keptmemory::FreeAll();
            baseline = ResidentBytes();
        }
        FeedMode mode = stress::kFeedModes[round % 3];
        // A fresh parser per round and one kept for the whole run, which resets on every feed.
        stress::ParserPtr fresh = stress::NewParser();
        for (const Fixture& fixture : fixtures) {
            for (vexo::mp4parser::MP4Parser* parser : {fresh.get(), shared.get()}) {
                ErrorCode err = stress::Feed(*parser, fixture, mode, 4096 + round % 7);
                uint64_t framesRead = 0;
                ASSERT_TRUE(err != 0 || stress::QueryEverything(*parser, &framesRead))
                    << fixture.name << " fed as " << stress::FeedModeName(mode) << " in round " << round;
            }
        }
    }
    vexo::keptmemory::FreeAll();
    uint64_t final = ResidentBytes();
    printf("%d rounds over %zu fixtures: resident %llu KiB after warm-up, %llu KiB at the end\n", rounds,
           fixtures.size(), static_cast<unsigned long long>(baseline >> 10),
           static_cast<unsigned long long>(final >> 10));
    if (kResidentSizeTellsLeaks) {
        EXPECT_LE(final, baseline + kToleranceBytes);
    }
}

}  // namespace
