/*
 * Checks the three text forms of a Variant: conversion to string, the indented XML-like Dump, and
 * JSON. Scalars run through one table that compares all three forms for the same value, while maps
 * are tested per form because key order, nesting and arrays matter there. The forms differ on bad
 * input: Dump logs an invalid type and carries on, whereas string conversion of null or a map, and
 * JSON of an invalid type, abort. Death tests cover the aborting cases in a child process.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <limits>
#include <string>

#include "common/variant.h"
#include "logcapture.h"
#include "varianttestsupport.h"

namespace {

using VTA = VariantTestAccess;

// One scalar with its expected output in each form, so differences between the forms can be read
// along a row.
struct TextCase {
    const char* name;
    Variant value;
    const char* text;  // conversion to string
    const char* dump;  // Dump named "n" at indent 1
    const char* json;
};

TEST(VariantTextTest, ScalarTextForms) {
    const struct tm when = MakeTime(2017, 5, 4, 20, 39, 19);
    // Doubles get three decimals as text but four in JSON. Only JSON escapes, so quotes and "<"
    // pass through Dump as they are. A byte array converts to its bytes, dumps as a byte count,
    // and becomes a fixed message in JSON. A year of five digits yields an empty time text rather
    // than a failure.
    const TextCase cases[] = {
        {"bool", VTA::Make(V_BOOL, true), "true", "    <BOOL name=\"n\">true</BOOL>", "true"},
        {"int8 -1", VTA::Make(V_INT8, int8_t{-1}), "-1", "    <INT8 name=\"n\">-1</INT8>", "-1"},
        {"int16", VTA::Make(V_INT16, int16_t{-32768}), "-32768", "    <INT16 name=\"n\">-32768</INT16>",
         "-32768"},
        {"int32", VTA::Make(V_INT32, int32_t{-7}), "-7", "    <INT32 name=\"n\">-7</INT32>", "-7"},
        {"int64 min", VTA::Make(V_INT64, std::numeric_limits<int64_t>::min()), "-9223372036854775808",
         "    <INT64 name=\"n\">-9223372036854775808</INT64>", "-9223372036854775808"},
        {"uint8 255", VTA::Make(V_UINT8, uint8_t{255}), "255", "    <UINT8 name=\"n\">255</UINT8>", "255"},
        {"uint16", VTA::Make(V_UINT16, uint16_t{65535}), "65535", "    <UINT16 name=\"n\">65535</UINT16>",
         "65535"},
        {"uint32", VTA::Make(V_UINT32, uint32_t{4294967295u}), "4294967295",
         "    <UINT32 name=\"n\">4294967295</UINT32>", "4294967295"},
        {"uint64 max", VTA::Make(V_UINT64, std::numeric_limits<uint64_t>::max()), "18446744073709551615",
         "    <UINT64 name=\"n\">18446744073709551615</UINT64>", "18446744073709551615"},
        {"double 1.5", VTA::Make(V_DOUBLE, 1.5), "1.500", "    <DOUBLE name=\"n\">1.500</DOUBLE>", "1.5000"},
        {"timestamp", Variant(when), "2017-05-04T20:39:19.000",
         "    <TIMESTAMP name=\"n\">2017-05-04T20:39:19.000</TIMESTAMP>", "\"2017-05-04T20:39:19.000\""},
        {"date", VTA::Time(V_DATE, when), "2017-05-04", "    <DATE name=\"n\">2017-05-04</DATE>",
         "\"2017-05-04\""},
        {"time", VTA::Time(V_TIME, when), "20:39:19.000", "    <TIME name=\"n\">20:39:19.000</TIME>",
         "\"20:39:19.000\""},
        {"timestamp too wide", Variant(MakeTime(10000, 1, 1, 0, 0, 0)), "",
         "    <TIMESTAMP name=\"n\"></TIMESTAMP>", "\"\""},
        {"str unescaped", VTA::Text(V_STR, "a\"/\\<"), "a\"/\\<", "    <STR name=\"n\">a\"/\\<</STR>",
         "\"a\\\"\\/\\\\<\""},
        {"bytearray", VTA::Text(V_BYTEARRAY, "xyz"), "xyz", "    <BYTEARRAY name=\"n\">3 bytes</BYTEARRAY>",
         "\"V_TIMESTAMP,V_DATE,V_TIME,V_TYPED_MAP and V_BYTEARRAY not supported by JSON\""},
    };
    for (const TextCase& c : cases) {
        EXPECT_EQ(static_cast<std::string>(c.value), c.text) << c.name;
        EXPECT_EQ(c.value.Dump("n", 1), c.dump) << c.name;
        // The prefix must survive, which shows that SerializeToJson appends to the string instead
        // of replacing it.
        std::string json = "prefix:";
        EXPECT_TRUE(c.value.SerializeToJson(json, true)) << c.name;
        EXPECT_EQ(json, std::string("prefix:") + c.json) << c.name;
    }
}

TEST(VariantTextTest, NullAndUndefinedDumpAndSerialize) {
    Variant undefined = VTA::Make(V_UNDEFINED, uint64_t{0});
    EXPECT_EQ(Variant().Dump("a", 0), "<NULL name=\"a\"></NULL>");
    // Each indent level is four spaces, so level 2 gives eight.
    EXPECT_EQ(undefined.Dump("", 2), "        <UNDEFINED name=\"\"></UNDEFINED>");
    std::string json;
    EXPECT_TRUE(Variant().SerializeToJson(json, true));
    EXPECT_TRUE(undefined.SerializeToJson(json, true));
    EXPECT_EQ(json, "nullnull");
}

// Children come out in byte order of their keys, not in the order they were added: "colored"
// precedes "level" here. An empty map still prints its opening and closing tags on separate lines.
TEST(VariantTextTest, DumpOfMaps) {
    Variant config;
    config["level"] = uint32_t{6};
    config["colored"] = true;
    EXPECT_EQ(config.Dump("", 0),
              "<MAP name=\"\" isArray=\"false\">\n"
              "    <BOOL name=\"colored\">true</BOOL>\n"
              "    <UINT32 name=\"level\">6</UINT32>\n"
              "</MAP>");
    EXPECT_EQ(VTA::Map(V_MAP, "", false).Dump("x", 1),
              "    <MAP name=\"x\" isArray=\"false\">\n"
              "    </MAP>");
    Variant typed = VTA::Map(V_TYPED_MAP, "Point", true);
    // The first subscript adds a null child, and the second turns that child into a plain map, so
    // "inner" is a MAP although its parent is typed.
    typed["inner"]["b"] = "t";
    EXPECT_EQ(typed.Dump("p", 0),
              "<TYPED_MAP name=\"p\" typename=\"Point\" isArray=\"true\">\n"
              "    <MAP name=\"inner\" isArray=\"false\">\n"
              "        <STR name=\"b\">t</STR>\n"
              "    </MAP>\n"
              "</TYPED_MAP>");
}

// The bad child contributes no text, but its line break stays, which leaves the blank line inside
// the map. Since the captured list is compared whole, storing the invalid value must not log
// anything either; only the two dumps do.
TEST(VariantTextTest, DumpOfAnInvalidTypeLogsAndGivesNothing) {
    LogCapture capture;
    Variant map;
    map["bad"] = VTA::Invalid(V_NUMERIC);
    EXPECT_EQ(VTA::Invalid(0).Dump("", 0), "");
    EXPECT_EQ(map.Dump("", 0), "<MAP name=\"\" isArray=\"false\">\n\n</MAP>");
    EXPECT_EQ(capture.Lines(),
              (std::vector<CapturedLine>{{LOG_FATAL, "Invalid type: 0"}, {LOG_FATAL, "Invalid type: 13"}}));
}

// quoteKeys affects the keys alone; string values are quoted either way.
struct JsonCase {
    const char* name;
    Variant value;
    bool quoteKeys;
    const char* json;
};

// Builds a map for the JSON tables. Elements of an initializer list are const, so each value is
// copied in, and a repeated key would keep the last value. isArray only sets the flag: children
// still need distinct keys, and those keys decide the order of the array items.
Variant MapOf(std::initializer_list<std::pair<const char*, Variant>> children, bool isArray = false) {
    Variant map = VTA::Map(V_MAP, "", isArray);
    for (const auto& child : children) map[child.first] = child.second;
    return map;
}

TEST(VariantTextTest, JsonOfMaps) {
    const Variant one = VTA::Make(V_UINT32, uint32_t{1});
    const Variant two = VTA::Make(V_INT8, int8_t{-2});
    // Uppercase sorts before lowercase, so "B" precedes "a". Bare keys lose their quotes but are
    // still escaped. Types that JSON cannot express are replaced by a quoted message, and the call
    // still returns true, so callers cannot detect them from the result.
    const JsonCase cases[] = {
        {"quoted key", MapOf({{"k", one}}), true, "{\"k\":1}"},
        {"bare key", MapOf({{"k", one}}), false, "{k:1}"},
        {"byte order of keys", MapOf({{"b", one}, {"B", one}, {"a", one}}), true,
         "{\"B\":1,\"a\":1,\"b\":1}"},
        {"escaped key", MapOf({{"a/\"", one}}), true, "{\"a\\/\\\"\":1}"},
        {"escaped bare key", MapOf({{"a/", one}}), false, "{a\\/:1}"},
        {"empty object", MapOf({}), true, "{}"},
        {"empty array", MapOf({}, true), true, "[]"},
        {"array drops keys", MapOf({{"x", one}, {"y", two}}, true), true, "[1,-2]"},
        {"nested", MapOf({{"o", MapOf({{"i", two}})}, {"z", Variant()}}), true,
         "{\"o\":{\"i\":-2},\"z\":null}"},
        {"bytearray value", MapOf({{"b", VTA::Text(V_BYTEARRAY, "xy")}}), true,
         "{\"b\":\"V_TIMESTAMP,V_DATE,V_TIME,V_TYPED_MAP and V_BYTEARRAY not supported by JSON\"}"},
        {"typed map value", MapOf({{"t", VTA::Map(V_TYPED_MAP, "T", false)}}), true,
         "{\"t\":\"V_TIMESTAMP,V_DATE,V_TIME,V_TYPED_MAP and V_BYTEARRAY not supported by JSON\"}"},
    };
    for (const JsonCase& c : cases) {
        std::string json;
        EXPECT_TRUE(c.value.SerializeToJson(json, c.quoteKeys)) << c.name;
        EXPECT_EQ(json, c.json) << c.name;
    }
}

// Null can be dumped and serialized, but converting it to std::string is fatal, as it is for a
// map. The logged dump names the offending value.
TEST(VariantTextDeathTest, FatalTextForms) {
    EXPECT_EXIT(
        {
            LogToStderr();
            (void)static_cast<std::string>(Variant());
        },
        testing::KilledBySignal(SIGABRT),
        testing::Matcher<const std::string&>(
            std::string("0 Cast to string failed: <NULL name=\"\"></NULL>\n")));
    EXPECT_EXIT(
        {
            LogToStderr();
            (void)static_cast<std::string>(VTA::Map(V_MAP, "", false));
        },
        testing::KilledBySignal(SIGABRT),
        testing::Matcher<const std::string&>(
            std::string("0 Cast to string failed: <MAP name=\"\" isArray=\"false\">\n</MAP>\n")));
    // The invalid type sits inside a map, so the abort has to come from the nested value. Dump of
    // the same tree would only log, with a colon in its message that this one does not have.
    EXPECT_EXIT(
        {
            LogToStderr();
            std::string json;
            MapOf({{"bad", VTA::Invalid(V_NUMERIC)}}).SerializeToJson(json, true);
        },
        testing::KilledBySignal(SIGABRT),
        testing::Matcher<const std::string&>(std::string("0 Invalid type 13\n")));
}

// addQuotes asks for surrounding quotes, which must be added after escaping or they would be
// escaped themselves.
struct EscapeCase {
    const char* name;
    std::string input;
    bool addQuotes;
    std::string escaped;
};

TEST(VariantTextTest, EscapeJsonString) {
    // Order matters for a backslash followed by a slash: doubling backslashes first gives three
    // backslashes and a slash. Escaping the slash first would have its new backslash doubled as
    // well, giving four. Control characters without a short escape, and bytes above 0x7F, are left
    // unchanged.
    const EscapeCase cases[] = {
        {"plain", "abc", false, "abc"},
        {"quotes added", "abc", true, "\"abc\""},
        {"empty with quotes", "", true, "\"\""},
        {"backslash first, then slash", "\\/", false, "\\\\\\/"},
        {"double quote", "\"", false, "\\\""},
        {"named controls", "\b\f\n\r\t", false, "\\b\\f\\n\\r\\t"},
        {"other controls and high bytes pass", "\x01\x1f\xc3\xa9", false, "\x01\x1f\xc3\xa9"},
        {"kernel line slash", "x86_64 GNU/Linux", true, "\"x86_64 GNU\\/Linux\""},
    };
    for (const EscapeCase& c : cases) {
        // EscapeJsonString rewrites its argument, so the const case is copied first.
        std::string text = c.input;
        Variant::EscapeJsonString(text, c.addQuotes);
        EXPECT_EQ(text, c.escaped) << c.name;
    }
}

}  // namespace
