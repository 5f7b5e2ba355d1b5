// Which delivered mails become rows: registrations only, and every registration. Spam,
// replies, out-of-office answers and delivery reports reach the form's address too; they are
// kept as they came in nicht-eingetragen/, never a row, never lost.
#include "deliver_fixture.hpp"

#include <filesystem>
#include <regex>

namespace formrow::testing {
namespace {

namespace fs = std::filesystem;

std::string corpus(const std::string& name) {
    return read_file(fs::path(FORMROW_TEST_DATA_DIR) / "delivered" / name).value_or("");
}

// The registration inside the corpus's forwarded mail, as it was delivered to the colleague.
std::string forwarded_original() {
    const std::string forward = corpus("forwarded-attachment.eml");
    const std::string start = "filename=\"Anmeldung.eml\"\n\n";
    const std::size_t from = forward.find(start) + start.size();
    return forward.substr(from, forward.find("\n--fwd-1--") - from);
}

const std::string dsn_holding_a_registration =
    "From: MAILER-DAEMON@example.org\nTo: anmeldung@example.org\n"
    "Subject: Undelivered Mail Returned to Sender\nMessage-ID: <dsn-1@mx.example.org>\n"
    "MIME-Version: 1.0\n"
    "Content-Type: multipart/report; report-type=delivery-status; boundary=\"dsn\"\n\n"
    "--dsn\nContent-Type: text/plain\n\nThis is the mail system: your mail could not be "
    "delivered.\n"
    "--dsn\nContent-Type: message/delivery-status\n\nReporting-MTA: dns; mx.example.org\n\n"
    "Final-Recipient: rfc822; jutta@example.org\nAction: failed\nStatus: 5.1.1\n\n"
    "--dsn\nContent-Type: message/rfc822\n\n" +
    lf_mail(7, "orig-7@example.org") + "--dsn--\n";

const std::string read_receipt =
    "From: Jutta Boehm <jutta@example.org>\nTo: anmeldung@example.org\n"
    "Subject: Gelesen: Anmeldung\nMIME-Version: 1.0\n"
    "Content-Type: multipart/report; report-type=disposition-notification; boundary=\"mdn\"\n\n"
    "--mdn\nContent-Type: text/plain; charset=utf-8\n\n"
    "Name : Jutta Boehm hat Ihre Nachricht gelesen.\n"
    "--mdn\nContent-Type: message/disposition-notification\n\n"
    "Final-Recipient: rfc822; jutta@example.org\n"
    "Disposition: manual-action/MDN-sent-manually; displayed\n--mdn--\n";

TEST_F(DeliverTest, MailsThatAreNoRegistrationAreKeptAsTheyCame) {
    struct Case {
        std::string_view what;
        std::string mail;
        std::string_view why;
    };
    const Case cases[] = {
        {"spam", "From: deals@spam.example\nSubject: Angebot\n\nName: Ihr Gewinn\nJetzt kaufen!\n",
         "no form label"},
        {"a thank-you reply",
         "From: jutta@example.org\nSubject: Re: Anmeldung\n\nDanke, bis bald!\n", "no form label"},
        {"an out-of-office reply",
         "From: jutta@example.org\nAuto-Submitted: auto-replied\nSubject: Abwesend\n\n"
         "Ich bin bis 4. Januar nicht im Buero.\n",
         "no form label"},
        {"spam with the free text's markers",
         "Subject: Info\n\nText : Besuchen Sie unseren Shop\nDatenschutz | siehe Website\n",
         "no form label"},
        {"a label inside a line", "Subject: Info\n\nIhre E-Mail : info@spam.example\n",
         "no form label"},
        {"a delivery status notification holding a whole registration", dsn_holding_a_registration,
         "a delivery or read report"},
        {"a read receipt whose text holds a label", read_receipt, "a delivery or read report"},
        {"a reply quoting a registration",
         "From: jutta@example.org\nSubject: Re: Anmeldung\n\nVielen Dank!\n\n"
         "> E-Mail : jutta@example.org\n  > Name : Jutta B\xC3\xB6hm\n>Aantal Pers. : 2\n"
         "> Text : Wir kommen\n> Datenschutz | ja\n",
         "no form label"},
        {"an empty mail", "", "no form label"},
    };
    const std::regex kept_name(R"(\d{4}-\d{2}-\d{2}_\d{6}_[0-9a-f]{12}\.eml)");
    for (const Case& c : cases) {
        for (const std::string& name : names()) {
            fs::remove_all(work / name);
        }
        EXPECT_EQ(deliver(c.mail), EX_OK) << c.what << ": " << said().value_or("");
        EXPECT_EQ(get("tabelle.csv"), std::nullopt) << c.what << ": no row";
        EXPECT_EQ(get("mail.txt"), std::nullopt) << c.what;
        const auto kept_mails = kept();
        ASSERT_EQ(kept_mails.size(), 1U) << c.what;
        EXPECT_TRUE(std::regex_match(kept_mails[0].first, kept_name)) << kept_mails[0].first;
        EXPECT_EQ(kept_mails[0].second, c.mail) << c.what << ": the bytes as delivered";
        EXPECT_EQ(said(), "formrow-deliver: not a registration (" + std::string(c.why) +
                              "): kept as nicht-eingetragen/" + kept_mails[0].first + "\n")
            << c.what;
        EXPECT_EQ(taken().size(), 1U) << c.what << ": recorded";
    }
}

TEST_F(DeliverTest, KeptMailIsKeptOnceAndAHeldTableDoesNotHoldItBack) {
    const std::string spam = "Subject: Angebot\nMessage-ID: <s1@spam.example>\n\nJetzt kaufen!\n";
    put("tabelle.csv", header());
    put(".~lock.tabelle.csv#", ",Erika Muster,erika,pc-buero,13.12.2026 09:12,file:///x;");
    EXPECT_EQ(deliver(spam), EX_OK) << said().value_or("");
    EXPECT_EQ(deliver(spam), EX_OK) << said().value_or("");
    EXPECT_EQ(said(), "") << "taken before: nothing to say";
    EXPECT_EQ(kept().size(), 1U) << "delivered twice, kept once";
    EXPECT_EQ(get("tabelle.csv"), header());
    EXPECT_EQ(deliver(lf_mail(1, "held@example.org")), EX_TEMPFAIL) << "a registration waits";
}

// A mail that cannot be kept aside is delivered again, and nothing half written stays.
TEST_F(DeliverTest, MailThatCannotBeKeptAsideIsDeliveredAgain) {
    const std::string spam = "Subject: Angebot\n\n" + std::string(5000, 'x') + "\n";
    put("nicht-eingetragen", "a file in the way");
    EXPECT_EQ(deliver(spam), EX_TEMPFAIL);
    EXPECT_NE(said().value_or("").find("nicht-eingetragen in the folder is no folder of its own"),
              std::string::npos)
        << said().value_or("");
    EXPECT_EQ(get("nicht-eingetragen"), "a file in the way");
    fs::remove(work / "nicht-eingetragen");

    // A full disk (here a file-size limit) while the copy is written.
    EXPECT_EQ(start_delivery_with(spam, [](Launch& l) { l.file_size_limit = 4096; }).wait(),
              EX_TEMPFAIL)
        << said().value_or("");
    EXPECT_TRUE(kept().empty()) << "no half mail";
    EXPECT_TRUE(taken().empty());
    for (const std::string& name : names()) {
        EXPECT_FALSE(name.starts_with(".formrow-deliver-")) << name << " left behind";
    }
    EXPECT_EQ(deliver(spam), EX_OK) << said().value_or("");
    ASSERT_EQ(kept().size(), 1U);
    EXPECT_EQ(kept()[0].second, spam);
}

TEST_F(DeliverTest, EveryRegistrationGivesItsRowForwardedOrNot) {
    const std::string original = forwarded_original();
    const std::string forward = corpus("forwarded-attachment.eml");
    const std::string form_row = row(corpus("utf8-qp.saved"));
    const std::string inline_forward =
        "From: Erika Muster <erika@example.org>\nSubject: WG: Anmeldung\n\nHallo,\nsiehe unten.\n\n"
        "-------- Weitergeleitete Nachricht --------\nBetreff: Anmeldung Sommerfreizeit\n\n"
        "E-Mail : juergen.weiss@example.org\nName : Juergen Weiss\nAantal Pers. : 2\n"
        "Text : Wir kommen mit dem Zug.\n\nDatenschutz | akzeptiert\n";
    struct Case {
        std::string_view what;
        std::vector<std::string> deliveries;
        std::vector<std::string> rows;
    };
    const Case cases[] = {
        {"a plain registration",
         {lf_mail(1, "plain@example.org")},
         {row(with_crlf(lf_mail(1, "plain@example.org")))}},
        {"forwarded as an attachment", {forward}, {row(corpus("forwarded-attachment.saved"))}},
        {"forwarded inline", {inline_forward}, {row(with_crlf(inline_forward))}},
        {"the original, then its forward", {original, forward}, {form_row}},
        {"the forward, then its original",
         {forward, original},
         {row(corpus("forwarded-attachment.saved"))}},
    };
    for (const Case& c : cases) {
        for (const std::string& name : names()) {
            fs::remove_all(work / name);
        }
        for (const std::string& mail : c.deliveries) {
            EXPECT_EQ(deliver(mail), EX_OK) << c.what << ": " << said().value_or("");
            EXPECT_EQ(said(), "") << c.what;
        }
        std::vector<std::string> expected;
        for (const std::string& r : c.rows) {
            expected.push_back(r);
        }
        EXPECT_EQ(rows(), expected) << c.what;
        EXPECT_TRUE(kept().empty()) << c.what << ": nothing kept aside";
        EXPECT_FALSE(fs::exists(work / "nicht-eingetragen")) << c.what;
    }
}

} // namespace
} // namespace formrow::testing
