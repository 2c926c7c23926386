#pragma once
// The one log call. Nothing is printed until a Logger with an appender exists.
#include <cstdint>

enum : int32_t {
    LOG_FATAL = 0,
    LOG_ERROR = 1,
    LOG_WARNING = 2,
    LOG_INFO = 3,
    LOG_DEBUG = 4,
    LOG_FINE = 5,
    LOG_FINEST = 6,
};

void LogWrite(int32_t level, const char* file, uint32_t line, const char* function, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// The library always logs with an empty file and function and line 0.
#define LOG(level, ...) LogWrite((level), "", 0, "", __VA_ARGS__)
#define FATAL(...) LOG(LOG_FATAL, __VA_ARGS__)
#define WARN(...) LOG(LOG_WARNING, __VA_ARGS__)
#define FINEST(...) LOG(LOG_FINEST, __VA_ARGS__)

// Logger, Appender, MutexGuard and ConsoleAppender are declared below this line
// by the logging implementation.
#include <pthread.h>

#include <string>
#include <vector>

#include "common/variant.h"

// Holds a mutex for its scope. A failing lock or unlock is reported on standard error and
// execution carries on; a mutex that could not be locked is not unlocked.
class MutexGuard {
  public:
    explicit MutexGuard(pthread_mutex_t& mutex);
    ~MutexGuard();
    // Releases before the end of the scope; the destructor then does nothing.
    void Unlock();
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;

  private:
    pthread_mutex_t& _mutex;
    bool _locked;
};

// Configure, AcceptsLevel, Log and the destructor run with the logging mutex held and must not log.
class Appender {
  public:
    explicit Appender(const Variant& configuration);
    virtual ~Appender();
    virtual bool AcceptsLevel(int32_t level, const char* file, uint32_t line, const char* function);
    virtual bool Configure();
    // The message is shared by all appenders of one call; rewriting it is seen by the later ones.
    virtual void Log(int32_t level, const char* file, uint32_t line, const char* function,
                     std::string& message) = 0;
    virtual void Signal() = 0;
    void SetLevel(int32_t level);

  protected:
    int32_t _level;
    int32_t _specificLevel;
    bool _singleLine;
    Variant _configuration;
};

class ConsoleAppender : public Appender {
  public:
    explicit ConsoleAppender(const Variant& configuration);
    ~ConsoleAppender() override;
    bool Configure() override;
    // With colours, a level outside 0..6 is printed in the normal colour (the level-6 sequence).
    void Log(int32_t level, const char* file, uint32_t line, const char* function,
             std::string& message) override;
    void Signal() override {}

  private:
    bool _colored;
    std::vector<std::string> _colors;
};

// The process-wide logger; every function takes the one logging mutex.
class Logger {
  public:
    static void Create();
    static void Destroy(bool freeAppenders);
    // Configures the appender and takes ownership on success; a refused appender stays with the caller.
    static bool AddAppender(Appender* appender);
    virtual ~Logger();

  private:
    Logger() = default;
    friend void LogWrite(int32_t level, const char* file, uint32_t line, const char* function,
                         const char* format, ...);

    std::vector<Appender*> _appenders;
    bool _freeAppenders = false;
};

// Replaces the logger: destroys it with its appenders and, when enabled, installs one coloured
// console appender that prints levels 0 to 6.
void SetInternalLogging(bool enable);

// One more appender, kept apart from the Logger so that the console switch above (which replaces the
// Logger and all its appenders) leaves it alone; it sees every line after the Logger's appenders.
// Configures and takes the appender (false, and nothing changes, when it refuses its configuration);
// null removes the current one. The one replaced is deleted.
bool SetLogSink(Appender* sink);
