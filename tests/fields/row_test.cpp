/*
 * Pins the bytes of the table's header and of the row that data_row makes from a mail's text.
 * Values taken from the mail go through the guarding and quoting that append_guarded_field is
 * tested for, while markers stay bare. testing::row_fault works the other way: it reads a finished
 * row back and returns an empty string when it finds nothing wrong.
 */
#include "fields/row.hpp"
#include "row_check.hpp"
#include "scratch.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace formrow::fields {
namespace {

constexpr std::string_view expected_header =
    "Mail;Name;Alter;Anzahl;FG;SuMf;BiMf;Abhol;Nacht;PLZ;Ort;Tel;Eink;Erfa;Text;1mo;1di;1mi;"
    "1do;1fr;1sa;1so;2mo;2di;2mi;2do;2fr;2sa;2so;3mo;3di;3mi;3do;3fr;3sa;3so\r\n";

TEST(HeaderRow, IsThe160BytesWithoutTrailingSeparator) {
    EXPECT_EQ(header_row(), expected_header);
    EXPECT_EQ(header_row().size(), 160U);
}

// All 36 columns are written even without any form text. Mail, Name, Alter, Anzahl and Ort stay
// empty, marker columns hold "-", PLZ and Tel keep their leading "| " and "T ", and Text shows two
// numbers padded with spaces.
TEST(DataRow, OfTheEmptyMail) {
    EXPECT_EQ(data_row(""), ";;;;-;-;-;-;-;| ;;T ;-;-;nEnde     0 nStart    7 ;"
                            "-;-;-;-;-;-;-;-;-;-;-;-;-;-;-;-;-;-;-;-;-;\r\n");
}

TEST(DataRow, OfTheSampleMail) {
    const std::string mail = testing::sample_mail();
    EXPECT_EQ(data_row(mail), testing::test_data("sample-row.csv"));
}

TEST(DataRow, HasThirtySixSeparators) {
    // Only the line end is compared here, because counting semicolons would also count those
    // inside a quoted Text value.
    for (const std::string_view mail : {std::string_view(""), std::string_view("Text : ;;;")}) {
        const std::string row = data_row(mail);
        // On a shorter row, size() - 3 would wrap around and substr would throw.
        ASSERT_GE(row.size(), 3U);
        EXPECT_EQ(row.substr(row.size() - 3), ";\r\n");
    }
    // A row has one separator more than the header because it also ends its last value with one.
    EXPECT_EQ(std::count(expected_header.begin(), expected_header.end(), ';'), 35);
    const std::string row = data_row("");
    EXPECT_EQ(std::count(row.begin(), row.end(), ';'), 36);
}

// Two independent steps: an apostrophe goes in front, before any leading spaces, when the first
// other byte could start a formula; then quotes go around a value holding a semicolon, quote, CR
// or LF, with inner quotes doubled. Thus =a;b becomes "'=a;b".
TEST(GuardedField, KeepsFormulasAndSeparatorsOutOfTheSpreadsheet) {
    struct Case {
        std::string_view value;
        std::string_view expected;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"", ""},
        {"=1+2", "'=1+2"},
        {"+49 251", "'+49 251"},
        {"-5", "'-5"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"\tx", "'\tx"},
        {"\nx", "\"'\nx\""},
        {"\rx", "\"'\rx\""},
        {"a;b", "\"a;b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"a\nb", "\"a\nb\""},
        {"=a;b", "\"'=a;b\""},
        {"a=b", "a=b"}, // only the first byte counts
        {"| 12345", "| 12345"},
        {"'x", "'x"},
        {" =1+1", "' =1+1"}, // spaces before a formula start are looked past
        {"   @x", "'   @x"},
        {"  -5", "'  -5"},
        {" \tx", "' \tx"},
        {"  \nx", "\"'  \nx\""},
        {" =a;b", "\"' =a;b\""},
        {"   ", "   "},
        {" x=1", " x=1"},
        {"\xA0=1", "\xA0=1"}, // only the space, byte 32, is looked past
    };
    for (const Case& c : cases) {
        // Text already in the field must survive and must not influence how the new value is
        // judged.
        std::string field = "before;";
        append_guarded_field(field, c.value);
        EXPECT_EQ(field, "before;" + std::string(c.expected)) << c.value;
    }
}

TEST(DataRow, GuardsMailTextButNeverMarkers) {
    const std::string row =
        data_row("Name : =HYPERLINK(\"x\")\r\nSuche/biete" + std::string(40, '.'));
    // rfind at position 0 tests the row's beginning. The "-" behind X has no apostrophe, although
    // a mail value starting with that byte would get one.
    EXPECT_EQ(row.rfind(";\"'=HYPERLINK(\"\"x\"\")\";;;X;-;", 0), 0U) << row;
}

TEST(RowCheck, RejectsRowsThatDoNotReadBackAsThirtySixValues) {
    EXPECT_EQ(testing::row_fault(data_row("")), "");
    const std::string sound = data_row("Text : a;\"b\"\r\nDatenschutz |");
    EXPECT_EQ(testing::row_fault(sound), "");
    // Each entry damages a sound row in one way. The last drops four bytes, the final marker with
    // its semicolon and CRLF, and puts Q in the marker's place.
    const std::string broken[] = {
        "",
        ";\r\n",
        sound.substr(0, sound.size() - 2),            // no final line end
        "a\nb" + sound,                               // a bare LF outside quotes
        "\"open;" + sound,                            // a quote that never closes
        "=1" + sound,                                 // Mail starts like a formula
        "  =1" + sound,                               // ... behind spaces
        sound.substr(0, sound.size() - 4) + "Q;\r\n", // a marker that is no marker
    };
    for (const std::string& row : broken) {
        EXPECT_NE(testing::row_fault(row), "") << row;
    }
}

} // namespace
} // namespace formrow::fields
