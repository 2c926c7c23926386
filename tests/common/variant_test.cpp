/*
 * Checks Variant as a value type: conversions, assignment, map access, key lookup, time storage,
 * copying and the abort on misuse. VTA stores a type tag and payload directly, which lets the
 * tests build narrow integers, doubles and invalid types without going through assignment. Results
 * are read back through casts and through Dump, whose text shows the type and structure of a whole
 * tree at once. The death tests run each misuse in a child process and compare its standard error
 * with the expected log lines.
 */
#include "common/variant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "logcapture.h"
#include "varianttestsupport.h"

namespace {

using VTA = VariantTestAccess;

// One stored value and what each cast must give for it. Every row fills all six results, so a
// change to one conversion cannot slip by for a type that seems unrelated.
struct ConversionCase {
    const char* name;
    Variant value;
    bool asBool;
    int32_t asInt32;
    int64_t asInt64;
    uint32_t asUint32;
    uint64_t asUint64;
    double asDouble;
};

// NaN compares unequal to itself, so two NaNs are accepted as a match. The == also treats -0.0 and
// 0.0 as equal, so the sign of a zero is not checked.
bool SameDouble(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || a == b;
}

TEST(VariantTest, ConversionTable) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const uint64_t u64max = std::numeric_limits<uint64_t>::max();
    const int64_t i64min = std::numeric_limits<int64_t>::min();
    const int64_t i64max = std::numeric_limits<int64_t>::max();
    const int32_t i32min = std::numeric_limits<int32_t>::min();
    const int32_t i32max = std::numeric_limits<int32_t>::max();
    // Integers wrap when narrowed: int64 0x100000005 becomes 5 as int32, and int16 -300 becomes
    // 4294967296 - 300 = 4294966996 as uint32. Doubles instead drop the fraction and clamp to the
    // target's range: 1e10 gives the int32 maximum, -2.9 gives 0 as unsigned, and NaN gives 0 for
    // every integer. As bool, -0.0 and NaN are true and only 0.0 is false among the doubles.
    const ConversionCase cases[] = {
        {"null", Variant(), false, 0, 0, 0, 0, 0.0},
        {"undefined", VTA::Make(V_UNDEFINED, uint64_t{0}), false, 0, 0, 0, 0, 0.0},
        {"bool true", VTA::Make(V_BOOL, true), true, 1, 1, 1, 1, 1.0},
        {"bool false", VTA::Make(V_BOOL, false), false, 0, 0, 0, 0, 0.0},
        {"int8 -1", VTA::Make(V_INT8, int8_t{-1}), true, -1, -1, 4294967295u, u64max, -1.0},
        {"int16 -300", VTA::Make(V_INT16, int16_t{-300}), true, -300, -300, 4294966996u, u64max - 299,
         -300.0},
        {"int32 min", VTA::Make(V_INT32, i32min), true, i32min, i32min, 0x80000000u, 0xFFFFFFFF80000000u,
         -2147483648.0},
        {"int64 low bits", VTA::Make(V_INT64, int64_t{0x100000005}), true, 5, 0x100000005, 5, 0x100000005,
         4294967301.0},
        {"uint8 255", VTA::Make(V_UINT8, uint8_t{255}), true, 255, 255, 255, 255, 255.0},
        {"uint16 65535", VTA::Make(V_UINT16, uint16_t{65535}), true, 65535, 65535, 65535, 65535, 65535.0},
        {"uint32 max", VTA::Make(V_UINT32, uint32_t{0xFFFFFFFF}), true, -1, 0xFFFFFFFF, 0xFFFFFFFF,
         0xFFFFFFFF, 4294967295.0},
        {"uint64 max", VTA::Make(V_UINT64, u64max), true, -1, -1, 0xFFFFFFFF, u64max, 18446744073709551616.0},
        {"uint32 zero", VTA::Make(V_UINT32, uint32_t{0}), false, 0, 0, 0, 0, 0.0},
        {"double 2.9", VTA::Make(V_DOUBLE, 2.9), true, 2, 2, 2, 2, 2.9},
        {"double -2.9", VTA::Make(V_DOUBLE, -2.9), true, -2, -2, 0, 0, -2.9},
        {"double -0.0", VTA::Make(V_DOUBLE, -0.0), true, 0, 0, 0, 0, -0.0},
        {"double 0.0", VTA::Make(V_DOUBLE, 0.0), false, 0, 0, 0, 0, 0.0},
        {"double 1e10", VTA::Make(V_DOUBLE, 1e10), true, i32max, 10000000000, 0xFFFFFFFF, 10000000000, 1e10},
        {"double 1e30", VTA::Make(V_DOUBLE, 1e30), true, i32max, i64max, 0xFFFFFFFF, u64max, 1e30},
        {"double -1e300", VTA::Make(V_DOUBLE, -1e300), true, i32min, i64min, 0, 0, -1e300},
        {"double 2^63", VTA::Make(V_DOUBLE, 9223372036854775808.0), true, i32max, i64max, 0xFFFFFFFF,
         0x8000000000000000u, 9223372036854775808.0},
        {"double nan", VTA::Make(V_DOUBLE, nan), true, 0, 0, 0, 0, nan},
    };
    for (const ConversionCase& c : cases) {
        EXPECT_EQ(static_cast<bool>(c.value), c.asBool) << c.name;
        EXPECT_EQ(static_cast<int32_t>(c.value), c.asInt32) << c.name;
        EXPECT_EQ(static_cast<int64_t>(c.value), c.asInt64) << c.name;
        EXPECT_EQ(static_cast<uint32_t>(c.value), c.asUint32) << c.name;
        EXPECT_EQ(static_cast<uint64_t>(c.value), c.asUint64) << c.name;
        EXPECT_TRUE(SameDouble(static_cast<double>(c.value), c.asDouble)) << c.name;
    }
}

TEST(VariantTest, AssignmentsStoreTheirTypes) {
    Variant value;
    value = true;
    EXPECT_EQ(VTA::TypeOf(value), V_BOOL);
    value = uint32_t{7};
    EXPECT_EQ(value.Dump("", 0), "<UINT32 name=\"\">7</UINT32>");
    value = uint64_t{1} << 40;
    EXPECT_EQ(value.Dump("", 0), "<UINT64 name=\"\">1099511627776</UINT64>");
    // In C++ a literal converts to bool more readily than to std::string, so the STR dump proves
    // that the text was not taken as true.
    value = "text";
    EXPECT_EQ(value.Dump("", 0), "<STR name=\"\">text</STR>");
    // The explicit length keeps the embedded zero byte; built from the literal alone, the string
    // would end after "a".
    value = std::string("a\0b", 3);
    EXPECT_EQ(static_cast<std::string>(value), std::string("a\0b", 3));
    value.Reset();
    EXPECT_EQ(value.Dump("", 0), "<NULL name=\"\"></NULL>");
}

// Subscripting a null or undefined value changes the value itself into a plain map and adds the
// named child as null, even when nothing is assigned to it.
TEST(VariantTest, SubscriptTurnsNullAndUndefinedIntoMaps) {
    Variant fromNull;
    Variant fromUndefined = VTA::Make(V_UNDEFINED, uint64_t{0});
    for (Variant* value : {&fromNull, &fromUndefined}) {
        Variant& child = (*value)["level"];
        EXPECT_EQ(VTA::TypeOf(child), V_NULL);
        EXPECT_EQ(value->Dump("", 0),
                  "<MAP name=\"\" isArray=\"false\">\n    <NULL name=\"level\"></NULL>\n</MAP>");
    }
}

TEST(VariantTest, SubscriptReturnsTheSameChildAndIsCaseSensitive) {
    Variant map;
    map["k"] = uint32_t{1};
    // "k" and "K" are separate children, and the std::string overload must reach the same storage
    // as the literal one.
    map[std::string("K")] = uint32_t{2};
    EXPECT_EQ(static_cast<uint32_t>(map["k"]), 1u);
    EXPECT_EQ(static_cast<uint32_t>(map["K"]), 2u);
    // A typed map takes new children through the subscript just as a plain map does.
    Variant typed = VTA::Map(V_TYPED_MAP, "T", false);
    typed["x"] = true;
    EXPECT_TRUE(typed.HasKey("x", true));
}

// Both keys match "LEVEL" when case is ignored. 'L' (0x4C) sorts before 'l' (0x6C), so "Level"
// wins with 2 although it was added second. A prefix such as "leve" is no match.
TEST(VariantTest, CaseInsensitiveLookupTakesTheFirstKeyInByteOrder) {
    Variant map;
    map["level"] = uint32_t{1};
    map["Level"] = uint32_t{2};
    EXPECT_EQ(static_cast<uint32_t>(map.GetValue("LEVEL", false)), 2u);
    EXPECT_EQ(static_cast<uint32_t>(map.GetValue("level", true)), 1u);
    EXPECT_TRUE(map.HasKey("LEVEL", false));
    EXPECT_FALSE(map.HasKey("LEVEL", true));
    EXPECT_FALSE(map.HasKey("leve", false));
}

// GetValue has a side effect on a miss: it inserts the key. Code that only wants to know whether a
// key exists must use HasKey or HasKeyPath.
TEST(VariantTest, GetValueOfAMissingKeyAddsANullChild) {
    Variant map;
    map["a"] = true;
    EXPECT_FALSE(map.HasKey("x", false));
    Variant& added = map.GetValue("x", false);
    EXPECT_EQ(VTA::TypeOf(added), V_NULL);
    EXPECT_TRUE(map.HasKey("x", true));
}

// One lookup in the shared config tree. Both key pointers are passed each time, and depth says how
// many of them belong to the path, so second is null in the rows with depth 0 or 1.
struct KeyPathCase {
    const char* name;
    // V_NUMERIC stands for a group and accepts integers and doubles, but neither bool nor a text
    // such as "2". Other values must equal the stored type.
    VariantType expected;
    bool caseSensitive;
    uint32_t depth;
    const char* first;
    const char* second;
    bool result;
};

// A path is found when each key exists and the last value has the expected type. A scalar in the
// middle, as in "uint" then "leaf", ends the search with false instead of aborting, and depth 0 is
// false too.
TEST(VariantTest, HasKeyPath) {
    Variant config;
    config["uint"] = uint32_t{6};
    config["double"] = VTA::Make(V_DOUBLE, 2.0);
    config["int8"] = VTA::Make(V_INT8, int8_t{-1});
    config["bool"] = true;
    config["str"] = "2";
    config["inner"]["leaf"] = uint32_t{1};
    const KeyPathCase cases[] = {
        {"uint32 is numeric", V_NUMERIC, false, 1, "UINT", nullptr, true},
        {"double is numeric", V_NUMERIC, false, 1, "double", nullptr, true},
        {"int8 is numeric", V_NUMERIC, false, 1, "int8", nullptr, true},
        {"bool is not numeric", V_NUMERIC, false, 1, "bool", nullptr, false},
        {"str is not numeric", V_NUMERIC, false, 1, "str", nullptr, false},
        {"exact type", V_BOOL, false, 1, "Bool", nullptr, true},
        {"other exact type", V_STR, false, 1, "bool", nullptr, false},
        {"missing key", V_NUMERIC, false, 1, "absent", nullptr, false},
        {"case-sensitive miss", V_NUMERIC, true, 1, "UINT", nullptr, false},
        {"depth zero", V_NUMERIC, false, 0, "uint", nullptr, false},
        {"nested", V_NUMERIC, false, 2, "INNER", "LEAF", true},
        {"nested case-sensitive", V_NUMERIC, true, 2, "inner", "leaf", true},
        {"through a scalar", V_NUMERIC, false, 2, "uint", "leaf", false},
        {"map as last", V_MAP, false, 1, "inner", nullptr, true},
    };
    for (const KeyPathCase& c : cases) {
        EXPECT_EQ(config.HasKeyPath(c.expected, c.caseSensitive, c.depth, c.first, c.second), c.result)
            << c.name;
    }
    EXPECT_EQ(config.Dump("", 0).find("absent"), std::string::npos) << "lookups must not add children";
}

// Unlike HasKey, which aborts on a null value, HasKeyPath can be called on anything here that is
// not a map. The capture is created first so that it would see any line logged by the lookups.
TEST(VariantTest, HasKeyPathOnAScalarIsFalseAndSilent) {
    LogCapture capture;
    Variant scalar;
    scalar = uint32_t{3};
    EXPECT_FALSE(scalar.HasKeyPath(V_NUMERIC, false, 1, "specificLevel"));
    Variant null;
    EXPECT_FALSE(null.HasKeyPath(V_NUMERIC, false, 1, "specificLevel"));
    EXPECT_TRUE(capture.Lines().empty());
}

TEST(VariantTest, HasKeyPathRefusesPathsLongerThan255Keys) {
    Variant map;
    map["k"] = uint32_t{1};
    // Refused before any key is read, so the short argument list is never walked.
    EXPECT_FALSE(map.HasKeyPath(V_NUMERIC, false, 256, "k"));
    // Cut to eight bits, 257 would become 1, and the lookup would then find "k" and return true.
    // The limit must therefore be tested on the full depth.
    EXPECT_FALSE(map.HasKeyPath(V_NUMERIC, false, 257, "k"));
}

// The input may hold out-of-range fields; stored is the text after they have been normalised.
struct TimeCase {
    const char* name;
    struct tm input;
    const char* stored;
};

// Overflowing fields carry upward: 32 January becomes 1 February, and second 60 on 31 December
// becomes the next new year. Any result before 1970 is replaced by the epoch itself.
TEST(VariantTest, TimeConstructorNormalisesAndClampsToTheEpoch) {
    const TimeCase cases[] = {
        {"before the epoch", MakeTime(1969, 12, 31, 23, 59, 59), "1970-01-01T00:00:00.000"},
        {"far before the epoch", MakeTime(1900, 1, 1, 0, 0, 0), "1970-01-01T00:00:00.000"},
        {"the epoch", MakeTime(1970, 1, 1, 0, 0, 0), "1970-01-01T00:00:00.000"},
        {"unchanged", MakeTime(2017, 5, 4, 20, 39, 19), "2017-05-04T20:39:19.000"},
        {"day carried", MakeTime(2017, 1, 32, 0, 0, 0), "2017-02-01T00:00:00.000"},
        {"seconds carried", MakeTime(2017, 12, 31, 23, 59, 60), "2018-01-01T00:00:00.000"},
    };
    for (const TimeCase& c : cases) {
        Variant time(c.input);
        EXPECT_EQ(VTA::TypeOf(time), V_TIMESTAMP) << c.name;
        EXPECT_EQ(static_cast<std::string>(time), c.stored) << c.name;
    }
    // MakeTime leaves the weekday and day of year at zero, so these values must come from the
    // constructor. Thursday is 4, and 4 May is day 31 + 28 + 31 + 30 + 3 = 123, counted from zero.
    struct tm stored = VTA::TimeOf(Variant(MakeTime(2017, 5, 4, 20, 39, 19)));
    EXPECT_EQ(stored.tm_wday, 4);
    EXPECT_EQ(stored.tm_yday, 123);
}

// Copy construction and assignment must both duplicate nested maps, texts and times. If any of
// them were shared, a change through copy or assigned would show up in the original's dump.
TEST(VariantTest, CopiesAreDeep) {
    Variant original;
    original["text"] = "a";
    original["inner"]["n"] = uint32_t{1};
    original["time"] = Variant(MakeTime(2017, 5, 4, 20, 39, 19));
    Variant copy(original);
    Variant assigned;
    assigned = original;
    const std::string before = original.Dump("", 0);
    copy["text"] = "changed";
    copy["inner"]["n"] = uint32_t{2};
    assigned["inner"].Reset();
    EXPECT_EQ(original.Dump("", 0), before);
    // Confirms that the edits took effect, since otherwise the unchanged original would prove
    // nothing.
    EXPECT_NE(copy.Dump("", 0), before);
}

TEST(VariantTest, AssignmentFromItsOwnChildOrItself) {
    Variant map;
    map["inner"]["leaf"] = "kept";
    // The source lives inside the map being overwritten, so it has to be copied or detached before
    // the old contents are released. The next assignment repeats this with a text child.
    map = map["inner"];
    EXPECT_EQ(map.Dump("", 0),
              "<MAP name=\"\" isArray=\"false\">\n    <STR name=\"leaf\">kept</STR>\n</MAP>");
    map = map["leaf"];
    EXPECT_EQ(static_cast<std::string>(map), "kept");
    // Here source and target are one object; releasing the target first would lose the text.
    Variant& self = map;
    map = self;
    EXPECT_EQ(static_cast<std::string>(map), "kept");
}

// The dump shows only that the type and value changed. Whether the old tree was released is
// something a leak checker can tell, not this assertion.
TEST(VariantTest, AssigningOverAMapFreesIt) {
    Variant map;
    map["a"]["b"] = "deep";
    map = "flat";
    EXPECT_EQ(map.Dump("", 0), "<STR name=\"\">flat</STR>");
}

// A misuse is a lambda without captures, which converts to the plain function pointer. stderrText
// is the complete output, not a fragment.
struct FatalCase {
    const char* name;
    void (*misuse)();
    const char* stderrText;
};

TEST(VariantDeathTest, MisuseLogsTheDumpAndAborts) {
    // Each line starts with the log level that StderrAppender prints, here 0. For an invalid type
    // the dump is built before the outer message is logged, so "Invalid type" comes first and the
    // dump after "Cast failed:" is empty.
    const FatalCase cases[] = {
        {"bool of a text", [] { (void)static_cast<bool>(VTA::Text(V_STR, "x")); },
         "0 Cast to bool failed: <STR name=\"\">x</STR>\n"},
        {"int32 of a text", [] { (void)static_cast<int32_t>(VTA::Text(V_STR, "x")); },
         "0 Cast failed: <STR name=\"\">x</STR>\n"},
        {"uint64 of a time", [] { (void)static_cast<uint64_t>(Variant(MakeTime(2017, 5, 4, 20, 39, 19))); },
         "0 Cast failed: <TIMESTAMP name=\"\">2017-05-04T20:39:19.000</TIMESTAMP>\n"},
        {"double of a map", [] { (void)static_cast<double>(VTA::Map(V_MAP, "", false)); },
         "0 Cast failed: <MAP name=\"\" isArray=\"false\">\n</MAP>\n"},
        {"int64 of the invalid type", [] { (void)static_cast<int64_t>(VTA::Invalid(0)); },
         "0 Invalid type: 0\n0 Cast failed: \n"},
        {"bool of V_NUMERIC", [] { (void)static_cast<bool>(VTA::Invalid(V_NUMERIC)); },
         "0 Invalid type: 13\n0 Cast to bool failed: \n"},
        {"subscript of a number", [] { (void)VTA::Make(V_UINT32, uint32_t{5})["k"]; },
         "0 Subscript operator applied on a incorrect Variant type: <UINT32 name=\"\">5</UINT32>\n"},
        {"case-sensitive GetValue of a bool", [] { (void)VTA::Make(V_BOOL, true).GetValue("k", true); },
         "0 Subscript operator applied on a incorrect Variant type: <BOOL name=\"\">true</BOOL>\n"},
        {"case-insensitive GetValue of null", [] { (void)Variant().GetValue("k", false); },
         "0 This is not a map-like variant: <NULL name=\"\"></NULL>\n"},
        {"HasKey of null", [] { (void)Variant().HasKey("k", true); },
         "0 HasKey failed: <NULL name=\"\"></NULL>\n"},
    };
    for (const FatalCase& c : cases) {
        // The statement runs in a child process, so the logger set up there does not affect later
        // tests. A bare string would be taken as a regular expression to search for; the Matcher
        // demands equality, which also rules out extra lines.
        EXPECT_EXIT(
            {
                LogToStderr();
                c.misuse();
            },
            testing::KilledBySignal(SIGABRT), testing::Matcher<const std::string&>(std::string(c.stderrText)))
            << c.name;
    }
}

// The logger is destroyed before the child starts, and the statement does not install an appender.
// The Matcher is needed because an empty pattern would accept any output, whereas this one accepts
// none. The abort must not depend on a log line being delivered.
TEST(VariantDeathTest, MisuseWithLoggingOffPrintsNothingAndStillAborts) {
    Logger::Destroy(true);
    EXPECT_EXIT((void)static_cast<int32_t>(VTA::Text(V_STR, "x")), testing::KilledBySignal(SIGABRT),
                testing::Matcher<const std::string&>(std::string()));
}

}  // namespace
