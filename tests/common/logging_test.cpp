#include "common/logging.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logcapture.h"

namespace {

// An appender whose Configure answer is chosen by the test and which records into a shared list,
// so the order of delivery across appenders is visible.
class RecordingAppender : public Appender {
  public:
    RecordingAppender(std::vector<std::string>& sink, const std::string& name, bool configures)
        : Appender(Variant()), _sink(sink), _name(name), _configures(configures) {
        SetLevel(LOG_FINEST);
    }
    bool Configure() override { return _configures && Appender::Configure(); }
    void Log(int32_t, const char*, uint32_t, const char*, std::string& message) override {
        _sink.push_back(_name + ":" + message);
    }
    void Signal() override {}

  private:
    std::vector<std::string>& _sink;
    std::string _name;
    bool _configures;
};

TEST(LoggerTest, AddAppenderWithoutLoggerLeavesItWithTheCaller) {
    Logger::Destroy(true);
    std::vector<std::string> sink;
    RecordingAppender appender(sink, "a", true);
    EXPECT_FALSE(Logger::AddAppender(&appender));
}

TEST(LoggerTest, RefusedAppenderIsNotAdded) {
    std::vector<std::string> sink;
    Logger::Create();
    RecordingAppender refused(sink, "refused", false);
    EXPECT_FALSE(Logger::AddAppender(&refused));
    LOG(LOG_FATAL, "m");
    Logger::Destroy(true);
    EXPECT_TRUE(sink.empty());
}

TEST(LoggerTest, AppendersReceiveEachMessageOnceInOrderAdded) {
    std::vector<std::string> sink;
    Logger::Create();
    EXPECT_TRUE(Logger::AddAppender(new RecordingAppender(sink, "first", true)));
    EXPECT_TRUE(Logger::AddAppender(new RecordingAppender(sink, "second", true)));
    LOG(LOG_WARNING, "w%d", 2);
    Logger::Destroy(true);
    EXPECT_EQ(sink, (std::vector<std::string>{"first:w2", "second:w2"}));
}

TEST(LoggerTest, CreateTwiceKeepsTheFirstLoggerAndItsAppenders) {
    LogCapture capture;
    Logger::Create();
    LOG(LOG_FINEST, "still here");
    EXPECT_EQ(capture.Messages(), std::vector<std::string>{"still here"});
}

TEST(LoggerTest, DestroyWithoutFreeingLeavesAppendersToTheirOwner) {
    std::vector<std::string> sink;
    RecordingAppender owned(sink, "owned", true);
    Logger::Create();
    ASSERT_TRUE(Logger::AddAppender(&owned));
    Logger::Destroy(false);
    LOG(LOG_FATAL, "dropped");
    EXPECT_TRUE(sink.empty());
}

TEST(MutexGuardTest, LockAndUnlockFailuresAreReportedOnStderr) {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_t mutex;
    pthread_mutex_init(&mutex, &attributes);
    testing::internal::CaptureStderr();
    {
        MutexGuard outer(mutex);
        MutexGuard relock(mutex);  // deadlock detected: reported, and not unlocked later
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unable to lock the mutex");
    testing::internal::CaptureStderr();
    {
        MutexGuard guard(mutex);
        pthread_mutex_unlock(&mutex);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unable to unlock the mutex");
    pthread_mutex_destroy(&mutex);
    pthread_mutexattr_destroy(&attributes);
}

}  // namespace
