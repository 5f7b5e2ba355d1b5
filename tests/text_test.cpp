#include "fields/text.hpp"

#include <gtest/gtest.h>

namespace formrow::text {
namespace {

TEST(Substr, ClipsAndTreatsStartZeroAsOne) {
    struct Case {
        std::string_view text;
        int start;
        int count;
        std::string_view expected;
    };
    const Case cases[] = {
        {"abcdef", 0, 3, "abc"},    // start 0 is start 1, count not reduced
        {"abcdef", 0, 1, "a"},      //
        {"abcdef", 1, 3, "abc"},    //
        {"abcdef", 7, 1, ""},       // one past the last byte
        {"abcdef", 99, 1, ""},      //
        {"abcdef", 6, 5, "f"},      // the last byte alone
        {"abcdef", 2, 50, "bcdef"}, // more than remains
        {"abcdef", 3, 0, ""},       //
        {"abcdef", 3, -2, ""},      //
        {"", 0, 1, ""},             //
        {"", 1, 5, ""},             //
    };
    for (const Case& c : cases) {
        EXPECT_EQ(substr(c.text, c.start, c.count), c.expected)
            << "substr(\"" << c.text << "\", " << c.start << ", " << c.count << ")";
    }
}

TEST(Asc, IsUnsignedAndZeroForEmpty) {
    EXPECT_EQ(asc(""), 0);
    EXPECT_EQ(asc("\xE4rger"), 228);
    EXPECT_EQ(asc("\r\n"), 13);
    EXPECT_EQ(asc(std::string_view("\0x", 2)), 0);
    EXPECT_EQ(len(""), 0);
    EXPECT_EQ(len(std::string_view("a\0b", 3)), 3);
}

TEST(At, FindsTheFirstOccurrence) {
    struct Case {
        std::string_view label;
        std::string_view text;
        int expected;
    };
    const Case cases[] = {
        {"", "abc", 0},           // an empty label is never found
        {"abcd", "abc", 0},       // longer than the text
        {"b", "abcb", 2},         // first of two
        {"abc", "abc", 1},        // the whole text
        {"a", "", 0},             //
        {"Name", "name Name", 6}, // case-sensitive
        {"c", "abc", 3},          // at the very end
    };
    for (const Case& c : cases) {
        EXPECT_EQ(at(c.label, c.text), c.expected) << c.label << " in " << c.text;
    }
}

TEST(Str, RightAlignsInFiveBytesOrGivesAsterisks) {
    struct Case {
        int number;
        std::string_view expected;
    };
    const Case cases[] = {
        {0, "    0"},   {7, "    7"},     {12345, "12345"},  {123456, "*****"},
        {-12, "  -12"}, {-1234, "-1234"}, {-12345, "*****"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(str(c.number, 5), c.expected) << c.number;
    }
}

TEST(LabelTest, PassesOnlyWhenThePieceBeginsWithTheWholeLabel) {
    struct Case {
        std::string_view piece;
        std::string_view label;
        bool expected;
    };
    const Case cases[] = {
        {"E-Mail : ", "E-Mail : ", true},
        {"e-Mail : ", "E-Mail : ", false}, // case-sensitive
        {"E-Mai", "E-Mail : ", false},     // cut off by the end of the text
        {"Aantal Pers. : 2\r\nPostcode : ", "Aantal Pers. : ", true},
        {"", "\r", false},
        {"\r", "\r", true},
        {"x", "\r", false},
        {"anything", "", true},
        {"", "", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(begins_with_label(c.piece, c.label), c.expected)
            << "piece \"" << c.piece << "\" label \"" << c.label << "\"";
    }
    // Not symmetric: the longer text as label fails against the shorter piece.
    EXPECT_FALSE(begins_with_label("Aantal", "Aantal Pers. : "));
}

TEST(Contains, IsCaseSensitiveAndNeverFindsTheEmptyMarker) {
    EXPECT_FALSE(contains("Interessiert |", "Ja. Nicht interessiert | nein"));
    EXPECT_TRUE(contains("1.Mo", "1.Mo"));
    EXPECT_FALSE(contains("1.Mo", ""));
    EXPECT_FALSE(contains("", "abc"));
    EXPECT_TRUE(contains("nachtung", "\xDC"
                                     "bernachtung"));
}

TEST(Concat, JoinsBytesUnchanged) {
    EXPECT_EQ(concat("", "ab"), "ab");
    EXPECT_EQ(concat("ab", ""), "ab");
    EXPECT_EQ(concat("a\r", "\nb"), "a\r\nb");
}

} // namespace
} // namespace formrow::text
