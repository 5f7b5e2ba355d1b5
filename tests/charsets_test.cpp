// The charsets of form mails into the table's Windows-1252, and the iconv that the MIME library
// is served by in their place.
#include "mail/charsets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iconv.h>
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
// samples come from Python's codecs, made at build time: tests/charset_samples.py).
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
        const std::optional<Charset> charset = charset_of_label(label.name);
        ASSERT_EQ(charset, label.charset) << label.name;
        const auto sample =
            std::find_if(std::begin(charset_samples), std::end(charset_samples),
                         [&](const CharsetSample& s) { return s.charset == *charset; });
        ASSERT_NE(sample, std::end(charset_samples)) << label.name << ": no sample";
        const std::u32string text = decode(sample->bytes, *charset);
        if (sample->table.empty()) {
            EXPECT_EQ(text, sample->text) << label.name;
        } else {
            EXPECT_EQ(encode_windows_1252(text), sample->table) << label.name;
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

// The MIME library relies on iconv's contract: the stops for an incomplete sequence, an invalid
// one and a full output buffer, and a refusal of charsets not known.
TEST(CompiledInIconv, ConvertsTheKnownCharsetsAsIconvDoes) {
    const auto convert = [](const char* to, const char* from, std::string in, std::size_t room) {
        const iconv_t cd = iconv_open(to, from);
        EXPECT_NE(cd, reinterpret_cast<iconv_t>(std::intptr_t{-1})) << from;
        std::string out(room, '\0');
        char* in_at = in.data();
        std::size_t in_left = in.size();
        char* out_at = out.data();
        std::size_t out_left = out.size();
        errno = 0;
        const std::size_t result = iconv(cd, &in_at, &in_left, &out_at, &out_left);
        const int error = result == static_cast<std::size_t>(-1) ? errno : 0;
        iconv_close(cd);
        return std::tuple{out.substr(0, out.size() - out_left), in_left, error};
    };
    EXPECT_EQ(convert("UTF-8", "ISO-8859-1", "J\xFCrgen \x80", 32),
              std::tuple(std::string("J\xC3\xBCrgen \xE2\x82\xAC"), std::size_t{0}, 0));
    EXPECT_EQ(convert("UTF-8", "iso-8859-15", "\xA4", 32),
              std::tuple(std::string("\xE2\x82\xAC"), std::size_t{0}, 0));
    EXPECT_EQ(convert("UTF-8", "UTF-8", "ab\xC3", 32),
              std::tuple(std::string("ab"), std::size_t{1}, EINVAL));
    EXPECT_EQ(convert("UTF-8", "UTF-8",
                      "ab\xFF"
                      "c",
                      32),
              std::tuple(std::string("ab"), std::size_t{2}, EILSEQ));
    EXPECT_EQ(convert("UTF-8", "latin1", "\xFC\xFC", 3),
              std::tuple(std::string("\xC3\xBC"), std::size_t{1}, E2BIG));
    EXPECT_EQ(convert("windows-1252", "UTF-8", "\xC5\x9F", 8),
              std::tuple(std::string(), std::size_t{2}, EILSEQ));
    errno = 0;
    EXPECT_EQ(iconv_open("UTF-8", "ISO-2022-JP"), reinterpret_cast<iconv_t>(std::intptr_t{-1}));
    EXPECT_EQ(errno, EINVAL);
}

} // namespace
} // namespace formrow::mail
