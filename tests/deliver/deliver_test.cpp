// formrow-deliver as a mail system runs it: every mail stored once, as a mail program saves it,
// and the row that formrow makes of it in the table.
#include "deliver_fixture.hpp"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <sys/resource.h>
#include <sys/stat.h>

namespace formrow::testing {
namespace {

namespace fs = std::filesystem;

std::string corpus(const std::string& name) {
    return read_file(fs::path(FORMROW_TEST_DATA_DIR) / "delivered" / name).value_or("");
}

TEST_F(DeliverTest, DeliveriesStartedAtOnceStoreEveryMailOnce) {
    constexpr int deliveries = 120;
    std::vector<Child> children;
    for (int n = 0; n < deliveries; ++n) {
        const std::string id = std::to_string(n) + "@example.org";
        const std::string mail = n % 2 == 0 ? lf_mail(n, id) : with_crlf(lf_mail(n, id));
        children.push_back(start_delivery(mail, {work.path().string()}, n));
    }
    int delivered = 0;
    for (int n = 0; n < deliveries; ++n) {
        EXPECT_EQ(children[n].wait(), EX_OK) << "delivery " << n << ": " << said(n).value_or("");
        delivered += said(n) == "" ? 1 : 0;
    }
    EXPECT_EQ(delivered, deliveries) << "a delivery that stores its row says nothing";
    std::vector<std::string> expected;
    for (int n = 0; n < deliveries; ++n) {
        expected.push_back(row(with_crlf(lf_mail(n, std::to_string(n) + "@example.org"))));
    }
    std::vector<std::string> stored = rows();
    std::sort(stored.begin(), stored.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(stored, expected) << "each mail exactly once";
    EXPECT_EQ(taken().size(), static_cast<std::size_t>(deliveries)) << "each mail recorded";
    std::cout << "[deliver] " << deliveries << " deliveries at once: " << stored.size() << " rows, "
              << delivered << " exits 0\n";
}

TEST_F(DeliverTest, StoredMailEndsEachLineWithCrLf) {
    struct Case {
        std::string_view what;
        std::string body;
        std::string stored;
    };
    const Case cases[] = {
        {"LF line ends", "Name : A\nText : b\n", "Name : A\r\nText : b\r\n"},
        {"CR LF line ends, unchanged", "Name : A\r\nText : b\r\n", "Name : A\r\nText : b\r\n"},
        {"both kinds", "Name : A\r\nText : b\nc\r\n", "Name : A\r\nText : b\r\nc\r\n"},
        {"a CR alone and a last line without end", "Name : A\na\rb\nlast",
         "Name : A\r\na\rb\r\nlast"},
        {"CR CR LF", "Name : A\na\r\r\n\n", "Name : A\r\na\r\r\n\r\n"},
        {"a label alone, no line end", "Name : A", "Name : A"},
    };
    // The form's shape before each case's lines, so that each is a registration.
    const std::string form =
        "E-Mail : a@example.org\r\nAantal Pers. : 1\r\nPostcode : 1\r\nPlace | Plaats : P\r\n";
    for (const Case& c : cases) {
        fs::remove(work / "tabelle.csv");
        fs::remove(work / ".formrow-deliver-ids");
        const std::string stored = "Subject: x\r\n\r\n" + form + c.stored;
        EXPECT_EQ(deliver("Subject: x\n\n" + form + c.body), EX_OK)
            << c.what << ": " << said().value_or("");
        EXPECT_EQ(get("mail.txt"), stored) << c.what;
        EXPECT_EQ(get("tabelle.csv"), header() + row(stored)) << c.what;
    }
}

// What the office sees in the table is the row of the mail as its mail program would have
// saved it, however the mail system delivered it.
TEST_F(DeliverTest, EveryDeliveredFormMailGivesTheRowOfItsSavedCopy) {
    int checked = 0;
    for (const auto& entry :
         fs::directory_iterator(fs::path(FORMROW_TEST_DATA_DIR) / "delivered")) {
        if (entry.path().extension() != ".eml") {
            continue;
        }
        const std::string name = entry.path().stem().string();
        fs::remove(work / "tabelle.csv");
        fs::remove(work / ".formrow-deliver-ids");
        EXPECT_EQ(deliver(corpus(name + ".eml")), EX_OK) << name << ": " << said().value_or("");
        EXPECT_EQ(get("tabelle.csv"), header() + row(corpus(name + ".saved"))) << name;
        ++checked;
    }
    EXPECT_GT(checked, 20);
}

// A mail is delivered again when its Message-ID and what is stored of it are those of a stored
// row: nothing is stored, nothing said. Any other mail is another, with a row of its own, unless
// its answers are those of a stored row: then it is kept aside as a repeat.
TEST_F(DeliverTest, EachMailGivesOneRowHoweverOftenItIsDelivered) {
    struct Delivery {
        std::string_view what;
        std::string mail;
        std::size_t rows_after;
        std::size_t kept_after;
    };
    const std::string first = lf_mail(1, "first@example.org");
    const std::string without_id = lf_mail(2);
    const Delivery deliveries[] = {
        {"a mail", first, 1, 0},
        {"the same mail again", first, 1, 0},
        {"resent with trace lines of its way",
         "Received: from relay.example.net by mx.example.org; Tue, 15 Dec 2026\n"
         "Delivered-To: anmeldung@example.org\nReturn-Path: <form@example.org>\n" +
             first,
         1, 0},
        {"the same text under another Message-ID: a repeat", lf_mail(1, "second@example.org"), 1,
         1},
        {"another mail under the same Message-ID", lf_mail(3, "first@example.org"), 2, 1},
        {"a Message-ID that differs in a space alone: a repeat", lf_mail(1, "first @example.org"),
         2, 2},
        {"no Message-ID", without_id, 3, 2},
        {"no Message-ID, the same mail again", without_id, 3, 2},
        {"no Message-ID, another mail", lf_mail(4), 4, 2},
        {"the repeat delivered again", lf_mail(1, "second@example.org"), 4, 2},
    };
    for (const Delivery& d : deliveries) {
        const std::size_t kept_before = kept().size();
        EXPECT_EQ(deliver(d.mail), EX_OK) << d.what << ": " << said().value_or("");
        EXPECT_EQ(rows().size(), d.rows_after) << d.what;
        EXPECT_EQ(kept().size(), d.kept_after) << d.what;
        if (kept().size() == kept_before) {
            EXPECT_EQ(said(), "") << d.what;
        }
    }
}

// A record written by version 1.3.0 (its lines made here by that version, which hashed the
// stored text with its line ends at the end and kept the blanks of each fold) still knows its
// mails: fetched again after the update, they give no second row.
TEST_F(DeliverTest, MailsTakenByTheVersionBeforeAreKnownAfterTheUpdate) {
    const std::string plain =
        "From: form@example.org\nMessage-ID: <compat-1@example.org>\nSubject: Anmeldung 1\n\n"
        "E-Mail : person1@example.org\nName : Person 1\nAantal Pers. : 1\nPostcode : 1\n"
        "Text : Nummer 1\nDatenschutz | ja\n";
    const std::string folded =
        "From: form@example.org\nMessage-ID: <compat-2@example.org>\nSubject: Anmeldung\n"
        "\tf\xC3\xBCr den Sommer\nTo: a@example.org,\n  b@example.org\n\n"
        "E-Mail : person2@example.org\nName : Person 2\nAantal Pers. : 2\nPostcode : 2\n";
    // A mail that version kept aside: recorded the same way, and not kept a second time.
    const std::string newsletter = "From: news@example.org\nMessage-ID: <compat-3@example.org>\n"
                                   "Subject: Neues vom Verein\n\nHallo zusammen,\nbis bald\n";
    put(".formrow-deliver-ids",
        "<compat-1@example.org> ed89dcf46551cf4e695d90119ffdca88170250c02b7c9999cb7d09344b5e27e5\n"
        "<compat-2@example.org> "
        "4de0cab54faa7cabd5c37a8c27cf077a6bce643a9a67ae77090aff6978ad4627\n"
        "<compat-3@example.org> "
        "c669125910f7375d26ea345af3aeaa75cd0073c2541d4cfe6117f227961cd937\n");
    EXPECT_EQ(deliver(plain), EX_OK) << said().value_or("");
    EXPECT_EQ(deliver(folded), EX_OK) << said().value_or("");
    EXPECT_EQ(deliver(newsletter), EX_OK) << said().value_or("");
    EXPECT_EQ(get("tabelle.csv"), std::nullopt) << "no second row";
    EXPECT_EQ(kept().size(), 0U) << "the kept mail is not kept twice";
}

// The answers that versions 1.5.0 and 1.6.0 recorded beside their rows ("answers HASH" of a
// registration straight from the form, "forwarded HASH" of one shown inline in a forward,
// "answers WHEN HASH") are still read: they knew only the form's label lines, so the same lines
// under another key make a mail perhaps a repeat, kept aside for the office, never a row.
TEST_F(DeliverTest, AnswersRecordedByEarlierVersionsMakeAMailPerhapsARepeat) {
    put(".formrow-deliver-ids",
        "<old-1@example.org> 0000000000000000000000000000000000000000000000000000000000000001\n"
        "answers 4f1c1538c38ceb8689df8fb1b918f7b68b1c4ff307059ec7847296522c426144\n"
        "<old-2@example.org> 0000000000000000000000000000000000000000000000000000000000000002\n"
        "forwarded e982767f9be15e7704f82b1aab062f588eadfc34f6ab066e73d5e483b2435083\n"
        "<old-4@example.org> 0000000000000000000000000000000000000000000000000000000000000004\n"
        "answers 2026-12-15T10:01:00Z "
        "ff1366dfd3ede4683d8be2f72992b06d0383b88beba94062aff6a32e5af9e4f0\n");
    const std::string by_earlier = " (its form's lines are the same; the record of that version "
                                   "knows neither its dates nor its free text): no second row";
    const std::pair<int, std::string> cases[] = {
        {1, "a registration stored by an earlier version"},
        {2, "a registration stored by an earlier version"},
        {4, "a registration stored 2026-12-15 10:01 UTC"},
    };
    std::size_t kept_before = 0;
    for (const auto& [n, of] : cases) {
        EXPECT_EQ(deliver(lf_mail(n, "new-" + std::to_string(n) + "@example.org")), EX_OK);
        EXPECT_TRUE(said().value_or("").starts_with("formrow-deliver: perhaps a repeat of " + of +
                                                    by_earlier))
            << said().value_or("");
        EXPECT_EQ(kept().size(), ++kept_before);
    }
    EXPECT_EQ(get("tabelle.csv"), std::nullopt) << "no second row";
    EXPECT_EQ(deliver(lf_mail(3, "new-3@example.org")), EX_OK) << "other answers: a row";
    EXPECT_EQ(rows().size(), 1U);
}

// The record is a text file people may open: what an editor makes of it still holds every
// mail, and the next line goes on a line of its own.
TEST_F(DeliverTest, RecordIsReadAsAnEditorSavesIt) {
    const std::string one = lf_mail(1, "one@example.org");
    const std::string two = lf_mail(2, "two@example.org");
    struct Case {
        std::string_view what;
        std::function<std::string(std::string)> edit;
    };
    const auto crlf = [](std::string record) { return with_crlf(record); };
    const Case cases[] = {
        {"saved without its last line end",
         [](std::string record) { return record.substr(0, record.size() - 1); }},
        {"saved with CR LF", crlf},
        {"with blank lines and blanks around each line",
         [](std::string record) {
             std::string spaced = "\n  \n";
             for (std::size_t at = 0, end = 0; (end = record.find('\n', at)) != std::string::npos;
                  at = end + 1) {
                 spaced += " \t" + record.substr(at, end - at) + "  \n\n";
             }
             return spaced;
         }},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(work / "tabelle.csv");
        std::filesystem::remove(work / ".formrow-deliver-ids");
        ASSERT_EQ(deliver(one), EX_OK) << c.what;
        const std::string recorded = get(".formrow-deliver-ids").value_or("");
        ASSERT_TRUE(recorded.ends_with("\n")) << c.what;
        const std::string last_line = record_lines().back();
        put(".formrow-deliver-ids", c.edit(get(".formrow-deliver-ids").value_or("")));
        EXPECT_EQ(deliver(one), EX_OK) << c.what;
        EXPECT_EQ(rows().size(), 1U) << c.what << ": the recorded mail is known";
        EXPECT_EQ(deliver(two), EX_OK) << c.what;
        EXPECT_EQ(deliver(two), EX_OK) << c.what;
        EXPECT_EQ(deliver(one), EX_OK) << c.what;
        EXPECT_EQ(rows().size(), 2U) << c.what << ": the next line is a line of its own";
        // Each mail is known by more than one line: the line the edit left without its end
        // must itself stay whole, not only the mail.
        const std::vector<std::string> lines = record_lines();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                [&](const std::string& line) {
                                    const std::size_t from = line.find_first_not_of(" \t");
                                    const std::size_t to = line.find_last_not_of(" \t\r");
                                    return from != std::string::npos &&
                                           line.substr(from, to + 1 - from) == last_line;
                                }))
            << c.what << ": its last line is still a line of its own";
    }
}

// formrow stored the row, and the delivery is killed before it records the mail: the pending
// line it wrote before formrow started lets the next delivery find the row, so the mail system's
// second delivery gives no second row.
TEST_F(DeliverTest, DeliveryKilledBetweenRowAndRecordGivesNoSecondRowWhenDeliveredAgain) {
    wrap_formrow("\"$formrow\"; status=$?; kill -KILL $PPID; exit $status");
    const std::string mail = lf_mail(1, "once@example.org");
    EXPECT_NE(deliver(mail), EX_OK);
    EXPECT_EQ(rows().size(), 1U);
    EXPECT_EQ(taken(), std::vector<std::string>{});
    wrap_formrow("exec \"$formrow\"");
    EXPECT_EQ(deliver(mail), EX_OK) << said().value_or("");
    EXPECT_EQ(rows().size(), 1U);
    EXPECT_EQ(taken().size(), 1U);
}

// Someone (an archiving job) takes mail.txt away after formrow-deliver stored it and before
// formrow read it: formrow finds no mail and exits 0, which is no stored row.
TEST_F(DeliverTest, MailTakenAwayBeforeFormrowReadsItIsDeliveredAgain) {
    wrap_formrow("rm -f mail.txt; exec \"$formrow\"");
    EXPECT_EQ(deliver(lf_mail(1, "taken@example.org")), EX_TEMPFAIL);
    EXPECT_NE(said().value_or("").find("mail.txt was gone"), std::string::npos)
        << said().value_or("");
    EXPECT_EQ(get("tabelle.csv"), std::nullopt);
    EXPECT_EQ(taken(), std::vector<std::string>{});
}

// A mail that cannot be decoded (here: not even mapped, under a memory limit) is delivered
// again, never stored as an empty mail; without the limit it gives its row.
TEST_F(DeliverTest, MailThatCannotBeDecodedIsDeliveredAgain) {
#ifdef FORMROW_SANITIZED
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit any address-space limit";
#endif
    std::string mail = lf_mail(1, "undecodable@example.org");
    mail.append(24u << 20, ' ');
    const auto limited = [] {
        constexpr rlim_t limit = 20u << 20;
        const rlimit as{limit, limit};
        ::setrlimit(RLIMIT_AS, &as);
    };
    EXPECT_EQ(deliver(mail, limited), EX_TEMPFAIL);
    EXPECT_NE(said().value_or("").find("cannot map the mail into memory"), std::string::npos)
        << said().value_or("");
    EXPECT_EQ(get("tabelle.csv"), std::nullopt);
    EXPECT_TRUE(kept().empty());
    EXPECT_TRUE(taken().empty());
    EXPECT_EQ(deliver(mail), EX_OK) << said().value_or("");
    EXPECT_EQ(rows().size(), 1U);
}

TEST_F(DeliverTest, HeldTableIsDeliveredAgainOnceFree) {
    const std::string stored = header() + row("");
    put("tabelle.csv", stored);
    ASSERT_TRUE(hold("tabelle.csv"));
    EXPECT_EQ(deliver(lf_mail(1, "held@example.org")), EX_TEMPFAIL);
    EXPECT_EQ(get("tabelle.csv"), stored);
    const std::string why = said().value_or("");
    EXPECT_NE(why.find("tabelle.csv nicht beschreibbar"), std::string::npos) << why;
    EXPECT_EQ(std::count(why.begin(), why.end(), '\n'), 1) << "one line: " << why;
    release();
    EXPECT_EQ(deliver(lf_mail(1, "held@example.org")), EX_OK);
    EXPECT_EQ(get("tabelle.csv"), stored + row(with_crlf(lf_mail(1, "held@example.org"))));
}

TEST_F(DeliverTest, NoFolderOrNoSingleArgumentIsRefused) {
    const std::string missing = (work / "not-mounted-yet").string();
    EXPECT_EQ(start_delivery(lf_mail(1), {missing}).wait(), EX_TEMPFAIL);
    EXPECT_NE(said().value_or("").find("not-mounted-yet"), std::string::npos);
    put("a-file", "x");
    EXPECT_EQ(start_delivery(lf_mail(1), {(work / "a-file").string()}).wait(), EX_TEMPFAIL);
    EXPECT_EQ(start_delivery(lf_mail(1), {}).wait(), EX_USAGE);
    EXPECT_EQ(start_delivery(lf_mail(1), {work.path().string(), "more"}).wait(), EX_USAGE);
    EXPECT_EQ(names(), std::vector<std::string>{"a-file"}) << "nothing is created";
}

// --help and --version answer on standard output, and take no folder.
TEST_F(DeliverTest, HelpAndVersionAnswerOnStandardOutput) {
    EXPECT_EQ(start_delivery(lf_mail(1), {"--help"}).wait(), EX_OK);
    EXPECT_TRUE(said().value_or("").starts_with("usage: formrow-deliver FOLDER"))
        << said().value_or("");
    EXPECT_EQ(start_delivery(lf_mail(1), {"--version"}).wait(), EX_OK);
    EXPECT_EQ(said(), "formrow-deliver " FORMROW_VERSION "\n");
}

} // namespace
} // namespace formrow::testing
