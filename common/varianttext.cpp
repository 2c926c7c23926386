// The three text forms of a Variant: plain scalar text, the XML-like dump and JSON.
#include <cstdlib>
#include <cstring>

#include "common/logging.h"
#include "common/stringutils.h"
#include "common/variant.h"

namespace {

// Indexed by VariantType, so the order must follow the enum. Slot 0 is no type and slot 13 is
// V_NUMERIC, which is never stored; both are null, which makes Dump report an invalid type.
const char* const kTypeTags[] = {
    nullptr,     "NULL",  "UNDEFINED", "BOOL",   "INT8",      "INT16",  "INT32",
    "INT64",     "UINT8", "UINT16",    "UINT32", "UINT64",    "DOUBLE", nullptr,
    "TIMESTAMP", "DATE",  "TIME",      "STR",    "TYPED_MAP", "MAP",    "BYTEARRAY",
};

const char* TypeTag(uint32_t type) {
    return type < sizeof(kTypeTags) / sizeof(kTypeTags[0]) ? kTypeTags[type] : nullptr;
}

const char* BoolText(bool value) {
    return value ? "true" : "false";
}

const char kJsonUnsupported[] =
    "\"V_TIMESTAMP,V_DATE,V_TIME,V_TYPED_MAP and V_BYTEARRAY not supported by JSON\"";

}  // namespace

std::string Variant::TimeText(const char* format) const {
    // The longest format fills this exactly: 23 characters for a four-digit year plus the
    // terminator. A longer result makes strftime return 0, and the text comes back empty.
    char buffer[24];
    std::memset(buffer, 0, sizeof(buffer));
    if (strftime(buffer, sizeof(buffer), format, Load<struct tm*>()) == 0) return std::string();
    return buffer;
}

// Gives the text for the string conversion, for Dump, and for strings and times in JSON. Null,
// undefined and map values are fatal here, so Dump deals with them before calling.
std::string Variant::ScalarText() const {
    switch (_type) {
        case V_BOOL:
            return BoolText(Load<bool>());
        case V_INT8:
        case V_INT16:
        case V_INT32:
            // The payload may hold 1, 2 or 4 bytes, so the conversion operator widens it by tag.
            // Load<int32_t> on V_INT8 -1 would give 255.
            return FormatString("%d", static_cast<int32_t>(*this));
        case V_INT64:
            return FormatString("%ld", Load<int64_t>());
        case V_UINT8:
        case V_UINT16:
        case V_UINT32:
            return FormatString("%u", static_cast<uint32_t>(*this));
        case V_UINT64:
            return FormatString("%lu", Load<uint64_t>());
        case V_DOUBLE:
            return FormatString("%.3f", Load<double>());
        case V_TIMESTAMP:
            return TimeText("%Y-%m-%dT%H:%M:%S.000");
        case V_DATE:
            return TimeText("%Y-%m-%d");
        case V_TIME:
            return TimeText("%H:%M:%S.000");
        case V_STR:
        case V_BYTEARRAY:
            return *Load<std::string*>();
        default:
            Fatal("Cast to string failed: %s");
    }
}

Variant::operator std::string() const {
    return ScalarText();
}

std::string Variant::Dump(const std::string& name, uint32_t indent) const {
    const char* tag = TypeTag(_type);
    if (tag == nullptr) {
        LOG(LOG_FATAL, "Invalid type: %d", static_cast<int>(_type));
        return std::string();
    }
    std::string prefix(4 * static_cast<size_t>(indent), ' ');
    if (IsMapLike()) return DumpMap(prefix, name, indent);
    std::string value;
    if (_type == V_BYTEARRAY) {
        // Only the length is shown: the raw bytes may hold a zero, which would end the %s text
        // below.
        value = FormatString("%zu bytes", Load<std::string*>()->size());
    } else if (_type != V_NULL && _type != V_UNDEFINED) {
        value = ScalarText();
    }
    return FormatString("%s<%s name=\"%s\">%s</%s>", prefix.c_str(), tag, name.c_str(), value.c_str(), tag);
}

// Recurses through Dump one level deeper for each child. The closing line has no newline of its
// own, since an enclosing map adds one; an empty map still takes two lines.
std::string Variant::DumpMap(const std::string& prefix, const std::string& name, uint32_t indent) const {
    const VariantMap* map = Map();
    std::string result;
    if (_type == V_TYPED_MAP) {
        result = FormatString("%s<TYPED_MAP name=\"%s\" typename=\"%s\" isArray=\"%s\">\n", prefix.c_str(),
                              name.c_str(), map->typeName.c_str(), BoolText(map->isArray));
    } else {
        result = FormatString("%s<MAP name=\"%s\" isArray=\"%s\">\n", prefix.c_str(), name.c_str(),
                              BoolText(map->isArray));
    }
    for (const auto& child : map->children) {
        result += child.second.Dump(child.first, indent + 1);
        result += "\n";
    }
    result += prefix;
    result += _type == V_TYPED_MAP ? "</TYPED_MAP>" : "</MAP>";
    return result;
}

// Appends to result and keeps what it already holds, so nested values build up one string.
// V_TYPED_MAP and V_BYTEARRAY write a quoted notice in place of their content and still return
// true, so the surrounding text keeps its structure.
bool Variant::SerializeToJson(std::string& result, bool quoteKeys) const {
    switch (_type) {
        case V_NULL:
        case V_UNDEFINED:
            result += "null";
            return true;
        case V_BOOL:
            result += BoolText(Load<bool>());
            return true;
        case V_INT8:
        case V_INT16:
        case V_INT32:
        case V_INT64:
            result += FormatString("%ld", static_cast<int64_t>(*this));
            return true;
        case V_UINT8:
        case V_UINT16:
        case V_UINT32:
        case V_UINT64:
            result += FormatString("%lu", static_cast<uint64_t>(*this));
            return true;
        case V_DOUBLE:
            result += FormatString("%.4f", Load<double>());
            return true;
        case V_TIMESTAMP:
        case V_DATE:
        case V_TIME:
            result += "\"" + ScalarText() + "\"";
            return true;
        case V_STR: {
            std::string text = ScalarText();
            EscapeJsonString(text, true);
            result += text;
            return true;
        }
        case V_TYPED_MAP:
        case V_BYTEARRAY:
            result += kJsonUnsupported;
            return true;
        case V_MAP:
            return SerializeMap(result, quoteKeys);
        default:
            LOG(LOG_FATAL, "Invalid type %d", static_cast<int>(_type));
            abort();
    }
}

bool Variant::SerializeMap(std::string& result, bool quoteKeys) const {
    const VariantMap* map = Map();
    result += map->isArray ? "[" : "{";
    // An array drops its keys and lists the children in key order.
    for (const auto& child : map->children) {
        if (!map->isArray) {
            std::string key = child.first;
            EscapeJsonString(key, quoteKeys);
            result += key;
            result += ":";
        }
        if (!child.second.SerializeToJson(result, quoteKeys)) {
            LOG(LOG_FATAL, "Unable to serialize to JSON");
            return false;
        }
        result += ",";
    }
    // Each child left a trailing comma, and the last one is overwritten: {"a":1, becomes {"a":1}.
    // An empty map has no comma, so the bracket is appended; overwriting would destroy the opening
    // one.
    const char* closing = map->isArray ? "]" : "}";
    if (map->children.empty()) {
        result += closing;
    } else {
        result.back() = closing[0];
    }
    return true;
}

void Variant::EscapeJsonString(std::string& text, bool addQuotes) {
    static const char* const kEscapes[][2] = {
        {"\\", "\\\\"}, {"/", "\\/"},  {"\"", "\\\""}, {"\b", "\\b"},
        {"\f", "\\f"},  {"\n", "\\n"}, {"\r", "\\r"},  {"\t", "\\t"},
    };
    // The backslash must come first; later it would double the backslashes that the other escapes
    // insert. So a"b becomes a\"b and not a\\"b. The outer quotes are added last, so they stay
    // unescaped.
    for (const auto& escape : kEscapes) ReplaceAll(text, escape[0], escape[1]);
    if (addQuotes) text = "\"" + text + "\"";
}
