#pragma once
// Captures the library's log lines for a test: create a LogCapture, run the code, compare Lines().
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/logging.h"

struct CapturedLine {
    int32_t level;
    std::string message;
    bool operator==(const CapturedLine& other) const {
        return level == other.level && message == other.message;
    }
};

// Records every (level, message) it is offered; accepts what its level allows.
class CaptureAppender : public Appender {
  public:
    CaptureAppender() : Appender(Variant()) {}
    void Log(int32_t level, const char*, uint32_t, const char*, std::string& message) override {
        std::lock_guard<std::mutex> lock(_linesMutex);
        _lines.push_back({level, message});
    }
    void Signal() override {}
    std::vector<CapturedLine> Lines() const {
        std::lock_guard<std::mutex> lock(_linesMutex);
        return _lines;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(_linesMutex);
        _lines.clear();
    }

  private:
    mutable std::mutex _linesMutex;
    std::vector<CapturedLine> _lines;
};

// Creates the Logger with a capturing appender at level 6 and destroys both on exit.
class LogCapture {
  public:
    LogCapture() : _appender(new CaptureAppender()) {
        Logger::Create();
        _appender->SetLevel(LOG_FINEST);
        Logger::AddAppender(_appender);
    }
    ~LogCapture() { Logger::Destroy(true); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<CapturedLine> Lines() const { return _appender->Lines(); }
    std::vector<std::string> Messages() const {
        std::vector<std::string> messages;
        for (const CapturedLine& line : _appender->Lines()) messages.push_back(line.message);
        return messages;
    }
    // Whether the exact (level, message) line was logged.
    bool Contains(int32_t level, const std::string& message) const {
        for (const CapturedLine& line : _appender->Lines()) {
            if (line.level == level && line.message == message) return true;
        }
        return false;
    }
    void Clear() { _appender->Clear(); }

  private:
    CaptureAppender* _appender;
};
