// The text rules by which a mail's words are told from the form's and a report from a
// registration, case by case; how whole mails fare is deliver_kinds_test.cpp's.
#include "fields/registration.hpp"

#include <gtest/gtest.h>

#include <string>

namespace formrow {
namespace {

// Accepted lines open, after optional blanks, with words for a new registration or submission; a
// closing colon is not required, as the line from Anmeldeformular shows. The rejected ones show
// what is not enough: a colon behind a person's sentence, the word registration further in, or
// Neue Anmeldung followed by a question mark.
TEST(Registration, AFormMailersLeadLineIsNoPersonsWords) {
    struct Case {
        std::string line;
        bool lead;
    };
    // Umlauts are single bytes here. The literal with \xDF is split before its e, because e is a
    // hex digit and would be read as part of the escape.
    const Case cases[] = {
        {"Neue Anmeldung ueber das Formular:", true},
        {"  Neue Anmeldung von Hanna Beispiel:  ", true},
        {"New submission from Anmeldeformular", true},
        {"Nieuwe inschrijving via het formulier:", true},
        {"bitte meine Telefonnummer \xE4ndern, hier nochmal alles:", false},
        {"Bitte eintragen, danke", false},
        {"Hallo Erika,", false},
        {"Ich habe mich angemeldet:", false},
        {"Please add my registration:", false},
        {"Graag inschrijven:", false},
        {"Gr\xFC\xDF"
         "e aus K\xF6ln",
         false},
        {"Neue Anmeldung?", false},
        {"Angekommen!", false},
        {std::string(101, 'x'), false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fields::is_form_lead_line(c.line), c.lead) << c.line;
    }
}

// Three things decide together: the text before the form, whether the headers make the mail a
// reply, and whether the subject is a forward's. An attribution line gives quoted even with both
// flags false. An Outlook header block gives quoted in a reply, but forwarded once the subject is
// a forward's or the mail answers none. A forward's own line outweighs the reply flag.
TEST(Registration, HowAFormIsShownInAMailsText) {
    using fields::FormShown;
    // Stays the same in every case, so a differing result comes from the text before it or from
    // the two flags.
    const std::string form = "E-Mail : a@example.org\r\nName : A\r\nAantal Pers. : 1\r\n"
                             "Postcode : 1\r\n";
    struct Case {
        std::string_view what;
        std::string before;
        bool reply_headed;
        bool forward_subject;
        FormShown shown;
    };
    const Case cases[] = {
        {"the form alone", "", false, false, FormShown::sent},
        {"after its lead line", "Neue Anmeldung:\r\n\r\n", true, false, FormShown::sent},
        {"after a person's words, in a mail that answers another: in the clear, its own",
         "Dear team, a new registration:\r\n\r\n", true, false, FormShown::sent},
        {"after a person's words, in a new mail", "bitte eintragen:\r\n\r\n", false, false,
         FormShown::sent},
        {"under Thunderbird's attribution line, however the headers look",
         "Danke!\r\n\r\nAm 15.12.2026 um 10:01 schrieb Jutta B\xF6hm <j@example.org>:\r\n", false,
         false, FormShown::quoted},
        {"under Gmail's, wrapped onto two lines",
         "Thanks!\r\n\r\nOn Tue, Dec 15, 2026 at 10:01 AM Form Mailer <\r\nform@example.org> "
         "wrote:\r\n",
         false, false, FormShown::quoted},
        {"under Outlook's header block in a reply",
         "Danke.\r\n\r\n-----Urspr\xFCngliche Nachricht-----\r\nVon: form@example.org\r\n"
         "Gesendet: Dienstag\r\n\r\n",
         true, false, FormShown::quoted},
        {"under Outlook's header block without the line above it, in a reply",
         "Danke.\r\n\r\nVon: form@example.org\r\nGesendet: Dienstag\r\n\r\n", true, false,
         FormShown::quoted},
        {"the same block in a forward",
         "Zur Info.\r\n\r\n-----Urspr\xFCngliche Nachricht-----\r\nVon: form@example.org\r\n"
         "Gesendet: Dienstag\r\n\r\n",
         true, true, FormShown::forwarded},
        {"... in a mail that answers none", "-----Original Message-----\r\nFrom: x\r\n\r\n", false,
         false, FormShown::forwarded},
        {"under a forward's own line, in a reply's thread",
         "-------- Weitergeleitete Nachricht --------\r\nBetreff: Anmeldung\r\n\r\n", true, false,
         FormShown::forwarded},
        {"a forward's subject alone", "siehe unten\r\n\r\n", false, true, FormShown::forwarded},
    };
    for (const Case& c : cases) {
        // The form goes last, so before.size() is the offset of its first byte: 0 for the form
        // alone, 19 behind "Neue Anmeldung:" and two line ends.
        const std::string text = c.before + form;
        EXPECT_EQ(
            fields::how_form_is_shown(text, c.before.size(), c.reply_headed, c.forward_subject),
            c.shown)
            << c.what;
    }
}

TEST(Registration, ADeliveryReportIsKnownBySenderSubjectOrCopyLine) {
    // The same sender in the shapes mailers give it: a bare address, one in angle brackets behind
    // a display name, one in lower case, and one followed by a name in parentheses.
    const std::string_view senders[] = {"MAILER-DAEMON@mx.example.org",
                                        "Mail Delivery System <MAILER-DAEMON@mx.example.org>",
                                        "Mail Delivery Subsystem <mailer-daemon@googlemail.com>",
                                        "postmaster@example.org (Mail System)"};
    for (const std::string_view sender : senders) {
        EXPECT_TRUE(fields::is_report_sender(sender)) << sender;
    }
    // Near misses: daemon without the mailer, postmaster as part of a display name whose address
    // is another's, and no sender at all.
    const std::string_view people[] = {"Hanna <hanna@example.org>", "daemon@example.org",
                                       "postmaster-team <team@example.org>", ""};
    for (const std::string_view sender : people) {
        EXPECT_FALSE(fields::is_report_sender(sender)) << sender;
    }
    EXPECT_TRUE(fields::is_report_subject(" Undelivered Mail Returned to Sender"));
    EXPECT_TRUE(fields::is_report_subject("Unzustellbar: Anmeldung"));
    EXPECT_TRUE(fields::is_report_subject("Delivery Status Notification (Failure)"));
    // The subject has to begin like a report's, blanks aside; words of failure behind a person's
    // own subject do not count.
    EXPECT_FALSE(fields::is_report_subject("Anmeldung: failure notice"));
    EXPECT_TRUE(
        fields::holds_returned_copy("x\r\n--- Below this line is a copy of the message.\r\n"));
    EXPECT_TRUE(fields::holds_returned_copy(
        "------ This is a copy of the message, including all the headers. ------\n"));
    // The phrase inside a sentence is not enough; both accepted lines set it off with leading
    // dashes.
    EXPECT_FALSE(fields::holds_returned_copy("Anbei eine copy of the message von gestern.\r\n"));
}

// A TAB between a label's colon and its answer becomes blanks, so that the answer stands where the
// form's own text would have it. Lines whose label is not recognised keep their TAB, as does
// anything behind the first TAB of a line.
TEST(Registration, AnHtmlFormsLabelCellsReadAsTheFormWritesThem) {
    struct Case {
        std::string_view what;
        std::string_view text;
        std::string_view read;
    };
    // Most labels get a single space, but a Leeftijd answer must begin 30 bytes after the start of
    // its label. "Leeftijd | Alter :" has 18 bytes and gets 12 spaces; the longer label with
    // (Jahre) has 29 and gets one.
    const Case cases[] = {
        {"a label and its answer", "Name :\tHanna\r\n", "Name : Hanna\r\n"},
        {"an empty answer", "E-Mail :\t\n", "E-Mail : \n"},
        {"indented", "  Place | Plaats :\tK\xF6ln\r\n", "  Place | Plaats : K\xF6ln\r\n"},
        {"Leeftijd's answer 30 bytes behind it", "Leeftijd | Alter :\t34\r\n",
         "Leeftijd | Alter :            34\r\n"},
        {"a Leeftijd cell as long as the distance", "Leeftijd | Alter (Jahre)    :\t34\n",
         "Leeftijd | Alter (Jahre)    : 34\n"},
        {"a cell that is no label of the form", "Suche/biete :\tja\r\n", "Suche/biete :\tja\r\n"},
        {"a label formrow does not find", "Name:\tHanna\r\n", "Name:\tHanna\r\n"},
        {"only the first TAB", "Name :\tHanna\tB\r\n", "Name : Hanna\tB\r\n"},
        {"a line without one, CR alone", "Text : x\rName :\tY", "Text : x\rName : Y"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fields::with_answers_beside_labels(c.text), c.read) << c.what;
    }
    // What it reads counts: with one blank other than a space after a colon, no registration.
    const std::string tabbed = "E-Mail :\ta\r\nName :\tA\r\nAantal Pers. :\t1\r\nPostcode :\t1\r\n";
    // The same text is asked three ways: with its TABs it is no registration, yet it is recognised
    // as a form that cannot be read, and once the TABs are replaced it is a registration.
    EXPECT_FALSE(fields::holds_registration(tabbed));
    EXPECT_TRUE(fields::holds_unreadable_form(tabbed));
    EXPECT_TRUE(fields::holds_registration(fields::with_answers_beside_labels(tabbed)));
}

} // namespace
} // namespace formrow
