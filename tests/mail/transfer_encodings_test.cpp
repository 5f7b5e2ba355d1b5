// The transfer encodings of a part's content and the parameters of its Content-Type, as the
// RFCs have them and as mail programs read what breaks them.
#include "mail/content_parameters.hpp"
#include "mail/transfer_encodings.hpp"

#include <gtest/gtest.h>

#include <string>

namespace formrow::mail {
namespace {

struct Case {
    std::string_view what;
    std::string_view encoded;
    std::string_view decoded;
};

TEST(TransferEncodings, NamesAreReadWithoutTheirCase) {
    EXPECT_EQ(transfer_encoding_of("base64"), TransferEncoding::base64);
    EXPECT_EQ(transfer_encoding_of(" Quoted-Printable "), TransferEncoding::quoted_printable);
    EXPECT_EQ(transfer_encoding_of("x-uuencode"), TransferEncoding::uuencode);
    EXPECT_EQ(transfer_encoding_of("8bit"), TransferEncoding::identity);
    EXPECT_EQ(transfer_encoding_of("base64x"), TransferEncoding::identity);
    EXPECT_EQ(transfer_encoding_of(""), TransferEncoding::identity);
}

TEST(TransferEncodings, QuotedPrintableFollowsRfc2045Section6_7) {
    const Case cases[] = {
        {"a byte", "J=C3=BCrgen", "J\xC3\xBCrgen"},
        {"digits in lower case", "J=c3=bcrgen", "J\xC3\xBCrgen"},
        {"line ends kept as they came", "a\r\nb\nc", "a\r\nb\nc"},
        {"a soft line break, CR LF", "Bi=\r\ntte", "Bitte"},
        {"a soft line break, LF", "Bi=\ntte", "Bitte"},
        {"blanks at a line's end, added on the way", "Wei=C3=9F  \r\nx\t\r\n",
         "Wei\xC3\x9F\r\nx\r\n"},
        {"blanks after the = of a soft line break", "B=  \r\nitte", "Bitte"},
        {"a TAB after the = of a soft line break", "B=\t\nitte", "Bitte"},
        {"blanks at the end of the text", "end  ", "end"},
        {"an encoded blank at a line's end stays", "a=20\r\n", "a \r\n"},
        {"= at the end of the text", "a=", "a"},
        {"= before no hexadecimal digits stays", "a=XYb", "a=XYb"},
        {"= before one digit at the end", "a=4", "a=4"},
        {"= before one digit and a line end", "a=4\r\nb", "a=4\r\nb"},
        {"two = before digits", "==41", "=A"},
        {"blanks inside a line stay", "a  b", "a  b"},
        {"a CR alone is a byte of the line", "a\rb", "a\rb"},
        {"an empty text", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quoted_printable_decoded(c.encoded, 1000), c.decoded) << c.what;
    }
    EXPECT_EQ(quoted_printable_decoded("=41=42=43=44", 2), "AB") << "cut at the limit";
}

TEST(TransferEncodings, Base64PassesOverWhatIsNoDigitAndEndsAtPadding) {
    const Case cases[] = {
        {"groups of four", "SsO8cmdlbg==", "J\xC3\xBCrgen"},
        {"lines and blanks between the digits", "SsO8\r\ncmdl\n bg==", "J\xC3\xBCrgen"},
        {"one padding byte", "QUI=", "AB"},
        {"no padding, whole groups", "QUJD", "ABC"},
        {"a short group without padding is dropped", "QUJDRA", "ABC"},
        {"padding ends the data", "QQ==QUJD", "A"},
        {"bytes that are no digits", "QU*JD", "ABC"},
        {"one digit before the padding gives nothing", "QUJDR=", "ABC"},
        {"nothing", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(base64_decoded(c.encoded), c.decoded) << c.what;
    }
    EXPECT_EQ(base64_decoded("QUJDREVG", 4), "ABCD") << "cut at the limit";
}

TEST(TransferEncodings, UuencodeReadsTheLinesAfterItsBeginLine) {
    const Case cases[] = {
        {"one line", "begin 644 a.txt\n#86)C\n`\nend\n", "abc"},
        {"text before the begin line is no data", "Hallo\nbegin 644 a.txt\n#86)C\n`\nend\n", "abc"},
        {"a line length shorter than its groups", "begin 644 a\n\"86)C\n`\n", "ab"},
        {"two lines", "begin 644 a\n#86)C\n#9&5F\n`\n", "abcdef"},
        {"no begin line", "#86)C\n", ""},
        {"a begin line without its end", "begin 644 a", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(uudecoded(c.encoded, 1000), c.decoded) << c.what;
    }
}

TEST(ContentParameters, AreReadAsMailProgramsReadThem) {
    struct ParameterCase {
        std::string_view what;
        std::string_view content_type;
        std::string_view name;
        std::string_view value;
    };
    const ParameterCase cases[] = {
        {"a token", "text/plain; charset=utf-8", "charset", "utf-8"},
        {"the name's case", "text/plain; CharSet=UTF-8", "charset", "UTF-8"},
        {"a quoted string", "text/plain; charset=\"iso-8859-1\"", "charset", "iso-8859-1"},
        {"an escaped quote", "multipart/mixed; boundary=\"a\\\"b\"", "boundary", "a\"b"},
        {"a quote never closed", "multipart/mixed; boundary=\"abc", "boundary", "\"abc"},
        {"blanks around the = and the value", "text/plain; charset = utf-8 ;x=1", "charset",
         "utf-8"},
        {"a comment before the value", "text/plain; charset=(the text) utf-8", "charset", "utf-8"},
        {"the second of several", "text/plain; charset=utf-8; format=flowed", "format", "flowed"},
        {"the first of two of one name", "text/plain; charset=a; charset=b", "charset", "a"},
        {"none", "text/plain", "charset", ""},
        {"not among them", "text/plain; format=flowed", "charset", ""},
        {"a token with blanks inside, up to the ;", "multipart/mixed; boundary=a b c ;x=y",
         "boundary", "a b c"},
        {"a parameter that does not read ends the list", "text/plain; format; charset=utf-8",
         "charset", ""},
        {"a quoted value with more after it ends the list",
         "text/plain; charset=\"utf-8\" format=flowed", "format", ""},
        {"RFC 2231, a charset", "text/plain; name*=iso-8859-1'de'J%FCrgen", "name",
         "J\xC3\xBCrgen"},
        {"RFC 2231, sections in their order", "text/plain; b*1=\"def\"; b*0=\"abc\"", "b",
         "abcdef"},
        {"RFC 2231, encoded sections", "text/plain; name*0*=utf-8''J%C3; name*1*=%BCrgen", "name",
         "J\xC3\xBCrgen"},
        {"RFC 2231, sections before a whole one of that name", "text/plain; b*0=x; b=whole; b*1=y",
         "b", "xy"},
        {"RFC 2231, a whole one before sections of that name", "text/plain; b=whole; b*0=x; b*1=y",
         "b", "whole"},
        {"an encoded word in a value", "text/plain; name=\"=?utf-8?Q?J=C3=BCrgen?=\"", "name",
         "J\xC3\xBCrgen"},
        {"a value that is no UTF-8 is Windows-1252", "text/plain; name=\"J\xFCrgen\x80\"", "name",
         "J\xC3\xBCrgen\xE2\x82\xAC"},
    };
    for (const ParameterCase& c : cases) {
        EXPECT_EQ(parameter_of(c.content_type, c.name), c.value) << c.what;
    }
}

} // namespace
} // namespace formrow::mail
