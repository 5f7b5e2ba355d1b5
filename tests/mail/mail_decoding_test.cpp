// Delivered mails as a mail program saves them: the corpus of tests/data/delivered, each mail
// beside the saved copy it must become (made by Python's codecs, not by this program).
#include "fields/mail_text.hpp"
#include "fields/row.hpp"
#include "mail/mail_decoding.hpp"
#include "main/run.hpp"
#include "scratch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

namespace formrow::mail {
namespace {

using testing::read_file;

std::string corpus_file(const std::string& name) {
    return read_file(std::filesystem::path(FORMROW_TEST_DATA_DIR) / "delivered" / name)
        .value_or("<missing " + name + ">");
}

std::string row_of(std::string_view mail) {
    return fields::data_row(fields::mail_text_of(mail));
}

TEST(MailDecoding, EveryDeliveredMailBecomesItsSavedCopy) {
    const std::vector<std::string> cases = {
        "latin1-8bit",
        "utf8-8bit",
        "utf8-qp",
        "utf8-base64",
        "php-qp-lf",
        "latin1-qp",
        "cp1252-labelled-latin1",
        "no-charset-utf8",
        "no-charset-latin1",
        "unknown-charset-utf8",
        "outside-1252",
        "flowed-delsp",
        "alternative",
        "alternative-html-first",
        "mixed-upload",
        "mixed-attachment-first",
        "mixed-nested-alternative",
        "html-8bit",
        "html-qp",
        "crlf-delivery",
        "mbox-from-line",
        "folded-encoded-headers",
        "iso-8859-2-qp",
        "windows-1250-8bit",
        "koi8-r-text",
        "shift-jis-part",
        "html-table",
        "subject-padded-words",
        "subject-padded-words-two-charsets",
        "html-pre",
        "qp-transport-blanks",
        "forwarded-attachment",
    };
    // The cases whose form holds other answers than the others'.
    const std::set<std::string> other_answers = {
        "latin1-8bit", "outside-1252",   "iso-8859-2-qp", "windows-1250-8bit",
        "koi8-r-text", "shift-jis-part", "html-table",
    };
    // Every case in the folder is in the table, so that none is silently left out.
    std::set<std::string> on_disk;
    for (const auto& entry : std::filesystem::directory_iterator(
             std::filesystem::path(FORMROW_TEST_DATA_DIR) / "delivered")) {
        if (entry.path().extension() == ".eml") {
            on_disk.insert(entry.path().stem().string());
        }
    }
    EXPECT_EQ(on_disk, std::set<std::string>(cases.begin(), cases.end()));

    const std::string form_row = row_of(corpus_file("utf8-qp.saved"));
    for (const std::string& name : cases) {
        const std::string delivered = corpus_file(name + ".eml");
        const std::string saved = corpus_file(name + ".saved");
        const DecodedMail mail = decode_mail(delivered);
        EXPECT_EQ(mail.stored, saved) << name;
        EXPECT_EQ(row_of(mail.stored), row_of(saved)) << name;
        EXPECT_LE(mail.stored.size(), 2 * delivered.size() + 2) << name;
    }
    // The same form in every encoding gives the same row; the row has the answers.
    for (const std::string& name : cases) {
        if (!other_answers.contains(name)) {
            EXPECT_EQ(row_of(corpus_file(name + ".saved")), form_row) << name;
        }
    }
    EXPECT_EQ(form_row,
              "juergen.weiss@example.org;J\xFCrgen Wei\xDF;34;2;X;X;-;X;X;| 88662;\xDC"
              "berlingen;T 07551 123456;J;J;\"Wir kommen mit dem Zug; Ankunft gegen 17 Uhr \x96 "
              "bitte \x84vegetarisch\x93 f\xFCr beide & \"\"ohne N\xFCsse\"\", die Anreise dauert "
              "l\xE4nger als gedacht.||Bitte auch \xD6zlem eintragen, sie kommt nach.||||\";"
              "J;J;-;-;-;-;-;-;-;-;-;J;-;-;-;-;-;-;-;-;J;\r\n");
}

TEST(MailDecoding, MailsThatWereRightBeforeGiveTheSameRow) {
    // Before any decoding, a mail was stored as it came with a CR before each lone LF.
    for (const std::string name : {"latin1-8bit", "cp1252-labelled-latin1"}) {
        const std::string delivered = corpus_file(name + ".eml");
        EXPECT_EQ(row_of(decode_mail(delivered).stored), row_of(with_cr_before_lf(delivered)))
            << name;
    }
}

TEST(MailDecoding, HeaderLinesAreUnfoldedAndDecodedOntoOneLine) {
    struct Case {
        std::string_view what;
        std::string header;
        std::string line;
    };
    const Case cases[] = {
        {"folded", "Subject: a\n b\n\tc", "Subject: a b c"},
        {"blanks on both sides of a fold are one blank", "Subject: a \t\n \t b", "Subject: a b"},
        {"a blank inside a line stays", "Subject: a  b\n c", "Subject: a  b c"},
        {"adjacent encoded words join",
         "Subject: =?utf-8?q?f=C3=BCr?=\n =?iso-8859-1?q?_M=FC?=", "Subject: f\xFCr M\xFC"},
        {"a line break inside an encoded word", "Subject: =?utf-8?q?a=0Ab=0Dc?=", "Subject: a b c"},
        {"unknown charset: UTF-8 where valid", "Subject: =?x-klingon?q?=C3=BC?=", "Subject: \xFC"},
        {"unknown charset: the bytes otherwise",
         "Subject: =?x-klingon?q?=FC=81?=", "Subject: \xFC\x81"},
        {"raw 8-bit bytes as they came", "Subject: M\xFCnster", "Subject: M\xFCnster"},
        {"raw UTF-8", "Subject: M\xC3\xBCnster", "Subject: M\xFCnster"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decode_mail(c.header + "\n\nbody\n").stored, c.line + "\r\n\r\nbody\r\n")
            << c.what;
    }
}

// A byte order mark that some senders put before UTF-8 text is no character of it: the first
// label of the body must start its line.
TEST(MailDecoding, ByteOrderMarkIsNoPartOfTheBody) {
    for (const std::string type : {"Content-Type: text/plain; charset=UTF-8\n", ""}) {
        EXPECT_EQ(
            decode_mail("Subject: x\n" + type + "\n\xEF\xBB\xBFName : J\xC3\xBCrgen\n").stored,
            "Subject: x\r\n\r\nName : J\xFCrgen\r\n")
            << type;
    }
}

// The Message-ID is part of a mail's key in the record: every byte of it counts.
TEST(MailDecoding, MessageIdIsKeptWhole) {
    struct Case {
        std::string_view what;
        std::string mail;
        std::string id;
    };
    const Case cases[] = {
        {"plain", "Message-ID: <a1@example.org>\n\nbody\n", "<a1@example.org>"},
        {"folded", "Message-Id:\n <a2@example.org>\nSubject: x\n\nbody\n", "<a2@example.org>"},
        {"none", "Subject: x\n\nbody\n", ""},
        {"control bytes and a TAB", "Message-ID: <a3\x01@exa\tmple.org>\n\nbody\n",
         "<a3\x01@exa\tmple.org>"},
        {"a space", "Message-ID:  <Anmeldung 17@x> \n\nbody\n", "<Anmeldung 17@x>"},
        {"a byte that is no ASCII", "Message-ID: <Anmeldung\xFC@x>\n\nbody\n", "<Anmeldung\xFC@x>"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decode_mail(c.mail).message_id, c.id) << c.what;
    }
}

TEST(MailDecoding, BodyIsCutAtItsLimitAndEveryLineEndHasItsCr) {
    std::string mail = "Subject: long\n\n";
    const std::string line(99, 'x');
    while (mail.size() < stored_body_limit + 50000) {
        mail += line + "\n";
    }
    const std::string stored = decode_mail(mail).stored;
    const std::string head = "Subject: long\r\n\r\n";
    ASSERT_EQ(stored.substr(0, head.size()), head);
    // The cut falls inside a line, after 10485 lines of 99 bytes and LF; each LF has its CR.
    EXPECT_EQ(stored.size() - head.size(),
              stored_body_limit + stored_body_limit / (line.size() + 1));
    for (std::size_t at = stored.find('\n'); at != std::string::npos;
         at = stored.find('\n', at + 1)) {
        ASSERT_EQ(stored[at - 1], '\r') << "at " << at;
    }
}

TEST(MailDecoding, WhatIsNoMailStaysNoMail) {
    EXPECT_EQ(decode_mail("").stored, "");
    EXPECT_EQ(decode_mail("").message_id, "");
}

} // namespace
} // namespace formrow::mail

namespace formrow::mail {
namespace {

// Mails as odd senders and broken mailers really send them. Each holds the form's text, and
// the row must be that text's row: never a row of header lines alone.
TEST(MailDecoding, OddMailsGiveTheRowOfTheirText) {
    const std::string form = "E-Mail : a@example.org\nName : Odd\nText : frei\nDatenschutz | ja\n";
    const std::string expected = row_of(with_cr_before_lf(form));
    std::string nested = "Subject: deep\nContent-Type: multipart/mixed; boundary=b0\n\n";
    constexpr int depth = 2000;
    for (int level = 1; level < depth; ++level) {
        nested += "--b" + std::to_string(level - 1) +
                  "\nContent-Type: multipart/mixed; boundary=b" + std::to_string(level) + "\n\n";
    }
    nested += "--b" + std::to_string(depth - 1) + "\nContent-Type: text/plain\n\n" + form;
    std::string traced;
    while (traced.size() < 60000) {
        traced += "Received: from relay.example.net (relay.example.net [192.0.2.1])\n"
                  "\tby mx.example.org with ESMTPS id 4Fz; Tue, 15 Dec 2026 09:00:00 +0100\n";
    }
    std::string encoded_words = "Subject:";
    while (encoded_words.size() < 2000000) {
        encoded_words += " =?utf-8?q?x?=";
    }
    struct Case {
        std::string_view what;
        std::string mail;
    };
    const Case cases[] = {
        {"nested 2000 deep", nested},
        {"60 KB of trace lines before the text", traced + "Subject: x\n\n" + form},
        {"a million encoded words in a header", encoded_words + "\n\n" + form},
        {"text without subtype", "Subject: x\nContent-Type: text; charset=us-ascii\n\n" + form},
        {"a Content-Type that does not parse", "Subject: x\nContent-Type: ;;; /\n\n" + form},
        {"a multipart without boundary", "Subject: x\nContent-Type: multipart/mixed\n\n" + form},
        {"a boundary that never comes",
         "Subject: x\nContent-Type: multipart/mixed; boundary=never\n\n" + form},
        {"a body without the empty line", "Subject: x\nFrom: f@example.org\n" + form},
        {"no header lines", form},
        {"an mbox line, then no header lines", "From f@example.org Tue Dec 15 2026\n" + form},
        {"an empty nested multipart before the text",
         "Subject: x\nContent-Type: multipart/mixed; boundary=out\n\n--out\n"
         "Content-Type: multipart/related; boundary=in\n\n--out\n"
         "Content-Type: text/plain\n\n" +
             form + "\n--out--\n"},
        {"a nested multipart whose boundary never comes, before the text",
         "Subject: x\nContent-Type: multipart/mixed; boundary=out\n\n--out\n"
         "Content-Type: multipart/alternative; boundary=in\n\nno part here\n--out\n"
         "Content-Type: text/plain\n\n" +
             form + "\n--out--\n"},
    };
    for (const Case& c : cases) {
        const DecodedMail mail = decode_mail(c.mail);
        EXPECT_EQ(row_of(mail.stored), expected) << c.what << ":\n" << mail.stored.substr(0, 300);
        EXPECT_LE(mail.stored.size(), 2 * c.mail.size() + 2) << c.what;
        // The text was found as a text: it follows the header lines a mail program shows.
        EXPECT_TRUE(mail.stored.ends_with("\r\n" + with_cr_before_lf(form))) << c.what;
        for (const std::string_view hidden : {"Content-", "Received:", "From f@"}) {
            EXPECT_EQ(mail.stored.find(hidden), std::string::npos) << c.what << ": " << hidden;
        }
    }
}

// A mail that shows no text at all is kept as it came, so that formrow reads what it holds.
TEST(MailDecoding, MailWithoutTextIsKeptAsItCame) {
    const std::string mail = "Subject: Bild\nContent-Type: image/png\nContent-Transfer-Encoding: "
                             "base64\n\niVBORw0KGgo=\n";
    EXPECT_EQ(decode_mail(mail).stored, with_cr_before_lf(mail));
    const std::string only_attachment =
        "Subject: x\nContent-Type: multipart/mixed; boundary=z\n\n--z\nContent-Type: text/plain\n"
        "Content-Disposition: attachment\n\nName : Anhang\n--z--\n";
    EXPECT_EQ(decode_mail(only_attachment).stored, with_cr_before_lf(only_attachment));
    // A form mailer that put its text in front of the parts, where mail programs show nothing.
    const std::string form = "E-Mail : a@example.org\nName : Vorspann\n";
    const std::string preamble =
        "Subject: x\nContent-Type: multipart/mixed; boundary=p\n\n" + form +
        "--p\nContent-Type: image/png\nContent-Transfer-Encoding: base64\n\niVBORw0KGgo=\n--p--\n";
    EXPECT_EQ(row_of(decode_mail(preamble).stored), row_of(with_cr_before_lf(form)));
}

// Only what a mail program shows and saves is stored of the header: the trace lines of the way
// a mail took are no part of it, and a line too long for any mail is cut.
TEST(MailDecoding, StoredHeaderLinesAreThoseAMailProgramShows) {
    const std::string mail =
        "Received: from a by b\nReturn-Path: <f@example.org>\nDelivered-To: x@example.org\n"
        "From: f@example.org\nX-Mailer: Formular 2.0\nSubject: Anmeldung\nTo: x@example.org\n"
        "Subject: a second one\nCc: c@example.org\nReply-To: r@example.org\nDate: Tue, 15 Dec "
        "2026\nMessage-ID: <1@example.org>\nMIME-Version: 1.0\nSubject2: no\n\nbody\n";
    EXPECT_EQ(decode_mail(mail).stored,
              "From: f@example.org\r\nSubject: Anmeldung\r\nTo: x@example.org\r\nCc: "
              "c@example.org\r\nReply-To: r@example.org\r\nDate: Tue, 15 Dec 2026\r\n\r\nbody\r\n");
    const std::string long_subject = "Subject: " + std::string(5000, 'x') + "\n\nbody\n";
    EXPECT_EQ(decode_mail(long_subject).stored,
              "Subject: " + std::string(stored_header_line_limit - 9, 'x') + "\r\n\r\nbody\r\n");
}

} // namespace
} // namespace formrow::mail

namespace formrow::mail {
namespace {

// RFC 2047: every encoded word is decoded on its own, whatever the padding of the one before.
TEST(MailDecoding, EncodedWordsAreDecodedEachOnItsOwn) {
    struct Case {
        std::string_view what;
        std::string header;
        std::string line;
    };
    const Case cases[] = {
        {"padded base64 words of one charset",
         "Subject: =?UTF-8?B?bWl0IMOcYmVybg==?= =?UTF-8?B?YWNodHVuZykg?= x",
         "Subject: mit \xDC"
         "bernachtung)  x"},
        {"padded base64 words of two charsets",
         "Subject: =?UTF-8?B?bWl0IMOcYmVybg==?= =?ISO-8859-1?B?YWNodHVuZyD8?=",
         "Subject: mit \xDC"
         "bernachtung \xFC"},
        {"a character split across two words",
         "Subject: =?utf-8?B?ww==?= =?utf-8?B?vA==?=", "Subject: \xFC"},
        {"a word in ISO-2022-JP", "Subject: =?ISO-2022-JP?B?GyRCIzAjMxsoQg==?= Tel",
         "Subject: 03 Tel"},
        {"a word glued to text, and one that is none", "Subject: a=?utf-8?q?=C3=BC?=b =?x?q",
         "Subject: a\xFC"
         "b =?x?q"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decode_mail(c.header + "\n\nbody\n").stored, c.line + "\r\n\r\nbody\r\n")
            << c.what;
    }
}

} // namespace
} // namespace formrow::mail
