/*
 * Filters log messages by level and prints the accepted ones to standard output, optionally
 * coloured or squeezed onto one line. The base class holds the level rules and the options read
 * from a Variant; the console class adds the colours and the printing. SetInternalLogging builds
 * one such appender and hands it to the Logger, whose AddAppender runs Configure before a message
 * can reach Log.
 */
#include <cstdio>
#include <mutex>

#include "common/logging.h"
#include "common/stringutils.h"

Appender::Appender(const Variant& configuration)
    : _level(-1), _specificLevel(0), _singleLine(false), _configuration(configuration) {}

Appender::~Appender() = default;

bool Appender::AcceptsLevel(int32_t level, const char*, uint32_t, const char*) {
    // A nonzero specific level replaces the threshold: with 4, only level 4 passes. Zero means
    // unset, so level 0 cannot be singled out this way. A negative _level, the initial state,
    // accepts nothing until SetLevel is called.
    if (_specificLevel != 0) return level == _specificLevel;
    return _level >= 0 && level <= _level;
}

bool Appender::Configure() {
    if (_configuration.HasKeyPath(V_NUMERIC, false, 1, "specificLevel")) {
        _specificLevel = static_cast<int32_t>(_configuration.GetValue("specificLevel", false));
    }
    if (_configuration.HasKeyPath(V_BOOL, false, 1, "singleLine")) {
        _singleLine = static_cast<bool>(_configuration.GetValue("singleLine", false));
    }
    return true;
}

void Appender::SetLevel(int32_t level) {
    _level = level;
}

ConsoleAppender::ConsoleAppender(const Variant& configuration)
    : Appender(configuration), _colored(false), _colors{"\033[01;31m", "\033[22;31m", "\033[01;33m",
                                                        "\033[22;36m", "\033[01;37m", "\033[22;37m",
                                                        "\033[22;37m"} {}

ConsoleAppender::~ConsoleAppender() {
    fputs("\033[0m", stdout);
    fflush(stdout);
}

bool ConsoleAppender::Configure() {
    if (!Appender::Configure()) return false;
    if (_configuration.HasKeyPath(V_BOOL, false, 1, "colored")) {
        _colored = static_cast<bool>(_configuration.GetValue("colored", false));
    }
    return true;
}

void ConsoleAppender::Log(int32_t level, const char* file, uint32_t line, const char*, std::string& message) {
    if (_singleLine) {
        ReplaceAll(message, "\r", "\\r");
        ReplaceAll(message, "\n", "\\n");
    }
    if (_colored) {
        const std::string& normal = _colors.back();
        // The level indexes the seven colours directly; the negative test must come before the
        // cast, which would turn -1 into a huge index.
        bool known = level >= 0 && static_cast<size_t>(level) < _colors.size();
        const std::string& color = known ? _colors[static_cast<size_t>(level)] : normal;
        fprintf(stdout, "%s%s:%u %s%s\n", color.c_str(), file, line, message.c_str(), normal.c_str());
    } else {
        fprintf(stdout, "%s:%u %s\n", file, line, message.c_str());
    }
    fflush(stdout);
}

// Serialises whole switches, so two threads switching on at once still leave one appender.
// Separate from the logging mutex, which each Logger step takes on its own.
static std::mutex g_switchMutex;

void SetInternalLogging(bool enable) {
    std::lock_guard<std::mutex> switchLock(g_switchMutex);
    // Destroying first matters when enabling too: Logger::Create keeps an existing logger, so the
    // old appenders would otherwise stay and print beside the new one.
    Logger::Destroy(true);
    if (!enable) return;
    Logger::Create();
    Variant configuration;
    configuration["name"] = "implicit console appender";
    configuration["type"] = "console";
    configuration["colored"] = true;
    configuration["level"] = static_cast<uint32_t>(6);
    ConsoleAppender* appender = new ConsoleAppender(configuration);
    // Configure does not read the "level" key, so this call is what opens the threshold.
    appender->SetLevel(6);
    // A refused appender would stay ours; free it so that a failed switch leaks nothing.
    if (!Logger::AddAppender(appender)) delete appender;
}
