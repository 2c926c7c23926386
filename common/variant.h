#pragma once
// A tagged dynamic value with text-keyed maps ordered by byte-wise key comparison.
#include <cstdint>
#include <cstring>
#include <ctime>
#include <map>
#include <string>

enum VariantType : uint32_t {
    V_NULL = 1,
    V_UNDEFINED = 2,
    V_BOOL = 3,
    V_INT8 = 4,
    V_INT16 = 5,
    V_INT32 = 6,
    V_INT64 = 7,
    V_UINT8 = 8,
    V_UINT16 = 9,
    V_UINT32 = 10,
    V_UINT64 = 11,
    V_DOUBLE = 12,
    // Only an expected type for HasKeyPath: any of V_INT8 to V_DOUBLE. Never stored.
    V_NUMERIC = 13,
    V_TIMESTAMP = 14,
    V_DATE = 15,
    V_TIME = 16,
    V_STR = 17,
    V_TYPED_MAP = 18,
    V_MAP = 19,
    V_BYTEARRAY = 20,
};

struct VariantMap;

class Variant {
  public:
    Variant();
    // Stored as V_TIMESTAMP, normalised as UTC and never earlier than the epoch.
    explicit Variant(const struct tm& time);
    Variant(const Variant& other);
    virtual ~Variant();

    Variant& operator=(const Variant& other);
    Variant& operator=(bool value);
    Variant& operator=(uint32_t value);
    Variant& operator=(uint64_t value);
    Variant& operator=(const char* value);
    Variant& operator=(const std::string& value);

    void Reset();

    // Doubles outside the target range saturate at its limits; NaN gives 0.
    explicit operator bool() const;
    explicit operator int32_t() const;
    explicit operator int64_t() const;
    explicit operator uint32_t() const;
    explicit operator uint64_t() const;
    explicit operator double() const;
    explicit operator std::string() const;

    Variant& operator[](const std::string& key);
    Variant& operator[](const char* key);
    Variant& GetValue(const std::string& key, bool caseSensitive);
    bool HasKey(const std::string& key, bool caseSensitive);
    // The variadic arguments are `depth` NUL-terminated keys; depth is at most 255.
    bool HasKeyPath(VariantType expectedType, bool caseSensitive, uint32_t depth, ...);

    std::string Dump(const std::string& name, uint32_t indent) const;
    bool SerializeToJson(std::string& result, bool quoteKeys) const;
    static void EscapeJsonString(std::string& text, bool addQuotes);

  private:
    // Builds values of the types the library never creates itself.
    friend struct VariantTestAccess;

    template <typename T>
    void Store(VariantType type, T value);
    template <typename T>
    T Load() const;
    template <typename T>
    T ConvertTo() const;
    bool IsMapLike() const;
    VariantMap* Map() const;
    Variant* FindCaseInsensitive(const std::string& key) const;
    void CopyFrom(const Variant& other);
    [[noreturn]] void Fatal(const char* format) const;
    std::string TimeText(const char* format) const;
    std::string ScalarText() const;
    std::string DumpMap(const std::string& prefix, const std::string& name, uint32_t indent) const;
    bool SerializeMap(std::string& result, bool quoteKeys) const;

    VariantType _type;
    uint64_t _payload;
};

struct VariantMap {
    std::string typeName;
    std::map<std::string, Variant> children;
    bool isArray = false;
};

template <typename T>
inline void Variant::Store(VariantType type, T value) {
    static_assert(sizeof(T) <= sizeof(_payload), "payload is 8 bytes");
    _type = type;
    _payload = 0;
    std::memcpy(&_payload, &value, sizeof(T));
}

template <typename T>
inline T Variant::Load() const {
    T value;
    std::memcpy(&value, &_payload, sizeof(T));
    return value;
}
