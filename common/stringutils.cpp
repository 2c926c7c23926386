/*
 * Formats printf-style text into a std::string through one va_list routine, and substitutes text
 * in place.
 */
#include "common/stringutils.h"

#include <cstdio>
#include <cstdlib>

std::string FormatString(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string result = FormatStringV(format, args);
    va_end(args);
    return result;
}

std::string FormatStringV(const char* format, va_list args) {
    char* buffer = nullptr;
    int length = vasprintf(&buffer, format, args);
    // A failed vasprintf leaves buffer undefined, so it is not freed here.
    if (length < 0) return std::string();
    std::string result(buffer, static_cast<size_t>(length));
    free(buffer);
    return result;
}

void ReplaceAll(std::string& target, const std::string& search, const std::string& replacement) {
    // An empty search would match at every position and keep the loop running without end.
    if (search.empty() || search == replacement) return;
    size_t position = 0;
    while ((position = target.find(search, position)) != std::string::npos) {
        target.replace(position, search.size(), replacement);
        position += replacement.size();
    }
}
