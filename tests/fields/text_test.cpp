/*
 * Pins byte-string helpers that count positions from 1 and treat text as raw bytes. find_first
 * returns 0 for a phrase it does not find, while bytes_from reads a start of 0 as 1, so a result
 * of 0 must be checked before it is used as a start.
 */
#include "fields/text.hpp"

#include <gtest/gtest.h>

namespace formrow::text {
namespace {

// Out-of-range arguments shorten the result instead of failing: start 2 with count 50 gives the
// five bytes that remain, and a negative count gives none.
TEST(BytesFrom, ClipsAndTreatsStartZeroAsOne) {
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
        EXPECT_EQ(bytes_from(c.text, c.start, c.count), c.expected)
            << "bytes_from(\"" << c.text << "\", " << c.start << ", " << c.count << ")";
    }
}

TEST(ByteCount, CountsEveryByte) {
    EXPECT_EQ(byte_count(""), 0);
    // The explicit length is needed, since a view made from the bare literal would end at the zero
    // byte.
    EXPECT_EQ(byte_count(std::string_view("a\0b", 3)), 3);
}

TEST(FindFirst, FindsTheFirstOccurrence) {
    struct Case {
        std::string_view text;
        std::string_view phrase;
        int expected;
    };
    const Case cases[] = {
        {"abc", "", 0},           // an empty phrase is never found
        {"abc", "abcd", 0},       // longer than the text
        {"abcb", "b", 2},         // first of two
        {"abc", "abc", 1},        // the whole text
        {"", "a", 0},             //
        {"name Name", "Name", 6}, // case-sensitive
        {"abc", "c", 3},          // at the very end
        {"Ja. Nicht interessiert | nein", "Interessiert |", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(find_first(c.text, c.phrase), c.expected) << c.phrase << " in " << c.text;
    }
}

// The minus sign takes one of the five places, so -1234 just fits and -12345 becomes asterisks.
TEST(RightAligned, FillsFiveBytesOrGivesAsterisks) {
    struct Case {
        int number;
        std::string_view expected;
    };
    const Case cases[] = {
        {0, "    0"},   {7, "    7"},     {12345, "12345"},  {123456, "*****"},
        {-12, "  -12"}, {-1234, "-1234"}, {-12345, "*****"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(right_aligned(c.number, 5), c.expected) << c.number;
    }
}

TEST(Joined, KeepsBytesUnchanged) {
    EXPECT_EQ(joined("", "ab"), "ab");
    EXPECT_EQ(joined("ab", ""), "ab");
    // A CR and an LF that meet at the seam stay one line end.
    EXPECT_EQ(joined("a\r", "\nb"), "a\r\nb");
}

} // namespace
} // namespace formrow::text
