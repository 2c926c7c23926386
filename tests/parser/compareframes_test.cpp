/*
 * Checks that CompareFrames, a less-than test on two frames, sorts by time in seconds, which is
 * dts over clockRate, and then by track. Tables of frame pairs cover first the strict order, asked
 * both ways round, and then pairs that tie. A last test runs all triples of a set of extreme
 * values through the function, because the standard library's sorting is undefined for an order
 * that is not strict and weak.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "mp4records.h"

using vexo::mp4parser::CompareFrames;
using vexo::mp4parser::frame_t;

namespace {

frame_t Frame(uint32_t trackId, int64_t dts, int64_t clockRate) {
    frame_t frame;
    frame.trackId = trackId;
    frame.dts = dts;
    frame.clockRate = clockRate;
    return frame;
}

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

struct OrderCase {
    const char* name;
    frame_t first;
    frame_t second;
};

}  // namespace

// Each case: `first` strictly before `second`, so the reverse must be false.
TEST(CompareFrames, OrdersByTimeInSecondsThenTrack) {
    // Worked case: 47999/48000 s on track 2 precedes 90000/90000 s on track 1, as 47999 * 90000 =
    // 4319910000 is below 90000 * 48000 = 4320000000; time wins over track. A clockRate of 0 means
    // no time at all, so dts 0 at rate 0 follows even kMax at rate 1. For -1 at rate -2 against 1
    // at rate 1, the raw products would be -1 and -2, the wrong way round, hence the magnitude.
    const OrderCase cases[] = {
        {"equal seconds go to the lower track", Frame(1, 90000, 90000), Frame(2, 48000, 48000)},
        {"just under one second beats one second", Frame(2, 47999, 48000), Frame(1, 90000, 90000)},
        {"same track by dts", Frame(1, 3000, 90000), Frame(1, 6000, 90000)},
        {"products beyond 64 bits", Frame(1, kMax - 1, 90000), Frame(2, kMax, 90000)},
        {"huge dts against a small rate", Frame(2, 1, 1), Frame(1, kMax, 4294967295)},
        {"negative dts first", Frame(2, kMin, 1), Frame(1, 0, 1)},
        {"timeless after any timed frame", Frame(9, kMax, 1), Frame(1, 0, 0)},
        {"timeless among themselves by track", Frame(1, 500, 0), Frame(2, 0, 0)},
        {"timeless of one track by dts", Frame(3, 0, 0), Frame(3, 1, 0)},
        {"negative rate read as its magnitude", Frame(1, -1, -2), Frame(2, 1, 1)},
    };
    for (const OrderCase& c : cases) {
        EXPECT_TRUE(CompareFrames(&c.first, &c.second)) << c.name;
        EXPECT_FALSE(CompareFrames(&c.second, &c.first)) << c.name;
    }
}

TEST(CompareFrames, EqualFramesAreNotOrdered) {
    // 1 at rate 2 and 45000 at rate 90000 are both half a second, so neither comes first.
    const OrderCase cases[] = {
        {"same track and time", Frame(1, 3000, 90000), Frame(1, 3000, 90000)},
        {"same track, same seconds in other units", Frame(1, 1, 2), Frame(1, 45000, 90000)},
        {"timeless, same track and dts", Frame(4, 7, 0), Frame(4, 7, 0)},
    };
    for (const OrderCase& c : cases) {
        EXPECT_FALSE(CompareFrames(&c.first, &c.second)) << c.name;
        EXPECT_FALSE(CompareFrames(&c.second, &c.first)) << c.name;
    }
}

// A strict weak ordering makes incomparability transitive; check every triple of a hostile mix.
TEST(CompareFrames, IsAStrictWeakOrderingOnHostileValues) {
    // 8 times, 6 rates and 2 tracks make 96 frames and 96 * 96 * 96 = 884736 triples; ASSERT stops
    // at the first bad one.
    const int64_t times[] = {kMin, -1, 0, 1, 47999, 48000, 90000, kMax};
    const int64_t rates[] = {0, 1, 48000, 90000, 4294967295, kMax};
    std::vector<frame_t> frames;
    for (uint32_t track : {1u, 2u}) {
        for (int64_t dts : times) {
            for (int64_t rate : rates) frames.push_back(Frame(track, dts, rate));
        }
    }
    auto equivalent = [](const frame_t& a, const frame_t& b) {
        return !CompareFrames(&a, &b) && !CompareFrames(&b, &a);
    };
    for (const frame_t& a : frames) {
        ASSERT_FALSE(CompareFrames(&a, &a));
        for (const frame_t& b : frames) {
            for (const frame_t& c : frames) {
                bool ab = CompareFrames(&a, &b);
                bool bc = CompareFrames(&b, &c);
                ASSERT_FALSE(ab && bc && !CompareFrames(&a, &c))
                    << "transitivity " << a.dts << "/" << a.clockRate << " " << b.dts << "/" << b.clockRate;
                ASSERT_FALSE(equivalent(a, b) && equivalent(b, c) && !equivalent(a, c))
                    << "equivalence " << a.dts << "/" << a.clockRate << " " << c.dts << "/" << c.clockRate;
            }
        }
    }
}
