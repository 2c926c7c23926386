/*
 * Checks printf-style formatting into a std::string and in-place replacement of every match, using
 * exact expected strings. The replacement cases share one table, whose edge rows cover empty
 * arguments and overlapping matches.
 */
#include "common/stringutils.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(FormatStringTest, HasNoLengthLimit) {
    const std::string longText(100000, 'x');
    // The result is 100005 characters long, so a fixed-size buffer inside the formatter would cut
    // it short.
    EXPECT_EQ(FormatString("<%s|%d>", longText.c_str(), -3), "<" + longText + "|-3>");
    EXPECT_EQ(FormatString("%s", ""), "");
}

TEST(FormatStringTest, FailureGivesTheEmptyString) {
    // A wide character the C locale cannot encode makes the formatter fail.
    EXPECT_EQ(FormatString("abc%ls", L"\x100"), "");
}

struct ReplaceCase {
    const char* name;
    std::string target;
    std::string search;
    std::string replacement;
    std::string result;
};

// Scanning resumes behind the inserted text: "aaa" with a -> aa gives six letters, not an endless
// loop. An empty search text changes nothing.
TEST(ReplaceAllTest, Cases) {
    const ReplaceCase cases[] = {
        {"every occurrence", "a-b-c", "-", "+", "a+b+c"},
        {"longer replacement", "a\nb\n", "\n", "\\n", "a\\nb\\n"},
        {"replacement holds the search text", "aaa", "a", "aa", "aaaaaa"},
        {"non-overlapping scan", "aaaa", "aa", "b", "bb"},
        {"removal", "abcabc", "b", "", "acac"},
        {"empty search", "abc", "", "x", "abc"},
        {"search equals replacement", "abc", "b", "b", "abc"},
        {"absent", "abc", "z", "y", "abc"},
        {"empty target", "", "a", "b", ""},
    };
    for (const ReplaceCase& c : cases) {
        // ReplaceAll edits its argument, and the table is const, so each case works on a copy.
        std::string target = c.target;
        ReplaceAll(target, c.search, c.replacement);
        EXPECT_EQ(target, c.result) << c.name;
    }
}

}  // namespace
