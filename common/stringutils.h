#pragma once
#include <cstdarg>
#include <string>

// printf-style formatting with no length limit; the empty string when formatting fails.
std::string FormatString(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatStringV(const char* format, va_list args);
// Replaces every occurrence of search, resuming after each inserted text.
void ReplaceAll(std::string& target, const std::string& search, const std::string& replacement);
