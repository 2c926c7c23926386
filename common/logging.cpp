/*
 * Passes each formatted message to the appenders of an optional process-wide Logger and then to
 * one separate sink. One mutex guards both pointers and is held while appenders run, so an
 * appender cannot be deleted in the middle of a Log call. That mutex is not recursive, which is
 * why code running under it must not log.
 */
#include "common/logging.h"

#include <cstdarg>
#include <cstdio>

#include "common/stringutils.h"

namespace {

// Guards gLogger and its appender list; statically initialised and never destroyed.
pthread_mutex_t gLogMutex = PTHREAD_MUTEX_INITIALIZER;
Logger* gLogger = nullptr;
Appender* gSink = nullptr;

// Writes to stderr directly, since LogWrite would itself need a mutex.
void ReportMutexFailure(const char* text) {
    fputs(text, stderr);
    fflush(stderr);
}

}  // namespace

MutexGuard::MutexGuard(pthread_mutex_t& mutex) : _mutex(mutex), _locked(false) {
    if (pthread_mutex_lock(&_mutex) != 0) {
        ReportMutexFailure("Unable to lock the mutex");
        return;
    }
    _locked = true;
}

MutexGuard::~MutexGuard() {
    Unlock();
}

void MutexGuard::Unlock() {
    if (!_locked) return;
    // Cleared before the unlock, so that the destructor does not try again after an early Unlock,
    // even a failed one.
    _locked = false;
    if (pthread_mutex_unlock(&_mutex) != 0) ReportMutexFailure("Unable to unlock the mutex");
}

Logger::~Logger() {
    if (_freeAppenders) {
        for (Appender* appender : _appenders) delete appender;
    }
}

void Logger::Create() {
    MutexGuard guard(gLogMutex);
    if (gLogger == nullptr) gLogger = new Logger();
}

void Logger::Destroy(bool freeAppenders) {
    MutexGuard guard(gLogMutex);
    if (gLogger == nullptr) return;
    // Must be set before the delete, because the destructor reads it to decide whether the
    // appenders go too.
    gLogger->_freeAppenders = freeAppenders;
    delete gLogger;
    gLogger = nullptr;
}

bool Logger::AddAppender(Appender* appender) {
    MutexGuard guard(gLogMutex);
    if (gLogger == nullptr || !appender->Configure()) return false;
    gLogger->_appenders.push_back(appender);
    return true;
}

void LogWrite(int32_t level, const char* file, uint32_t line, const char* function, const char* format, ...) {
    {
        // While logging is off a call costs one lock and unlock and formats nothing.
        MutexGuard guard(gLogMutex);
        if (gLogger == nullptr && gSink == nullptr) return;
    }
    va_list args;
    va_start(args, format);
    std::string message = FormatStringV(format, args);
    va_end(args);
    // Formatting ran without the lock, so the logger or sink seen earlier may be gone by now; both
    // are tested again.
    MutexGuard guard(gLogMutex);
    if (gLogger != nullptr) {
        for (Appender* appender : gLogger->_appenders) {
            if (appender->AcceptsLevel(level, file, line, function))
                appender->Log(level, file, line, function, message);
        }
    }
    if (gSink != nullptr && gSink->AcceptsLevel(level, file, line, function))
        gSink->Log(level, file, line, function, message);
}

bool SetLogSink(Appender* sink) {
    Appender* replaced = nullptr;
    {
        MutexGuard guard(gLogMutex);
        if (sink != nullptr && !sink->Configure()) return false;
        replaced = gSink;
        gSink = sink;
    }
    // Once the pointer is swapped under the lock no LogWrite can reach the old sink, so it can be
    // deleted after the lock is released.
    delete replaced;
    return true;
}
