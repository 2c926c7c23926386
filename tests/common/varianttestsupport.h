#pragma once
// Builds Variants of every type, including those the library never creates, and routes fatal
// log lines to standard error so death tests can match them.
#include <cstdio>
#include <string>

#include "common/logging.h"
#include "common/variant.h"

struct VariantTestAccess {
    template <typename T>
    static Variant Make(VariantType type, T value) {
        Variant variant;
        variant.Store(type, value);
        return variant;
    }
    static Variant Text(VariantType type, const std::string& text) {
        return Make(type, new std::string(text));
    }
    static Variant Time(VariantType type, const struct tm& time) { return Make(type, new struct tm(time)); }
    static Variant Map(VariantType type, const std::string& typeName, bool isArray) {
        VariantMap* map = new VariantMap();
        map->typeName = typeName;
        map->isArray = isArray;
        return Make(type, map);
    }
    static Variant Invalid(uint32_t type) { return Make(static_cast<VariantType>(type), uint64_t{0}); }
    static VariantType TypeOf(const Variant& variant) { return variant._type; }
    static struct tm TimeOf(const Variant& variant) { return *variant.Load<struct tm*>(); }
};

inline struct tm MakeTime(int year, int month, int day, int hour, int minute, int second) {
    struct tm time = {};
    time.tm_year = year - 1900;
    time.tm_mon = month - 1;
    time.tm_mday = day;
    time.tm_hour = hour;
    time.tm_min = minute;
    time.tm_sec = second;
    return time;
}

class StderrAppender : public Appender {
  public:
    StderrAppender() : Appender(Variant()) { SetLevel(LOG_FINEST); }
    void Log(int32_t level, const char*, uint32_t, const char*, std::string& message) override {
        fprintf(stderr, "%d %s\n", level, message.c_str());
    }
    void Signal() override {}
};

// For use inside a death test's statement: from here on, log lines go to standard error.
inline void LogToStderr() {
    Logger::Create();
    Logger::AddAppender(new StderrAppender());
}
