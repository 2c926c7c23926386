/*
 * Appends JSON text straight to the caller's string, keeping only the open brackets and whether a
 * key was just written. Values, keys and opening brackets first pass through BeginElement, which
 * places the commas and line breaks, so callers write neither. Calls must nest, with one Close for
 * each Open.
 */
#include "jsonwriter.h"

#include "common/stringutils.h"

JsonWriter& JsonWriter::Key(const char* key) {
    // The explicit std::string matters: a bare const char* would convert to bool and print true.
    // _afterKey is set last, so the key gets the comma and line break and its value stays beside
    // it.
    Value(std::string(key));
    _out += ": ";
    _afterKey = true;
    return *this;
}

JsonWriter& JsonWriter::Value(uint64_t value) {
    BeginElement();
    _out += FormatString("%llu", static_cast<unsigned long long>(value));
    return *this;
}

JsonWriter& JsonWriter::Value(int64_t value) {
    BeginElement();
    _out += FormatString("%lld", static_cast<long long>(value));
    return *this;
}

JsonWriter& JsonWriter::Value(double value) {
    BeginElement();
    _out += FormatString("%.6f", value);
    return *this;
}

JsonWriter& JsonWriter::Value(bool value) {
    BeginElement();
    _out += value ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::Null() {
    BeginElement();
    _out += "null";
    return *this;
}

JsonWriter& JsonWriter::Value(const std::string& value) {
    BeginElement();
    _out += '"';
    for (unsigned char c : value) {
        if (c == '"' || c == '\\') {
            _out += '\\';
            _out += static_cast<char>(c);
        } else if (c < 0x20) {
            _out += FormatString("\\u%04x", c);
        } else {
            _out += static_cast<char>(c);
        }
    }
    _out += '"';
    return *this;
}

JsonWriter& JsonWriter::Open(char bracket) {
    BeginElement();
    _out += bracket;
    _hasElements.push_back(false);
    return *this;
}

JsonWriter& JsonWriter::Close(char bracket) {
    // The level is popped before NewLine, so the bracket lines up with its parent; an empty object
    // stays {}.
    const bool hadElements = _hasElements.back();
    _hasElements.pop_back();
    if (hadElements) NewLine();
    _out += bracket;
    if (_hasElements.empty()) _out += '\n';
    return *this;
}

void JsonWriter::BeginElement() {
    if (_afterKey) {
        _afterKey = false;
        return;
    }
    if (_hasElements.empty()) return;
    if (_hasElements.back()) _out += ',';
    _hasElements.back() = true;
    NewLine();
}

void JsonWriter::NewLine() {
    _out += '\n';
    _out.append(2 * _hasElements.size(), ' ');
}
