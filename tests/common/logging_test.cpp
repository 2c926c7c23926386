/*
 * Sends messages through the process-wide Logger and checks which appenders receive them, in what
 * order and in what form. The usual path is Create, AddAppender, LOG, Destroy, and since the
 * logger is shared, a test has to take it down again before the next one runs. Console output is
 * compared byte for byte on captured stdout, including the colour reset written when an appender
 * is destroyed. Further tests cover the mutex guard and the switch for internal logging.
 */
#include "common/logging.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "logcapture.h"

namespace {

// An appender whose Configure answer is chosen by the test and which records into a shared list,
// so the order of delivery across appenders is visible.
class RecordingAppender : public Appender {
  public:
    // The level is set to the finest so that no message is filtered out, and an empty list then
    // means nothing was delivered.
    RecordingAppender(std::vector<std::string>& sink, const std::string& name, bool configures)
        : Appender(Variant()), _sink(sink), _name(name), _configures(configures) {
        SetLevel(LOG_FINEST);
    }
    // With _configures false the base class isn't asked at all, and the answer is a plain refusal.
    bool Configure() override { return _configures && Appender::Configure(); }
    void Log(int32_t, const char*, uint32_t, const char*, std::string& message) override {
        _sink.push_back(_name + ":" + message);
    }
    void Signal() override {}

  private:
    // Held by reference, so the list has to outlive the appender. The tests read it after Destroy
    // has freed the appenders.
    std::vector<std::string>& _sink;
    std::string _name;
    bool _configures;
};

TEST(LoggerTest, AddAppenderWithoutLoggerLeavesItWithTheCaller) {
    // Removes a logger that an earlier test may have left, since the case needs none to exist.
    Logger::Destroy(true);
    std::vector<std::string> sink;
    RecordingAppender appender(sink, "a", true);
    EXPECT_FALSE(Logger::AddAppender(&appender));
}

TEST(LoggerTest, RefusedAppenderIsNotAdded) {
    std::vector<std::string> sink;
    Logger::Create();
    // An appender on the stack works here because a refused one stays with the caller; if it had
    // been added, Destroy(true) would try to delete it.
    RecordingAppender refused(sink, "refused", false);
    EXPECT_FALSE(Logger::AddAppender(&refused));
    LOG(LOG_FATAL, "m");
    Logger::Destroy(true);
    EXPECT_TRUE(sink.empty());
}

TEST(LoggerTest, AppendersReceiveEachMessageOnceInOrderAdded) {
    std::vector<std::string> sink;
    Logger::Create();
    // A successful add hands the appender over, and Destroy(true) deletes it.
    EXPECT_TRUE(Logger::AddAppender(new RecordingAppender(sink, "first", true)));
    EXPECT_TRUE(Logger::AddAppender(new RecordingAppender(sink, "second", true)));
    LOG(LOG_WARNING, "w%d", 2);
    Logger::Destroy(true);
    EXPECT_EQ(sink, (std::vector<std::string>{"first:w2", "second:w2"}));
}

TEST(LoggerTest, CreateTwiceKeepsTheFirstLoggerAndItsAppenders) {
    LogCapture capture;
    // The capture has already created a logger. If this call replaced it, the message below would
    // not reach the capture.
    Logger::Create();
    LOG(LOG_FINEST, "still here");
    EXPECT_EQ(capture.Messages(), std::vector<std::string>{"still here"});
}

TEST(LoggerTest, DestroyWithoutFreeingLeavesAppendersToTheirOwner) {
    std::vector<std::string> sink;
    RecordingAppender owned(sink, "owned", true);
    Logger::Create();
    ASSERT_TRUE(Logger::AddAppender(&owned));
    // With false the appenders are only let go, which is what an object on the stack needs.
    Logger::Destroy(false);
    // Logging without a logger is allowed and the message is lost.
    LOG(LOG_FATAL, "dropped");
    EXPECT_TRUE(sink.empty());
}

TEST(LoggerTest, LinesFromManyThreadsArriveWholeAndInThreadOrder) {
    const int kThreads = 4;
    const int kLines = 500;
    LogCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // Each line carries its thread and its running number, so the check below can take it
            // apart again.
            for (int i = 0; i < kLines; ++i) LOG(LOG_INFO, "%d:%d", t, i);
        });
    }
    for (std::thread& thread : threads) thread.join();
    // Holds the number expected next from each thread. Threads may interleave freely, but within
    // one thread the numbers have to rise by one without gaps; the total of 2000 lines excludes
    // losses.
    std::vector<int> next(kThreads, 0);
    const std::vector<std::string> messages = capture.Messages();
    ASSERT_EQ(messages.size(), static_cast<size_t>(kThreads * kLines));
    for (const std::string& message : messages) {
        int t = -1;
        int i = -1;
        ASSERT_EQ(sscanf(message.c_str(), "%d:%d", &t, &i), 2) << message;
        ASSERT_TRUE(t >= 0 && t < kThreads) << message;
        EXPECT_EQ(i, next[t]++) << message;
    }
}

// An error-checking mutex makes the failures that the logging mutex never shows in practice.
class MutexGuardTest : public testing::Test {
  protected:
    // With this type a second lock by the same thread returns an error where a normal mutex would
    // hang, and unlocking a free mutex returns an error where it would otherwise be undefined.
    void SetUp() override {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK);
        pthread_mutex_init(&_mutex, &attributes);
        pthread_mutexattr_destroy(&attributes);
    }
    void TearDown() override { pthread_mutex_destroy(&_mutex); }
    pthread_mutex_t _mutex;
};

TEST_F(MutexGuardTest, LockFailureIsReportedAndNotUnlockedLater) {
    testing::internal::CaptureStderr();
    {
        MutexGuard outer(_mutex);
        // Guards are destroyed in reverse order, so this one goes first. If it unlocked despite
        // its failed lock, the thread would still own the mutex and the unlock would succeed; the
        // outer guard would then find it free and add a second message to stderr.
        MutexGuard relock(_mutex);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unable to lock the mutex");
    // Zero means the mutex was free and is now held, so it has to be unlocked again before
    // TearDown destroys it.
    EXPECT_EQ(pthread_mutex_trylock(&_mutex), 0) << "the outer guard released the mutex";
    pthread_mutex_unlock(&_mutex);
}

TEST_F(MutexGuardTest, UnlockFailureIsReported) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer stops on the deliberate unlock of an unlocked mutex";
#endif
    testing::internal::CaptureStderr();
    {
        MutexGuard guard(_mutex);
        // Takes the lock away under the guard, whose destructor then fails to unlock.
        pthread_mutex_unlock(&_mutex);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unable to unlock the mutex");
}

}  // namespace

namespace {

// One run of a console appender: how it is configured, which messages it gets and the exact bytes
// expected.
struct ConsoleCase {
    const char* name;
    void (*configure)(Variant& configuration);
    int32_t level;  // given to SetLevel
    std::vector<CapturedLine> messages;
    std::string output;  // everything on stdout, including the reset written on destruction
};

void Plain(Variant& configuration) {
    configuration["name"] = "console";
}
void Colored(Variant& configuration) {
    configuration["colored"] = true;
}
// Keys are found whatever their case, so this has to colour the output like the lower case key.
void ColoredInCapitals(Variant& configuration) {
    configuration["COLORED"] = true;
}
void ColoredAsText(Variant& configuration) {
    configuration["colored"] = "true";
}
void SpecificTwo(Variant& configuration) {
    configuration["specificLevel"] = uint32_t{2};
}
void SpecificZero(Variant& configuration) {
    configuration["specificLevel"] = uint32_t{0};
}
void SpecificSevenColored(Variant& configuration) {
    configuration["specificLevel"] = uint32_t{7};
    configuration["colored"] = true;
}
void SpecificAsBool(Variant& configuration) {
    configuration["specificLevel"] = true;
}
void SingleLine(Variant& configuration) {
    configuration["singleLine"] = true;
}
// A number doesn't count as true: only a boolean switches this option on, and line breaks are then
// left as they are.
void SingleLineAsNumber(Variant& configuration) {
    configuration["singleLine"] = uint32_t{1};
}

// Capture starts before the logger exists and ends after Destroy(true) has deleted the appender,
// so the reset written by its destructor is part of the result.
std::string RunConsole(const ConsoleCase& c) {
    Variant configuration;
    c.configure(configuration);
    ConsoleAppender* appender = new ConsoleAppender(configuration);
    appender->SetLevel(c.level);
    testing::internal::CaptureStdout();
    Logger::Create();
    Logger::AddAppender(appender);
    // The text goes through "%s" so that a percent sign in a message isn't taken as a format.
    for (const CapturedLine& message : c.messages) LOG(message.level, "%s", message.message.c_str());
    Logger::Destroy(true);
    return testing::internal::GetCapturedStdout();
}

TEST(ConsoleAppenderTest, Output) {
    const std::string warning = "GetInternalBuffer called on DataSourceFile";
    // Each message gets its own line and each run ends with the reset. The level lets through
    // messages up to and including it, so 2 passes levels 1 and 2 but not 3, and -1 passes neither
    // 0 nor 6. A specific level takes the place of that test: with 2 set and the level at 0, only
    // the message of level 2 appears. Zero or a boolean leaves it unset. Levels without a colour
    // of their own, such as 7 and -1, get the same sequence as 5 and 6.
    const ConsoleCase cases[] = {
        {"plain", Plain, 6, {{2, warning}}, ":0 " + warning + "\n\033[0m"},
        {"coloured warning", Colored, 6, {{2, warning}}, "\033[01;33m:0 " + warning + "\033[22;37m\n\033[0m"},
        {"colour per level",
         Colored,
         6,
         {{0, "f"}, {1, "e"}, {3, "i"}, {4, "d"}, {5, "n"}, {6, "x"}},
         "\033[01;31m:0 f\033[22;37m\n\033[22;31m:0 e\033[22;37m\n\033[22;36m:0 i\033[22;37m\n"
         "\033[01;37m:0 d\033[22;37m\n\033[22;37m:0 n\033[22;37m\n\033[22;37m:0 x\033[22;37m\n\033[0m"},
        {"levels outside the table",
         SpecificSevenColored,
         6,
         {{7, "seven"}, {6, "six"}},
         "\033[22;37m:0 seven\033[22;37m\n\033[0m"},
        {"negative level", Colored, 6, {{-1, "minus"}}, "\033[22;37m:0 minus\033[22;37m\n\033[0m"},
        {"capitalised key", ColoredInCapitals, 6, {{0, "m"}}, "\033[01;31m:0 m\033[22;37m\n\033[0m"},
        {"colored as text is ignored", ColoredAsText, 6, {{0, "m"}}, ":0 m\n\033[0m"},
        {"level never set", Plain, -1, {{0, "a"}, {6, "b"}}, "\033[0m"},
        {"level filter", Plain, 2, {{1, "a"}, {2, "b"}, {3, "c"}}, ":0 a\n:0 b\n\033[0m"},
        {"specific level", SpecificTwo, 0, {{0, "a"}, {2, "b"}, {3, "c"}}, ":0 b\n\033[0m"},
        {"specific level zero means unset",
         SpecificZero,
         1,
         {{0, "a"}, {1, "b"}, {2, "c"}},
         ":0 a\n:0 b\n\033[0m"},
        {"specific level of the wrong type", SpecificAsBool, 0, {{0, "a"}, {1, "b"}}, ":0 a\n\033[0m"},
        {"single line", SingleLine, 6, {{0, "a\nb\r"}}, ":0 a\\nb\\r\n\033[0m"},
        {"single line of the wrong type", SingleLineAsNumber, 6, {{0, "a\nb"}}, ":0 a\nb\n\033[0m"},
    };
    for (const ConsoleCase& c : cases) EXPECT_EQ(RunConsole(c), c.output) << c.name;
}

TEST(ConsoleAppenderTest, SpecificLevelAcceptsAnyNumericTypeUnderAnyCase) {
    testing::internal::CaptureStdout();
    {
        // The block ends both appenders while stdout is still captured, which gives the two resets
        // expected at the end.
        Variant configuration;
        configuration["SPECIFIClevel"] = uint64_t{3};
        ConsoleAppender fromUint64(configuration);
        ASSERT_TRUE(fromUint64.Configure());
        // No level was set, so acceptance here comes from the specific level alone, and it has to
        // match exactly: 3 passes and 2 doesn't.
        EXPECT_TRUE(fromUint64.AcceptsLevel(3, "", 0, ""));
        EXPECT_FALSE(fromUint64.AcceptsLevel(2, "", 0, ""));
        configuration["SPECIFIClevel"] = Variant();
        ConsoleAppender fromNull(configuration);
        ASSERT_TRUE(fromNull.Configure());
        EXPECT_FALSE(fromNull.AcceptsLevel(3, "", 0, "")) << "a null value is not numeric";
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\033[0m\033[0m");
}

TEST(ConsoleAppenderTest, SingleLineRewriteIsSeenByLaterAppenders) {
    Variant configuration;
    configuration["singleLine"] = true;
    ConsoleAppender* console = new ConsoleAppender(configuration);
    console->SetLevel(6);
    testing::internal::CaptureStdout();
    // Held by pointer so that it can be ended before the test is. It comes before the console,
    // whose rewriting of the shared message it therefore doesn't see.
    auto capture = std::make_unique<LogCapture>();
    ASSERT_TRUE(Logger::AddAppender(console));
    // LogCapture added its appender first; a second capture after the console shows the rewrite.
    CaptureAppender* after = new CaptureAppender();
    after->SetLevel(6);
    ASSERT_TRUE(Logger::AddAppender(after));
    LOG(LOG_FATAL, "a\nb");
    EXPECT_EQ(capture->Messages(), std::vector<std::string>{"a\nb"});
    EXPECT_EQ(after->Lines(), (std::vector<CapturedLine>{{LOG_FATAL, "a\\nb"}}));
    // Ending the capture takes the logger down and frees the console, whose reset has to be
    // written before stdout is read. The lines of the later appender are read above for the same
    // reason.
    capture.reset();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), ":0 a\\nb\n\033[0m");
}

TEST(InternalLoggingTest, SwitchOnAndOff) {
    testing::internal::CaptureStdout();
    SetInternalLogging(true);
    WARN("GetInternalBuffer called on DataSourceFile");
    // No reset follows the line, because the appender stays in place after this capture.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\033[01;33m:0 GetInternalBuffer called on DataSourceFile\033[22;37m\n");
    testing::internal::CaptureStdout();
    // Switching on again replaces the appender. The old one writes its reset first, then the new
    // one prints "again", and switching off adds the second reset. The last call finds nothing to
    // remove and writes nothing.
    SetInternalLogging(true);
    FINEST("again");
    SetInternalLogging(false);
    LOG(LOG_FATAL, "silent");
    SetInternalLogging(false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\033[0m\033[22;37m:0 again\033[22;37m\n\033[0m");
}

TEST(InternalLoggingTest, ConcurrentSwitchesLeaveOneAppender) {
    for (int round = 0; round < 50; ++round) {
        std::vector<std::thread> threads;
        // All threads try to install an appender at once. If two stayed, the line below would be
        // printed twice. Resets from replaced appenders are written before the capture starts and
        // don't disturb the comparison.
        for (int i = 0; i < 8; ++i) threads.emplace_back([] { SetInternalLogging(true); });
        for (std::thread& t : threads) t.join();
        testing::internal::CaptureStdout();
        WARN("once");
        std::string out = testing::internal::GetCapturedStdout();
        ASSERT_EQ(out, "\033[01;33m:0 once\033[22;37m\n") << "round " << round;
    }
    testing::internal::CaptureStdout();
    // A single reset confirms that one appender was left after all rounds.
    SetInternalLogging(false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\033[0m");
}

}  // namespace
