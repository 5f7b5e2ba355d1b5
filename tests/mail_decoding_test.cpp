// Delivered mails as a mail program saves them: the corpus of tests/data/delivered, each mail
// beside the saved copy it must become (made by Python's codecs, not by this program).
#include "deliver/mail_decoding.hpp"
#include "fields/mail_text.hpp"
#include "fields/row.hpp"
#include "main/run.hpp"
#include "scratch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

namespace formrow::deliver {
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
        if (name != "latin1-8bit" && name != "outside-1252") {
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
        {"folded", "Subject: a\n b\n\tc", "Subject: a b\tc"},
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
} // namespace formrow::deliver
