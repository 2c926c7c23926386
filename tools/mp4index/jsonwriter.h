#pragma once
// A small streaming JSON writer: one element per line, two spaces per level.
#include <cstdint>
#include <string>
#include <vector>

class JsonWriter {
  public:
    explicit JsonWriter(std::string& out) : _out(out) {}

    JsonWriter& BeginObject() { return Open('{'); }
    JsonWriter& EndObject() { return Close('}'); }
    JsonWriter& BeginArray() { return Open('['); }
    JsonWriter& EndArray() { return Close(']'); }
    JsonWriter& Key(const char* key);
    JsonWriter& Value(uint32_t value) { return Value(static_cast<uint64_t>(value)); }
    JsonWriter& Value(uint64_t value);
    JsonWriter& Value(int64_t value);
    JsonWriter& Value(double value);
    JsonWriter& Value(bool value);
    JsonWriter& Value(const std::string& value);
    JsonWriter& Null();

    // Keys and values for the common pairs.
    template <typename T>
    JsonWriter& Field(const char* key, const T& value) {
        return Key(key).Value(value);
    }

  private:
    JsonWriter& Open(char bracket);
    JsonWriter& Close(char bracket);
    // Comma and line break before an element; nothing right after a key.
    void BeginElement();
    void NewLine();

    std::string& _out;
    std::vector<bool> _hasElements;  // one entry per open object or array
    bool _afterKey = false;
};
