/*
 * Holds one dynamically typed value as a type tag plus eight payload bytes, and copies, converts
 * and looks up such values. Scalars sit in the payload itself; text, byte arrays, times and maps
 * sit on the heap, and the payload is a pointer that this object alone owns. The tag decides how
 * the payload is read and freed, so the two must change together. Assignments call Reset before
 * storing, while conversions and subscripts branch on the tag and end in Fatal when the type does
 * not fit.
 */
#include "common/variant.h"

#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

#include "common/logging.h"

namespace {

char AsciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    }
    return true;
}

// Truncates toward zero; out-of-range values saturate and NaN gives 0, so no cast is undefined.
template <typename T>
T FromDouble(double value) {
    if constexpr (std::is_integral_v<T>) {
        if (std::isnan(value)) return 0;
        if (value <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
        // The int64_t maximum rounds up to 2^63 as a double, which int64_t cannot hold; with >
        // instead of >=, exactly 2^63 would reach the cast.
        if (value >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
    }
    return static_cast<T>(value);
}

}  // namespace

Variant::Variant() : _type(V_NULL), _payload(0) {}

Variant::Variant(const struct tm& time) : _type(V_NULL), _payload(0) {
    struct tm* record = new struct tm(time);
    // timegm reads the fields as UTC and normalises them, so 32 January becomes 1 February. Its
    // failure value -1 is negative too and ends up at the epoch.
    time_t seconds = timegm(record);
    if (seconds < 0) seconds = 0;
    gmtime_r(&seconds, record);
    Store(V_TIMESTAMP, record);
}

Variant::Variant(const Variant& other) : _type(V_NULL), _payload(0) {
    CopyFrom(other);
}

Variant::~Variant() {
    Reset();
}

Variant& Variant::operator=(const Variant& other) {
    // Copy before resetting: the source may be this value or one of its own children.
    Variant copy(other);
    Reset();
    _type = copy._type;
    _payload = copy._payload;
    // The payload now belongs to this value; without clearing copy, its destructor would delete
    // the same pointer.
    copy._type = V_NULL;
    copy._payload = 0;
    return *this;
}

Variant& Variant::operator=(bool value) {
    Reset();
    Store(V_BOOL, value);
    return *this;
}

Variant& Variant::operator=(uint32_t value) {
    Reset();
    Store(V_UINT32, value);
    return *this;
}

Variant& Variant::operator=(uint64_t value) {
    Reset();
    Store(V_UINT64, value);
    return *this;
}

Variant& Variant::operator=(const char* value) {
    return *this = std::string(value);
}

Variant& Variant::operator=(const std::string& value) {
    std::string* text = new std::string(value);
    Reset();
    Store(V_STR, text);
    return *this;
}

void Variant::Reset() {
    switch (_type) {
        case V_STR:
        case V_BYTEARRAY:
            delete Load<std::string*>();
            break;
        case V_TYPED_MAP:
        case V_MAP:
            delete Load<VariantMap*>();
            break;
        case V_TIMESTAMP:
        case V_DATE:
        case V_TIME:
            delete Load<struct tm*>();
            break;
        default:
            break;
    }
    _type = V_NULL;
    _payload = 0;
}

// Makes a deep copy: a VariantMap copies its children through the copy constructor, which comes
// back here for each level. The old payload is overwritten without being freed, so this value must
// own nothing on entry.
void Variant::CopyFrom(const Variant& other) {
    switch (other._type) {
        case V_STR:
        case V_BYTEARRAY:
            Store(other._type, new std::string(*other.Load<std::string*>()));
            break;
        case V_TYPED_MAP:
        case V_MAP:
            Store(other._type, new VariantMap(*other.Map()));
            break;
        case V_TIMESTAMP:
        case V_DATE:
        case V_TIME:
            Store(other._type, new struct tm(*other.Load<struct tm*>()));
            break;
        default:
            _type = other._type;
            _payload = other._payload;
            break;
    }
}

// Integers are cast without a range check: V_INT64 4294967301 read as uint32_t gives 5, and V_INT8
// -1 gives 4294967295. Only doubles saturate, through FromDouble.
template <typename T>
T Variant::ConvertTo() const {
    switch (_type) {
        case V_NULL:
        case V_UNDEFINED:
            return 0;
        case V_BOOL:
            return Load<bool>() ? 1 : 0;
        case V_INT8:
            return static_cast<T>(Load<int8_t>());
        case V_INT16:
            return static_cast<T>(Load<int16_t>());
        case V_INT32:
            return static_cast<T>(Load<int32_t>());
        case V_INT64:
            return static_cast<T>(Load<int64_t>());
        case V_UINT8:
            return static_cast<T>(Load<uint8_t>());
        case V_UINT16:
            return static_cast<T>(Load<uint16_t>());
        case V_UINT32:
            return static_cast<T>(Load<uint32_t>());
        case V_UINT64:
            return static_cast<T>(Load<uint64_t>());
        case V_DOUBLE:
            return FromDouble<T>(Load<double>());
        default:
            Fatal("Cast failed: %s");
    }
}

Variant::operator bool() const {
    if (_type == V_NULL || _type == V_UNDEFINED) return false;
    if (_type == V_BOOL) return Load<bool>();
    // Store zeroes the payload before copying a narrower value in, so one test of all eight bytes
    // serves every integer width. The range check relies on the order of VariantType.
    if (_type >= V_INT8 && _type <= V_DOUBLE) return _payload != 0;
    Fatal("Cast to bool failed: %s");
}

Variant::operator int32_t() const {
    return ConvertTo<int32_t>();
}
Variant::operator int64_t() const {
    return ConvertTo<int64_t>();
}
Variant::operator uint32_t() const {
    return ConvertTo<uint32_t>();
}
Variant::operator uint64_t() const {
    return ConvertTo<uint64_t>();
}
Variant::operator double() const {
    return ConvertTo<double>();
}

bool Variant::IsMapLike() const {
    return _type == V_TYPED_MAP || _type == V_MAP;
}

VariantMap* Variant::Map() const {
    return Load<VariantMap*>();
}

// Creates what it does not find: a null or undefined value turns into an empty V_MAP, and a
// missing key gets a V_NULL child. HasKey tests a map without inserting.
Variant& Variant::operator[](const std::string& key) {
    if (_type == V_NULL || _type == V_UNDEFINED) {
        Store(V_MAP, new VariantMap());
    } else if (!IsMapLike()) {
        Fatal("Subscript operator applied on a incorrect Variant type: %s");
    }
    return Map()->children[key];
}

Variant& Variant::operator[](const char* key) {
    return (*this)[std::string(key)];
}

// Scans in byte order and takes the first match, so with children Key and key, a search for key
// returns Key. The value must already be map-like.
Variant* Variant::FindCaseInsensitive(const std::string& key) const {
    for (auto& child : Map()->children) {
        if (EqualsIgnoringCase(child.first, key)) return &child.second;
    }
    return nullptr;
}

// A missing key is inserted in either mode. A null value becomes a map when caseSensitive is true,
// but is fatal when it is false.
Variant& Variant::GetValue(const std::string& key, bool caseSensitive) {
    if (caseSensitive) return (*this)[key];
    if (!IsMapLike()) Fatal("This is not a map-like variant: %s");
    Variant* match = FindCaseInsensitive(key);
    return match != nullptr ? *match : (*this)[key];
}

bool Variant::HasKey(const std::string& key, bool caseSensitive) {
    if (!IsMapLike()) Fatal("HasKey failed: %s");
    if (caseSensitive) return Map()->children.count(key) != 0;
    return FindCaseInsensitive(key) != nullptr;
}

bool Variant::HasKeyPath(VariantType expectedType, bool caseSensitive, uint32_t depth, ...) {
    // The key counter of this format is 8 bits wide; a longer path is refused rather than wrapped.
    if (!IsMapLike() || depth == 0 || depth > 255) return false;
    va_list keys;
    va_start(keys, depth);
    Variant* current = this;
    for (uint32_t i = 0; current != nullptr && i < depth; ++i) {
        const char* key = va_arg(keys, const char*);
        bool isLast = i + 1 == depth;
        if (!current->HasKey(key, caseSensitive)) {
            current = nullptr;
        } else {
            current = &current->GetValue(key, caseSensitive);
            // Stops at a non-map before the last key, since HasKey would abort on it in the next
            // round.
            if (!isLast && !current->IsMapLike()) current = nullptr;
        }
    }
    va_end(keys);
    if (current == nullptr) return false;
    if (expectedType == V_NUMERIC) return current->_type >= V_INT8 && current->_type <= V_DOUBLE;
    return current->_type == expectedType;
}

void Variant::Fatal(const char* format) const {
    // Dump handles null, undefined and map values without ScalarText, so a failed text conversion
    // does not come back here.
    std::string dump = Dump("", 0);
    LogWrite(LOG_FATAL, "", 0, "", format, dump.c_str());
    abort();
}
