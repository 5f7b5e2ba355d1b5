// The charsets of form mails into the table's Windows-1252.
#include "mail/charsets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <set>

namespace formrow::mail {
namespace {

TEST(Charsets, LabelsAreReadAsTheEncodingStandardReadsThem) {
    struct Case {
        std::string_view label;
        std::optional<Charset> charset;
    };
    const Case cases[] = {
        {"UTF-8", Charset::utf8},
        {" utf8 ", Charset::utf8},
        {"ISO-8859-1", Charset::windows_1252},
        {"latin1", Charset::windows_1252},
        {"US-ASCII", Charset::windows_1252},
        {"windows-1252", Charset::windows_1252},
        {"cp1252", Charset::windows_1252},
        {"ISO-8859-15", Charset::iso_8859_15},
        {"l9", Charset::iso_8859_15},
        {"iso-8859-2", Charset::iso_8859_2},
        {"ISO-8859-8-I", Charset::iso_8859_8_i},
        {"tis-620", Charset::windows_874},
        {"x-mac-ukrainian", Charset::x_mac_cyrillic},
        {"koi8-ru", Charset::koi8_u},
        {"gb2312", Charset::gbk},
        {"ks_c_5601-1987", Charset::euc_kr},
        {"windows-31j", Charset::shift_jis},
        {"utf-16", Charset::utf16le},
        {"iso-2022-kr", Charset::replacement},
        {"\tShift_JIS\n", Charset::shift_jis},
        {"iso-8859-0", std::nullopt},
        {"utf-7", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(charset_of_label(c.label), c.charset) << c.label;
    }
}

// Every label of the standard reads its sample as the standard's mapping gives it (the
// samples come from Python's codecs, made at build time: tests/mail/charset_samples.py).
struct CharsetSample {
    Charset charset;
    std::string_view bytes;
    std::u32string_view text; // for a charset read exactly
    std::string_view table;   // else: the Windows-1252 text it must give
};
#include "charset_samples.inc"

TEST(Charsets, EveryLabelReadsItsCharsetAsTheStandardDoes) {
    std::set<Charset> covered;
    for (const CharsetLabel& label : charset_labels()) {
        const std::string_view name = label.name.view();
        const std::optional<Charset> charset = charset_of_label(name);
        ASSERT_EQ(charset, label.charset) << name;
        const auto sample =
            std::find_if(std::begin(charset_samples), std::end(charset_samples),
                         [&](const CharsetSample& s) { return s.charset == *charset; });
        ASSERT_NE(sample, std::end(charset_samples)) << name << ": no sample";
        const std::u32string text = decode(sample->bytes, *charset);
        if (sample->table.empty()) {
            EXPECT_EQ(text, sample->text) << name;
        } else {
            EXPECT_EQ(encode_windows_1252(text), sample->table) << name;
        }
        covered.insert(*charset);
    }
    EXPECT_EQ(covered.size(), std::size(charset_samples));
}

// Of every multi-byte charset, each character is one character: an invalid or unknown
// sequence is one "?", and the ASCII after it stays ASCII.
TEST(Charsets, BrokenMultiByteSequencesCostOneCharacter) {
    struct Case {
        Charset charset;
        std::string bytes;
        std::string table;
    };
    const Case cases[] = {
        {Charset::shift_jis, std::string("a\x82\x4F\x82 b\x82"), "a0? b?"},
        {Charset::euc_jp, std::string("a\xA3\xB0\xA3 b\x8F\xA1"), "a0? b??"},
        {Charset::gb18030, std::string("a\xA3\xB0\x81\x30 b\xFF\x80"), "a0?0 b?\x80"},
        {Charset::big5, std::string("a\xA2\xAF\xA2 b"), "a0? b"},
        {Charset::euc_kr, std::string("a\xA3\xB0\xA3 b"), "a0? b"},
        {Charset::iso_2022_jp,
         std::string("a\x1B$B#0\n\x1B(B"
                     "b\x80"),
         "a0\nb?"},
        {Charset::utf16le,
         std::string("a\0\x00\xD8"
                     "b\0"
                     "c",
                     7),
         "a?b?"},
        {Charset::utf16be, std::string("\0a\xD8\x00\xDC\x00\xDC", 7), "a??"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(encode_windows_1252(decode(c.bytes, c.charset)), c.table)
            << static_cast<int>(c.charset) << ": " << c.bytes;
    }
}

TEST(Charsets, BytesReadAsTheirCharsetAndWrittenAsWindows1252) {
    struct Case {
        std::string_view what;
        std::string bytes;
        Charset charset;
        std::string table; // the Windows-1252 bytes
    };
    const Case cases[] = {
        {"UTF-8 umlauts", "J\xC3\xBCrgen Wei\xC3\x9F", Charset::utf8, "J\xFCrgen Wei\xDF"},
        {"UTF-8 quotes and dash",
         "\xE2\x80\x9E"
         "a\xE2\x80\x9C \xE2\x80\x93 \xE2\x82\xAC",
         Charset::utf8,
         "\x84"
         "a\x93 \x96 \x80"},
        {"labelled ISO-8859-1, 0x80-0x9F kept",
         "\x84"
         "a\x93\x96\x80",
         Charset::windows_1252,
         "\x84"
         "a\x93\x96\x80"},
        {"the five undefined bytes read as themselves", "\x81\x8D\x8F\x90\x9D",
         Charset::windows_1252, "\x81\x8D\x8F\x90\x9D"},
        {"ISO-8859-15 euro and caron letters", "\xA4\xA6\xA8\xB4\xB8\xBC\xBD\xBE",
         Charset::iso_8859_15, "\x80\x8A\x9A\x8E\x9E\x8C\x9C\x9F"},
        {"letters Windows-1252 lacks", "\xC5\x9F \xC4\xB1 \xC5\x82 \xC5\x81 \xC5\x91",
         Charset::utf8, "s i l L o"},
        {"ligature and full-width letter", "\xEF\xAC\x81 \xEF\xBC\xA1", Charset::utf8, "fi A"},
        {"no Latin letter", "\xCE\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80", Charset::utf8, "? ? ?"},
        {"decomposed letters", "e\xCC\x81 s\xCC\xA7 q\xCC\x81", Charset::utf8, "\xE9 s q"},
        {"invalid UTF-8 bytes read as Windows-1252", "M\xFCnster \xC3\xBC \xE2\x82", Charset::utf8,
         "M\xFCnster \xFC \xE2\x82"},
        {"surrogate and overlong forms are invalid", "\xED\xA0\x80\xC0\xAF", Charset::utf8,
         "\xED\xA0\x80\xC0\xAF"},
    };
    for (const Case& c : cases) {
        const std::string table = encode_windows_1252(decode(c.bytes, c.charset));
        EXPECT_EQ(table, c.table) << c.what;
        EXPECT_LE(table.size(), utf8_of(decode(c.bytes, c.charset)).size()) << c.what;
    }
}

TEST(Charsets, UndeclaredTextIsUtf8OnlyWhereItIsValid) {
    EXPECT_EQ(charset_of_undeclared("M\xC3\xBCnster"), Charset::utf8);
    EXPECT_EQ(charset_of_undeclared("plain"), Charset::utf8);
    EXPECT_EQ(charset_of_undeclared("M\xFCnster"), Charset::windows_1252);
    EXPECT_EQ(charset_of_undeclared("\xC3"), Charset::windows_1252);
}

// UTF-8 as RFC 3629 has it: what decodes to a surrogate, beyond U+10FFFF or in more bytes than
// needed is no UTF-8, and neither is a sequence cut short.
TEST(Charsets, Utf8SequencesAreThoseOfRfc3629) {
    struct Case {
        std::string_view bytes;
        std::size_t length; // 0: no valid sequence starts there
        char32_t code_point;
    };
    const Case cases[] = {
        {"A", 1, U'A'},
        {std::string_view("\0", 1), 1, 0},
        {"\xC3\xBC", 2, U'\u00FC'},
        {"\xE2\x82\xAC", 3, U'\u20AC'},
        {"\xF0\x9F\x98\x80", 4, U'\U0001F600'},
        {"\xF4\x8F\xBF\xBF", 4, U'\U0010FFFF'},
        {"\xEF\xBF\xBE", 3, 0xFFFE}, // a noncharacter is still a character
        {"\xC0\xAF", 0, 0},          // overlong "/"
        {"\xC1\xBF", 0, 0},          // overlong
        {"\xE0\x9F\xBF", 0, 0},      // overlong in three bytes
        {"\xF0\x8F\xBF\xBF", 0, 0},  // overlong in four bytes
        {"\xED\xA0\x80", 0, 0},      // a surrogate
        {"\xF4\x90\x80\x80", 0, 0},  // beyond U+10FFFF
        {"\xF5\x80\x80\x80", 0, 0},  // no lead byte
        {"\x80", 0, 0},              // a continuation byte alone
        {"\xC3", 0, 0},              // cut short
        {"\xE2\x82", 0, 0},          // cut short
        {"\xE2\x28\xA1", 0, 0},      // a second byte that is no continuation
        {"\xE2\x82\x28", 0, 0},      // a third byte that is no continuation
    };
    for (const Case& c : cases) {
        char32_t code_point = 0;
        EXPECT_EQ(utf8_sequence(c.bytes, code_point), c.length) << testing::PrintToString(c.bytes);
        if (c.length > 0) {
            EXPECT_EQ(code_point, c.code_point) << testing::PrintToString(c.bytes);
            std::string written;
            append_utf8(written, c.code_point);
            EXPECT_EQ(written, c.bytes) << "written back";
        }
    }
}

} // namespace
} // namespace formrow::mail
