#include "fields/columns.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace formrow::fields {
namespace {

std::string value_of(std::string_view column_name, std::string_view mail) {
    const auto column = std::find_if(columns.begin(), columns.end(),
                                     [&](const Column& c) { return c.name == column_name; });
    if (column == columns.end()) {
        ADD_FAILURE() << "no column " << column_name;
        return {};
    }
    return produce(*column, ScannedMail(mail));
}

std::string repeated(char byte, int count) {
    return std::string(static_cast<std::size_t>(count), byte);
}

// Enough text after a label that no search end cuts it off.
const std::string tail = "\r\n" + repeated('.', 40) + "\r\n";

struct FieldCase {
    std::string_view what;
    std::string_view column;
    std::string mail;
    std::string expected;
};

TEST(LabelledFields, TakeTheAnswerUpToItsCr) {
    const FieldCase cases[] = {
        {"answer", "Name", "Name : Jutta" + tail, "Jutta"},
        {"empty answer", "Name", "Name : " + tail, ""},
        {"first occurrence only", "Name", "Name : A\r\nName : B" + tail, "A"},
        {"case-sensitive label", "Name", "name : A" + tail, ""},
        {"100-byte answer", "Name", "Name : " + repeated('n', 100) + tail, repeated('n', 100)},
        {"101-byte answer", "Name", "Name : " + repeated('n', 101) + tail, ""},
        {"LF-only line end", "Name", "Name : A\n" + repeated('.', 120) + "\r", ""},
        {"bare LF inside the window", "Name", "Name : A\nB" + tail.substr(0, 1), "A\nB"},
        {"mail address", "Mail", "E-Mail : a@b.c" + tail, "a@b.c"},
        {"mail label lower case", "Mail", "E-mail : a@b.c" + tail, ""},
        {"mail answer beyond 100 bytes", "Mail", "E-Mail : " + repeated('m', 300) + "\r",
         repeated('m', 300)},
        {"mail without a CR after it", "Mail", "E-Mail : a@b.c", ""},
        {"mail label at the very end", "Mail", "x\r\nE-Mail : ", ""},
        {"postcode", "PLZ", "Postcode : 12345" + tail, "| 12345"},
        {"no postcode label", "PLZ", tail, "| "},
        {"place", "Ort", "Place | Plaats : Ort" + tail, "Ort"},
        {"phone directly ended", "Tel", "Phone | Telefoon : \r\n" + tail, "T "},
        {"phone", "Tel", "Phone | Telefoon : 0251" + tail, "T 0251"},
        {"one-digit count", "Anzahl", "Aantal Pers. : 3" + tail, "3"},
        {"10-byte count", "Anzahl", "Aantal Pers. : " + repeated('9', 10) + tail,
         repeated('9', 10)},
        {"11-byte count", "Anzahl", "Aantal Pers. : " + repeated('9', 11) + tail, ""},
        {"age 30 bytes after the label", "Alter", "Leeftijd" + repeated(' ', 22) + "34" + tail,
         "34"},
        {"age CR right at +30", "Alter", "Leeftijd" + repeated(' ', 22) + tail, ""},
        {"age start beyond the text", "Alter", "Leeftijd : 3", ""},
    };
    for (const FieldCase& c : cases) {
        EXPECT_EQ(value_of(c.column, c.mail), c.expected) << c.what;
    }
}

TEST(LabelledFields, AnzahlStopsSearchingAtLenMinus29) {
    // "Aantal Pers. : 4" CR is 17 bytes; the label may start no later than 29 bytes before
    // the mail's end (at its length minus 29).
    const std::string answer = "Aantal Pers. : 4\r";
    EXPECT_EQ(value_of("Anzahl", answer + repeated('.', 13)), "4");      // length 30: end 1
    EXPECT_EQ(value_of("Anzahl", answer + repeated('.', 12)), "");       // length 29: end 0
    EXPECT_EQ(value_of("Anzahl", "x" + answer + repeated('.', 12)), ""); // at 2, end 1
    // The other labels may start up to the length minus their own: one byte after them is
    // enough.
    EXPECT_EQ(value_of("Name", "Name : A\r"), "A");
    EXPECT_EQ(value_of("PLZ", "Postcode : 1\r"), "| 1");
    EXPECT_EQ(value_of("Ort", "Place | Plaats : X\r"), "X");
    EXPECT_EQ(value_of("Tel", "Phone | Telefoon : 7\r"), "T 7");
}

TEST(LabelledFields, EmptyAndLfOnlyMailsGiveOnlyPrefixes) {
    const std::string lf_only =
        "E-Mail : a@b.c\nName : N\nLeeftijd                      3\nAantal Pers. : 2\n"
        "Postcode : 1\nPlace | Plaats : O\nPhone | Telefoon : 5\n" +
        repeated('.', 40) + "\n";
    for (const std::string& mail : {std::string(), lf_only}) {
        EXPECT_EQ(value_of("Mail", mail), "");
        EXPECT_EQ(value_of("Name", mail), "");
        EXPECT_EQ(value_of("Alter", mail), "");
        EXPECT_EQ(value_of("Anzahl", mail), "");
        EXPECT_EQ(value_of("PLZ", mail), "| ");
        EXPECT_EQ(value_of("Ort", mail), "");
        EXPECT_EQ(value_of("Tel", mail), "T ");
    }
}

TEST(Markers, MarkPresenceWithTheirOwnLetter) {
    const FieldCase cases[] = {
        {"FG", "FG", "Suche/biete", "X"},
        {"SuMf inside a word", "SuMf", "Suche Mitfahrt", "X"},
        {"BiMf", "BiMf", "biete MfG", "X"},
        {"Abhol", "Abhol", "Abholung", "X"},
        {"Nacht inside any word", "Nacht",
         "\xDC"
         "bernachtung",
         "X"},
        {"Nacht capitalised", "Nacht", "Nachtung", "-"},
        {"Erfa", "Erfa", "Habe Erfahrung", "J"},
        {"Erfa absent", "Erfa", "habe Erfahrung", "-"},
        {"Eink interested", "Eink", "Interessiert |", "J"},
        {"Eink not interested", "Eink", "Nicht interessiert |", "-"},
        {"Eink both", "Eink", "Interessiert | Nicht interessiert |", "-"},
        {"Eink neither", "Eink", "Interessiert", "-"},
        {"day after a digit", "1mo", "21.Mo", "J"},
        {"last day", "3so", "3.So", "J"},
        {"other week", "2so", "3.So", "-"},
    };
    for (const FieldCase& c : cases) {
        EXPECT_EQ(value_of(c.column, c.mail), c.expected) << c.what;
    }
}

TEST(Markers, OnlyFgForAMailWithSucheBiete) {
    for (const Column& column : columns) {
        if (std::holds_alternative<MarkerField>(column.producer)) {
            EXPECT_EQ(produce(column, ScannedMail("Suche/biete")), column.name == "FG" ? "X" : "-")
                << column.name;
            EXPECT_EQ(produce(column, ScannedMail("")), "-") << column.name;
        }
    }
}

TEST(Markers, DayColumnsFollowTheirPhrases) {
    const std::string_view days[] = {"Mo", "Di", "Mi", "Do", "Fr", "Sa", "So"};
    for (char week = '1'; week <= '3'; ++week) {
        for (const std::string_view day : days) {
            const std::string phrase = {week, '.', day[0], day[1]};
            const std::string column = {week, static_cast<char>(day[0] - 'A' + 'a'), day[1]};
            const std::string without_stop = {week, day[0], day[1]};
            EXPECT_EQ(value_of(column, "x" + phrase + "x"), "J") << phrase;
            EXPECT_EQ(value_of(column, without_stop), "-") << phrase;
        }
    }
}

TEST(FreeText, FlattensTheStretchBetweenItsMarkers) {
    const FieldCase cases[] = {
        {"word and line ends", "Text", "Text : Hallo\r\n\r\nDatenschutz |", "Hallo||||"},
        {"both markers absent", "Text", "nothing here", "nEnde     0 nStart    7 "},
        {"empty mail", "Text", "", "nEnde     0 nStart    7 "},
        {"end directly behind start", "Text", "Text : Datenschutz |", "nEnde     8 nStart    8 "},
        {"end before start", "Text", "Datenschutz | Text : x", "nEnde     1 nStart   22 "},
        {"semicolon kept", "Text", "Text : a;b\r\nDatenschutz |", "a;b||"},
        {"threshold 20", "Text",
         std::string("Text : ") + "\x01\x09\x14\x15\x1f \x7f\xff" + "Datenschutz |",
         "|||\x15\x1f \x7f\xff"},
    };
    for (const FieldCase& c : cases) {
        EXPECT_EQ(value_of(c.column, c.mail), c.expected) << c.what;
    }
}

TEST(FreeText, WithoutStartMarkerBeginsAtPositionSeven) {
    // "Datenschutz |" at position 40 and no "Text : ": the bytes from 7 to 39.
    std::string mail;
    for (int i = 1; i < 40; ++i) {
        mail += static_cast<char>('A' + i % 26);
    }
    mail += "Datenschutz |";
    EXPECT_EQ(value_of("Text", mail), mail.substr(6, 33));
}

} // namespace
} // namespace formrow::fields
