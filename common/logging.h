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
