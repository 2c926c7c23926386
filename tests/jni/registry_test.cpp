// The registry of live parsers alone, without a virtual machine (so also under the thread sanitizer):
// handles that were never handed out or were freed are refused, and a free waits for a call in progress.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "logcapture.h"
#include "vexo_mp4parser_jni/src/parserregistry.h"

using vexo::mp4parser::MP4Parser;

namespace {

// The caller owns the result: parserregistry::Remove hands back the pointer, and
// MP4Parser::ReleaseInstance must follow to end the parser itself.
MP4Parser* NewParser() {
    ErrorCode err = 0;
    MP4Parser* parser = MP4Parser::GetInstance(err);
    EXPECT_NE(parser, nullptr);
    return parser;
}

// The log sink is off in these tests, so a call never touches the environment.
JNIEnv* const kNoEnv = nullptr;

TEST(RegistryTest, OnlyLiveHandlesReachTheirParser) {
    LogCapture log;
    MP4Parser* parser = NewParser();
    const jlong handle = parserregistry::Add(parser);
    ASSERT_NE(handle, 0);
    {
        ParserCall call(kNoEnv, handle, "Test");
        ASSERT_TRUE(call);
        EXPECT_EQ(call.Get(), parser);
    }
    // Besides plain guesses these are near misses of the live handle: its neighbour, the same
    // value with bit 40 flipped, and its low 32 bits alone. The last is a made-up value only if a
    // live handle has bits set above bit 31, so the test relies on that.
    const jlong madeUp[] = {
        1, -1, 0x12345678, INT64_MIN, INT64_MAX, handle + 1, handle ^ (jlong{1} << 40), handle & 0xFFFFFFFF};
    for (jlong h : madeUp) {
        ParserCall call(kNoEnv, h, "Test");
        EXPECT_FALSE(call) << h;
        EXPECT_EQ(parserregistry::Remove(h, "Free"), nullptr) << h;
    }
    // Each refusal logs one line, and the call that was served logs none: 8 values, refused once
    // by ParserCall and once by Remove, give 16 lines.
    EXPECT_EQ(log.Lines().size(), 2 * std::size(madeUp));
    char expected[128];
    snprintf(expected, sizeof expected, "Test: refused the parser handle 0x%llx, which is not a live parser",
             static_cast<unsigned long long>(handle + 1));
    EXPECT_TRUE(log.Contains(LOG_FATAL, expected));
    EXPECT_EQ(parserregistry::Remove(handle, "Free"), parser);
    // The parser object still exists here, since ReleaseInstance comes last, so the refusals must
    // come from the registry.
    EXPECT_EQ(parserregistry::Remove(handle, "Free"), nullptr) << "double free";
    EXPECT_FALSE(ParserCall(kNoEnv, handle, "Test")) << "use after free";
    MP4Parser::ReleaseInstance(parser);
}

TEST(RegistryTest, AReusedSlotGetsAHandleTheOldOneNeverMatches) {
    std::set<jlong> seen;
    const size_t before = parserregistry::LiveCount();
    for (int i = 0; i < 100; ++i) {
        MP4Parser* parser = NewParser();
        const jlong handle = parserregistry::Add(parser);
        EXPECT_TRUE(seen.insert(handle).second) << "handle handed out twice";
        EXPECT_EQ(parserregistry::LiveCount(), before + 1);
        EXPECT_EQ(parserregistry::Remove(handle, "Free"), parser);
        MP4Parser::ReleaseInstance(parser);
    }
    // Captured from here on, so the count holds just the refusals of the 100 stale handles.
    LogCapture log;
    for (jlong h : seen) EXPECT_FALSE(ParserCall(kNoEnv, h, "Test"));
    EXPECT_EQ(log.Lines().size(), seen.size());
}

TEST(RegistryTest, AFreeWaitsForTheCallInProgress) {
    MP4Parser* parser = NewParser();
    const jlong handle = parserregistry::Add(parser);
    std::atomic<bool> inCall{false};
    std::atomic<bool> callDone{false};
    std::thread caller([&] {
        ParserCall call(kNoEnv, handle, "Test");
        ASSERT_TRUE(call);
        // Set once the call holds the parser; the main thread spins on it, so Remove cannot start
        // before the call has begun.
        inCall = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Set while `call` is still in scope, so a Remove that waits for the call to end must find
        // it true. The 50 ms pause gives a Remove that does not wait the time to return first.
        callDone = true;
    });
    while (!inCall) std::this_thread::yield();
    EXPECT_EQ(parserregistry::Remove(handle, "Free"), parser);
    EXPECT_TRUE(callDone) << "freed while the call ran";
    caller.join();
    MP4Parser::ReleaseInstance(parser);
}

TEST(RegistryTest, ThreadsAddCallAndFreeAtOnce) {
    LogCapture log;
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    std::atomic<jlong> shared{0};
    std::atomic<int> wrongParser{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                MP4Parser* parser = NewParser();
                const jlong handle = parserregistry::Add(parser);
                // Threads 0, 2, 4 and 6 publish their handles; until one does, the others load 0,
                // which is no live handle.
                if (t % 2 == 0) shared = handle;
                {
                    // This scope must end before Remove below, which waits for calls in progress.
                    ParserCall call(kNoEnv, handle, "Test");
                    if (!call || call.Get() != parser) ++wrongParser;
                }
                // Calls on another thread's handle, which may be freed at any moment: refused or served.
                {
                    ParserCall other(kNoEnv, shared.load(), "Test");
                    if (other) other->GetTracks();
                }
                if (parserregistry::Remove(handle, "Free") != parser) ++wrongParser;
                MP4Parser::ReleaseInstance(parser);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrongParser, 0);
}

}  // namespace
