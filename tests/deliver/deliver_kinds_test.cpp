// Which delivered mails become rows: registrations only, and every registration. Spam,
// replies, out-of-office answers and delivery reports reach the form's address too; they are
// kept as they came in nicht-eingetragen/, never a row, never lost.
#include "deliver_fixture.hpp"

#include <filesystem>
#include <regex>

namespace formrow::testing {
namespace {

namespace fs = std::filesystem;

// A corpus file that cannot be read comes back as an empty string, so the mistake shows up later
// as a failed expectation or a failed cut in forwarded_original(), not here.
std::string corpus(const std::string& name) {
    return read_file(fs::path(FORMROW_TEST_DATA_DIR) / "delivered" / name).value_or("");
}

// The registration inside the corpus's forwarded mail, as it was delivered to the colleague.
std::string forwarded_original() {
    // The forward carries its original as an attached part. The two markers below enclose exactly
    // that part's content, and the corpus file must hold both, since neither search is checked.
    const std::string forward = corpus("forwarded-attachment.eml");
    // The marker ends with the blank line after the part's own headers, so the filename has to be
    // the last of those header lines and the file must have LF line ends.
    const std::string start = "filename=\"Anmeldung.eml\"\n\n";
    const std::size_t from = forward.find(start) + start.size();
    // The cut ends before the line break in front of the closing boundary: in MIME that break
    // belongs to the boundary, not to the attached mail.
    return forward.substr(from, forward.find("\n--fwd-1--") - from);
}

// Wraps a complete form mail, headers and all, in the report's message/rfc822 part. A reader that
// unpacks such parts before it recognises the report would store person 7 a second time. The inner
// mail must end in a newline, or the closing --dsn-- would not begin a line and so would be no
// boundary.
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

// The text part opens a line with "Name : ", spaced as the form writes its labels. The expected
// reason is still the report and not "no form", so the content type has to decide before the text
// is looked at.
const std::string read_receipt =
    "From: Jutta Boehm <jutta@example.org>\nTo: anmeldung@example.org\n"
    "Subject: Gelesen: Anmeldung\nMIME-Version: 1.0\n"
    "Content-Type: multipart/report; report-type=disposition-notification; boundary=\"mdn\"\n\n"
    "--mdn\nContent-Type: text/plain; charset=utf-8\n\n"
    "Name : Jutta Boehm hat Ihre Nachricht gelesen.\n"
    "--mdn\nContent-Type: message/disposition-notification\n\n"
    "Final-Recipient: rfc822; jutta@example.org\n"
    "Disposition: manual-action/MDN-sent-manually; displayed\n--mdn--\n";

// Runs every mail of the table through one delivery into an emptied folder. It then checks five
// things together: the exit code, that no table or mail file came into being, the kept copy, the
// exact message and the entry in the record.
TEST_F(DeliverTest, MailsThatAreNoRegistrationAreKeptAsTheyCame) {
    // "what" only labels failures, "mail" is piped in byte for byte, and "why" is the text
    // expected between the parentheses of the message.
    struct Case {
        std::string_view what;
        std::string mail;
        std::string_view why;
    };
    // Several cases hold something of the form on purpose: a label with other text, a label in
    // mid-line, free-text markers, a whole registration behind quote marks of three styles ("> ",
    // "  > " and ">"). The reason matters as much as the refusal: a reply that quotes the form
    // must be called a reply, not a mail without a form.
    const Case cases[] = {
        {"spam", "From: deals@spam.example\nSubject: Angebot\n\nName: Ihr Gewinn\nJetzt kaufen!\n",
         "no form"},
        {"a thank-you reply",
         "From: jutta@example.org\nSubject: Re: Anmeldung\n\nDanke, bis bald!\n", "a reply"},
        {"an out-of-office reply",
         "From: jutta@example.org\nAuto-Submitted: auto-replied\nSubject: Abwesend\n\n"
         "Ich bin bis 4. Januar nicht im Buero.\n",
         "an automatic reply"},
        {"spam with the free text's markers",
         "Subject: Info\n\nText : Besuchen Sie unseren Shop\nDatenschutz | siehe Website\n",
         "no form"},
        {"a label inside a line", "Subject: Info\n\nIhre E-Mail : info@spam.example\n", "no form"},
        {"a delivery status notification holding a whole registration", dsn_holding_a_registration,
         "a delivery or read report"},
        {"a read receipt whose text holds a label", read_receipt, "a delivery or read report"},
        {"a reply quoting a registration",
         "From: jutta@example.org\nSubject: Re: Anmeldung\n\nVielen Dank!\n\n"
         "> E-Mail : jutta@example.org\n  > Name : Jutta B\xC3\xB6hm\n>Aantal Pers. : 2\n"
         "> Text : Wir kommen\n> Datenschutz | ja\n",
         "a reply"},
        {"an empty mail", "", "no form"},
    };
    // Date, time of six digits and twelve lower-case hex digits, for example
    // 2026-12-15_100100_0123456789ab.eml. regex_match tests the whole name, so an added suffix
    // fails too.
    const std::regex kept_name(R"(\d{4}-\d{2}-\d{2}_\d{6}_[0-9a-f]{12}\.eml)");
    for (const Case& c : cases) {
        // The cases share one work folder. Without this, kept mails and record entries of earlier
        // cases would add up and the checks for exactly one would fail from the second case on.
        // remove_all is needed because the folder of kept mails is not empty.
        for (const std::string& name : names()) {
            fs::remove_all(work / name);
        }
        // EX_OK tells the mail system that the mail is delivered and may be dropped from its
        // queue, so the checks that follow have to prove that a copy exists.
        EXPECT_EQ(deliver(c.mail), EX_OK) << c.what << ": " << said().value_or("");
        // nullopt means that there is no such file: a mail that is no registration must not even
        // create a table holding just the header.
        EXPECT_EQ(get("tabelle.csv"), std::nullopt) << c.what << ": no row";
        EXPECT_EQ(get("mail.txt"), std::nullopt) << c.what;
        const auto kept_mails = kept();
        // ASSERT, because the next lines index element 0. It leaves the whole test, so the cases
        // after a failing one do not run.
        ASSERT_EQ(kept_mails.size(), 1U) << c.what;
        EXPECT_TRUE(std::regex_match(kept_mails[0].first, kept_name)) << kept_mails[0].first;
        // Compared with the LF text that was piped in: neither line ends nor the character set may
        // be converted on the way into the folder. For the empty mail this means an empty file.
        EXPECT_EQ(kept_mails[0].second, c.mail) << c.what << ": the bytes as delivered";
        // The whole output is compared, so one extra line or a second message fails the case as
        // well.
        EXPECT_EQ(said(), "formrow-deliver: not a registration (" + std::string(c.why) +
                              "): kept as nicht-eingetragen/" + kept_mails[0].first + "\n")
            << c.what;
        // The record gets its entry for mails without a Message-ID too, and even for the empty
        // one.
        EXPECT_EQ(taken().size(), 1U) << c.what << ": recorded";
    }
}

TEST_F(DeliverTest, KeptMailIsKeptOnceAndAHeldTableDoesNotHoldItBack) {
    // This mail has a Message-ID, so the second delivery below can be told from a new mail.
    const std::string spam = "Subject: Angebot\nMessage-ID: <s1@spam.example>\n\nJetzt kaufen!\n";
    // The table exists with its header before the first delivery, so the later comparison with
    // header() shows that neither delivery touched it.
    put("tabelle.csv", header());
    // LibreOffice puts a file of this name beside a document that someone has open. Here a plain
    // file stands for the colleague at work in the table.
    put(".~lock.tabelle.csv#", ",Erika Muster,erika,pc-buero,13.12.2026 09:12,file:///x;");
    EXPECT_EQ(deliver(spam), EX_OK) << said().value_or("");
    EXPECT_EQ(deliver(spam), EX_OK) << said().value_or("");
    // An empty string, not nullopt: the delivery ran and left its output empty, where the first
    // one named the file it had kept.
    EXPECT_EQ(said(), "") << "taken before: nothing to say";
    EXPECT_EQ(kept().size(), 1U) << "delivered twice, kept once";
    EXPECT_EQ(get("tabelle.csv"), header());
    // The counterpart that gives the test its meaning: under the same lock a registration gets
    // EX_TEMPFAIL, which makes the mail system queue it and try again. Without this line the test
    // would also pass if the lock file had no effect at all.
    EXPECT_EQ(deliver(lf_mail(1, "held@example.org")), EX_TEMPFAIL) << "a registration waits";
}

// A mail that cannot be kept aside is delivered again, and nothing half written stays.
TEST_F(DeliverTest, MailThatCannotBeKeptAsideIsDeliveredAgain) {
    // The header, the blank line and the body come to 18 + 5000 + 1 = 5019 bytes, more than the
    // limit of 4096 set further down, so the copy cannot be written whole.
    const std::string spam = "Subject: Angebot\n\n" + std::string(5000, 'x') + "\n";
    // A regular file takes the name of the folder for kept mails, so the folder can be neither
    // created nor used.
    put("nicht-eingetragen", "a file in the way");
    EXPECT_EQ(deliver(spam), EX_TEMPFAIL);
    EXPECT_NE(said().value_or("").find("nicht-eingetragen in the folder is no folder of its own"),
              std::string::npos)
        << said().value_or("");
    // The obstacle is somebody's file: it must be neither overwritten nor removed to make room.
    EXPECT_EQ(get("nicht-eingetragen"), "a file in the way");
    // Frees the name, so that the next failure comes from the size limit alone.
    fs::remove(work / "nicht-eingetragen");

    // A full disk (here a file-size limit) while the copy is written.
    EXPECT_EQ(start_delivery_with(spam, [](Launch& l) { l.file_size_limit = 4096; }).wait(),
              EX_TEMPFAIL)
        << said().value_or("");
    EXPECT_TRUE(kept().empty()) << "no half mail";
    // The record must not name the mail before its copy is complete. An entry left here would make
    // the next delivery count as taken before, and the mail would be lost without a word.
    EXPECT_TRUE(taken().empty());
    // The copy is first written under a temporary name with this prefix; a failed write has to
    // clear it away, or each retry on a full disk would leave another one.
    for (const std::string& name : names()) {
        EXPECT_FALSE(name.starts_with(".formrow-deliver-")) << name << " left behind";
    }
    // The same bytes once more without the limit: this is the retry that EX_TEMPFAIL asks of the
    // mail system, and it has to succeed from what the failures left in the folder.
    EXPECT_EQ(deliver(spam), EX_OK) << said().value_or("");
    ASSERT_EQ(kept().size(), 1U);
    EXPECT_EQ(kept()[0].second, spam);
}

// The body of a mail: what follows its header lines.
std::string body_of(std::string_view mail) {
    // Cuts at the first blank line and skips its two newlines. The mail must have LF line ends and
    // such a blank line; a CRLF mail has no "\n\n" to find.
    return std::string(mail.substr(mail.find("\n\n") + 2));
}

// A colleague's forward of these mails as attachments (message/rfc822), with her words.
std::string attached(std::string_view words, const std::vector<std::string>& mails) {
    // The Message-ID is made from the sizes, so the same forward keeps its id when delivered again
    // and other contents usually get another one. mails must not be empty, since mails[0] is read.
    // With empty words the text part holds nothing but the signature, which the cases expect not
    // to count as words of her own.
    std::string forward = "From: Erika Muster <erika@example.org>\nTo: anmeldung@example.org\n"
                          "Subject: Fwd: Anmeldungen\nMessage-ID: <fwd-" +
                          std::to_string(words.size() + mails.size() * 7 + mails[0].size()) +
                          "@example.org>\nMIME-Version: 1.0\n"
                          "Content-Type: multipart/mixed; boundary=\"f\"\n\n--f\n"
                          "Content-Type: text/plain; charset=utf-8\n\n" +
                          std::string(words) + "\n\n-- \nErika Muster, Sekretariat\n";
    for (const std::string& mail : mails) {
        // The blank line ends the part's headers and the mail follows with its own, Message-ID
        // included, so an attached registration can be matched with one delivered alone. Each mail
        // must end in a newline for the next --f to begin a line.
        forward += "--f\nContent-Type: message/rfc822\nContent-Disposition: attachment\n\n" + mail;
    }
    return forward + "--f--\n";
}

// A colleague's forward that shows the registration inline, under a forwarding line.
std::string forwarded_inline(std::string_view words, std::string_view mail) {
    // Only the body of the registration goes in, under the forward's own Message-ID. The
    // original's id is gone, so a repeat can be recognised by nothing but its answers. The id
    // depends on the mail's size alone: two forwards of one mail with different words would share
    // it.
    return "From: Erika Muster <erika@example.org>\nSubject: WG: Anmeldung\n"
           "Message-ID: <inline-" +
           std::to_string(mail.size()) + "@example.org>\n\n" + std::string(words) +
           "\n\n-------- Weitergeleitete Nachricht --------\nBetreff: Anmeldung\n"
           "Datum: Tue, 15 Dec 2026 10:01:00 +0100\nVon: form@example.org\n\n" +
           body_of(mail);
}

// Outlook's reply: the registration below its header block, no quote marks.
std::string outlook_reply(std::string_view mail, bool with_headers) {
    // The AW: in the subject is there in both forms; with_headers decides whether In-Reply-To and
    // References back it up. The cases remove one sign after the other to show that each of them
    // is enough together with the quoted block below.
    return "From: anmeldung@example.org\nTo: person1@example.org\nSubject: AW: Anmeldung 1\n" +
           std::string(with_headers ? "In-Reply-To: <one@example.org>\n"
                                      "References: <one@example.org>\n"
                                    : "") +
           "\nDanke, Ihre Anmeldung ist angekommen.\n\n-----Urspr\xC3\xBCngliche Nachricht-----\n"
           "Von: form@example.org\nGesendet: Dienstag, 15. Dezember 2026 10:01\nAn: "
           "anmeldung@example.org\nBetreff: Anmeldung 1\n\n" +
           body_of(mail);
}

// A reply in HTML, the registration quoted in a <blockquote>.
std::string html_reply(std::string_view mail) {
    std::string html;
    // Every newline becomes a <br>, because HTML would otherwise run the labels together into one
    // line. The characters go in unescaped, so the body must not hold < or &.
    for (const char c : body_of(mail)) {
        html += c == '\n' ? std::string("<br>\n") : std::string(1, c);
    }
    return "From: anmeldung@example.org\nSubject: Re: Anmeldung 1\n"
           "In-Reply-To: <one@example.org>\nContent-Type: text/html; charset=utf-8\n\n"
           "<html><body><p>Danke!</p><blockquote type=\"cite\">" +
           html + "</blockquote></body></html>\n";
}

// What formrow-deliver said, the time and key in a kept mail's name and the time a repeated
// registration was stored left out.
std::string said_without_names(std::optional<std::string> said) {
    // No output at all and empty output both become "" here, so an expected "" does not tell them
    // apart.
    std::string text = said.value_or("");
    // The name may hold anything but white space, so this also matches the longer name a mail has
    // after --take, and both names in that message turn into NAME.
    static const std::regex kept_name(R"(nicht-eingetragen/\S+\.eml)");
    static const std::regex stored_when(R"(stored \d{4}-\d{2}-\d{2} \d{2}:\d{2} UTC)");
    return std::regex_replace(std::regex_replace(text, kept_name, "nicht-eingetragen/NAME"),
                              stored_when, "stored WHEN");
}

// The mail with these header lines added after its first.
std::string with_headers(std::string_view mail, std::string_view lines) {
    std::string changed(mail);
    // The added lines land between the first header line and the second, so each of them must end
    // in a newline; otherwise the next header would be glued to the last one.
    return changed.insert(changed.find('\n') + 1, lines);
}

// The mail with one text in it replaced by another.
std::string replaced(std::string_view mail, std::string_view from, std::string_view to) {
    std::string changed(mail);
    // Changes the first occurrence only. A text that does not occur makes replace() throw
    // std::out_of_range, so a change in the fixture's mails breaks the test openly and does not
    // leave a mail unchanged under a name that says otherwise.
    return changed.replace(changed.find(from), from.size(), to);
}

// The form's mails of these registrations in a multipart/digest (a mailing list's), each part
// without a Content-Type (message/rfc822 by RFC 2046 5.1.5) or with it.
std::string digest_of(const std::vector<std::string>& mails, bool typed) {
    // The Message-ID depends on "typed" alone, not on the mails, so two digests of the same kind
    // in one folder would count as the same mail.
    std::string digest = "From: team-request@lists.example.org\nTo: team@lists.example.org\n"
                         "Subject: team Digest, Vol 1, Issue 3\nMessage-ID: <digest-" +
                         std::string(typed ? "typed" : "bare") +
                         "@lists.example.org>\nMIME-Version: 1.0\n"
                         "Content-Type: multipart/digest; boundary=\"d\"\n\n";
    for (const std::string& mail : mails) {
        // Without the type the part starts with an empty line, that is, with no part headers at
        // all; the newline after the optional header is what ends them in both forms.
        digest +=
            std::string("--d\n") + (typed ? "Content-Type: message/rfc822\n" : "") + "\n" + mail;
    }
    return digest + "--d--\n";
}

// The form's answers as an HTML table, a cell for the label and one for the answer.
std::string html_table_form(std::string_view label_end) {
    // The labels stand in the form's own order. A case with a contact card shows that labels in
    // another order are not accepted as a form.
    const std::pair<std::string_view, std::string_view> answers[] = {
        {"E-Mail", "hanna@example.org"}, {"Name", "Hanna Beispiel"},  {"Aantal Pers.", "2"},
        {"Postcode", "50667"},           {"Place | Plaats", "Koeln"},
    };
    // label_end changes the id as well: " :" gives table-2 and ":" gives table-1.
    std::string html = "From: form@example.org\nSubject: Anmeldung\nMessage-ID: <table-" +
                       std::to_string(label_end.size()) +
                       "@example.org>\nContent-Type: text/html; charset=utf-8\n\n<table>\n";
    for (const auto& [label, answer] : answers) {
        html += "<tr><td>" + std::string(label) + std::string(label_end) + "</td><td>" +
                std::string(answer) + "</td></tr>\n";
    }
    return html + "</table>\n";
}

// Every registration a mail holds is one row, once, whatever carries it; a reply or a forward
// of a registration taken before is never a second; one stray label is no registration. Each
// case from a fresh folder: its deliveries, one after another, then the rows and the mails kept.
TEST_F(DeliverTest, EachRegistrationAMailHoldsIsOneRowOnce) {
    const std::string one = lf_mail(1, "one@example.org");
    const std::string two = lf_mail(2, "two@example.org");
    const std::string three = lf_mail(3, "three@example.org");
    // The expected rows are made from the CRLF text of the same mails that are delivered with LF,
    // so these cases also check that the line ends are converted on the way.
    const std::string r1 = row(with_crlf(one));
    const std::string r2 = row(with_crlf(two));
    const std::string r3 = row(with_crlf(three));
    const std::string words = "Hallo,\nbitte auf die Warteliste setzen.\nGruss, Erika";
    // A forward of "one" with a greeting above it; the cases use it before and after its original,
    // and without it.
    const std::string inline_one = forwarded_inline("Hallo,\nsiehe unten.", one);
    // The least that several cases treat as a registration: five labels in the form's order, one
    // on each line. Cases below indent these lines, quote them with > or change their line ends,
    // and expect the first and last of these to give a row and the quoted one not.
    const std::string form_lines = "E-Mail : karl@example.org\nName : Karl Vorstand\n"
                                   "Leeftijd | Alter (Jahre)    : 40\nAantal Pers. : 1\n"
                                   "Postcode : 50667\n";
    // A template: cases replace the word PLAIN with the text of the plain part, while the HTML
    // part holds the form in both. With a stub as plain text the row has to come from the HTML;
    // with the form in the plain part the expected row contains "Klartext:" and "Ende", so there
    // the plain part wins.
    const std::string alternative =
        "From: form@example.org\nMessage-ID: <alt@example.org>\nSubject: Anmeldung\n"
        "MIME-Version: 1.0\nContent-Type: multipart/alternative; boundary=\"a\"\n\n--a\n"
        "Content-Type: text/plain; charset=utf-8\n\nPLAIN\n--a\n"
        "Content-Type: text/html; charset=utf-8\n\n<html><body><p>" +
        [&] {
            std::string html;
            for (const char c : form_lines) {
                // No newline is added after the <br>, so the line structure of the form survives
                // only if the tags are turned into line breaks.
                html += c == '\n' ? std::string("<br>") : std::string(1, c);
            }
            return html;
        }() +
        "</p></body></html>\n--a--\n";
    const std::string original = forwarded_original();
    const std::string forward = corpus("forwarded-attachment.eml");
    // The saved counterpart of the mail attached in the corpus's forward. Forward and original are
    // both expected to give this one row, in either order of delivery.
    const std::string form_row = row(corpus("utf8-qp.saved"));
    const auto kept_said = [](std::string_view why) {
        return "formrow-deliver: " + std::string(why) + ": kept as nicht-eingetragen/NAME\n";
    };
    // Names Person 1, so it fits only repeats of lf_mail(1). The time of storing is replaced by
    // WHEN in said_without_names().
    const std::string repeat_said = "formrow-deliver: a repeat of the registration of Person 1 "
                                    "stored WHEN: no second row; kept as nicht-eingetragen/NAME\n";
    const std::string words_said = "formrow-deliver: its own words besides the registration it "
                                   "carries: the row is stored; kept as nicht-eingetragen/NAME\n";
    // Has a reply's headers but neither Re: in the subject nor a quoted block, and is expected to
    // give its own row: In-Reply-To alone does not make a reply.
    const std::string threaded_two =
        with_headers(two, "In-Reply-To: <one@example.org>\nReferences: <one@example.org>\n");
    // The opposite trap: the subject begins with "Re:", yet no header and no quotation speaks for
    // a reply. The next mail has "Re" in the middle of its subject.
    const std::string titled_re = replaced(lf_mail(4, "four@example.org"), "Subject: Anmeldung",
                                           "Subject: Re:Connect Anmeldung");
    const std::string titled_restart = replaced(
        lf_mail(4, "four@example.org"), "Subject: Anmeldung", "Subject: Anmeldung Re-Start");
    const std::string auto_reply =
        "From: person1@example.org\nAuto-Submitted: auto-replied\nSubject: Automatische Antwort: "
        "Anmeldung 1\n\nIch bin bis 4. Januar nicht im Buero.\n\n" +
        body_of(one);
    const std::string auto_generated_form =
        with_headers(lf_mail(5, "five@example.org"), "Auto-Submitted: auto-generated\n");
    // The three bounces carry "one" whole, with its headers, as plain text and not as a MIME part.
    // Each shows other signs: this one the sender and the line above the copy, the next the
    // subject, the third the copy line with an ordinary sender and subject.
    const std::string bounce_by_sender =
        "From: MAILER-DAEMON@mx.example.org\nTo: form@example.org\n"
        "Subject: failure notice\n\nHi. This is the qmail-send "
        "program.\nI'm afraid I wasn't able to deliver your "
        "message.\n\n--- Below this line is a copy of the "
        "message.\n\n" +
        one;
    const std::string bounce_by_subject =
        "From: mail@mx.example.org\nSubject: Undelivered Mail Returned to Sender\n\n"
        "The mail could not be delivered.\n\n" +
        one;
    const std::string bounce_by_copy_line =
        "From: mail@mx.example.org\nSubject: Mail an person1\n\nThis message was created "
        "automatically.\n\n------ This is a copy of the message, including all the headers. "
        "------\n\n" +
        one;
    // Sender and subject are rewritten and a footer is added, as lists do, but the Message-ID
    // stays. It is expected to be silent and to keep nothing, whereas the same answers under a new
    // id are reported as a repeat and kept.
    const std::string list_copy = replaced(replaced(one, "From: form@example.org",
                                                    "From: form via team <team@lists.example.org>"),
                                           "Subject: Anmeldung 1", "Subject: [team] Anmeldung 1") +
                                  "-- \nteam mailing list\nhttps://lists.example.org/team\n";
    // A new Message-ID and the same answers, so the record of ids alone cannot recognise it.
    // Delivered a third time it is known by its id, hence the case that expects no message and
    // still one kept mail.
    const std::string resent = with_headers(lf_mail(1, "one-resent@example.org"),
                                            "Date: Wed, 16 Dec 2026 10:01:00 +0100\n");
    // Two sets of answers in one text under a single Message-ID, so neither the mail nor its id
    // can stand for one registration: the text has to be split.
    const auto summary_of = [&](std::string_view id) {
        return "From: form@example.org\nSubject: Tageszusammenfassung\nMessage-ID: <" +
               std::string(id) + ">\n\nAnmeldungen von heute:\n\n" + body_of(one) + "\n" +
               body_of(two);
    };
    const std::string summary = summary_of("summary@example.org");
    // Each row gets the summary's From and Subject. In the expected rows the line "Anmeldungen von
    // heute:" belongs to the first registration only, and the second begins directly at its first
    // label.
    const std::string summary_head =
        "Subject: Tageszusammenfassung\r\n\r\n"; // the header lines each of its rows keeps
    // A reply by subject and header, yet its row is expected: a registration attached as a mail of
    // its own counts, while the same answers quoted in a reply's text do not. The sentence above
    // it is why the reply is kept as well.
    const std::string reply_attaching =
        "From: anmeldung@example.org\nTo: person1@example.org\nSubject: AW: Anmeldung 1\n"
        "In-Reply-To: <one@example.org>\nMessage-ID: <reply-attaching@example.org>\n"
        "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"r\"\n\n--r\n"
        "Content-Type: text/plain; charset=utf-8\n\nIhre Anmeldung kam bei uns nie an, hier "
        "ist sie.\n--r\nContent-Type: message/rfc822\n\n" +
        one + "--r--\n";
    // One digit more in the postcode and a new Message-ID. A single changed answer makes this a
    // new registration and not a repeat.
    const std::string corrected =
        replaced(lf_mail(1, "correction@example.org"), "Postcode : 1", "Postcode : 11");
    // Comes from the person and not from the form, with a sentence put in before the first label.
    // The searched text "\n\nE-Mail" is the blank line after the headers together with the start
    // of the form.
    const std::string correction = replaced(
        replaced(corrected, "From: form@example.org", "From: person1@example.org"), "\n\nE-Mail",
        "\n\nbitte meine Postleitzahl \xC3\xA4ndern, hier nochmal "
        "alles:\n\nE-Mail");
    // All answers but the name are equal, as for two people of one household; the name has to
    // count when repeats are looked for.
    const std::string other_name =
        replaced(lf_mail(1, "other-name@example.org"), "Name : Person 1", "Name : Person Eins");
    // Person 6 is delivered in no other mail of the cases that use this one, so the refusal cannot
    // come from the record: the mail itself has to show that it is a reply. A second case strips
    // the header and the Re: and leaves just the "Am ... schrieb" line.
    const std::string never_taken_reply =
        "From: anmeldung@example.org\nSubject: Re: Anmeldung 6\nIn-Reply-To: <six@example.org>\n\n"
        "Danke, wir melden uns.\n\nAm 15.12.2026 um 10:01 schrieb form@example.org:\n" +
        body_of(lf_mail(6));
    // Takes In-Reply-To and the AW: out of Outlook's reply, which leaves References and the block
    // with Von, Gesendet, An and Betreff as signs.
    const std::string references_reply =
        replaced(replaced(outlook_reply(lf_mail(6), true), "In-Reply-To: <one@example.org>\n", ""),
                 "AW: Anmeldung 1", "Anmeldung 6");
    // The deliveries go one after another into the same folder. "rows" and "kept" describe the
    // folder after the last one; messages of earlier deliveries are not compared, only their exit
    // code is.
    struct Case {
        std::string_view what;
        std::vector<std::string> deliveries;
        std::vector<std::string> rows;
        std::size_t kept;
        std::string last_said; // by the last delivery
    };
    // Three rules run through the expected values. A single new row is stored without a word,
    // while several from one mail are counted ("3 rows stored"). A mail is kept beside its rows
    // when it says or holds something the rows do not: her own words, a repeat, or a ninth mail in
    // a digest of which eight are read. A mail taken before adds neither row nor copy, unless it
    // brings words of its own.
    const Case cases[] = {
        {"three registrations forwarded as attachments in one mail",
         {attached("", {one, two, three})},
         {r1, r2, r3},
         0,
         "formrow-deliver: 3 rows stored\n"},
        {"... and each again, alone",
         {attached("", {one, two, three}), one, two, three},
         {r1, r2, r3},
         0,
         ""},
        {"... two taken before, then all three in a forward",
         {one, two, attached("", {one, two, three})},
         {r1, r2, r3},
         0,
         ""},
        {"a colleague's forward of a registration taken before, with words of her own",
         {one, attached(words, {one})},
         {r1},
         1,
         kept_said("its own words besides a registration taken before")},
        {"... without words of her own (a signature only)",
         {one, attached("", {one})},
         {r1},
         0,
         ""},
        {"a forward of a new registration, with words of her own",
         {attached(words, {two})},
         {r2},
         1,
         words_said},
        {"the corpus's forward (an attachment, words of her own), then its original",
         {forward, original},
         {form_row},
         1,
         ""},
        {"the original, then its forward",
         {original, forward},
         {form_row},
         1,
         kept_said("its own words besides a registration taken before")},
        {"an Outlook reply quoting the registration without >",
         {one, outlook_reply(one, true)},
         {r1},
         1,
         kept_said("not a registration (a reply)")},
        {"... known by its subject alone",
         {one, outlook_reply(one, false)},
         {r1},
         1,
         kept_said("not a registration (a reply)")},
        {"... known by its headers alone (a subject without Re:)",
         {one,
          [&] {
              std::string reply = outlook_reply(one, true);
              // Removes the four characters "AW: ", so the subject equals the original's and only
              // the headers and the quoted block remain.
              return reply.replace(reply.find("AW: "), 4, "");
          }()},
         {r1},
         1,
         kept_said("not a registration (a reply)")},
        {"... when the registration was never taken: still a reply",
         {outlook_reply(one, true)},
         {},
         1,
         kept_said("not a registration (a reply)")},
        {"an HTML reply quoting it in a blockquote",
         {one, html_reply(one)},
         {r1},
         1,
         kept_said("not a registration (a reply)")},
        {"an inline forward of a registration taken before: a repeat, her words kept",
         {one, inline_one},
         {r1},
         1,
         "formrow-deliver: a repeat of the registration of Person 1 stored WHEN: no second row; "
         "with words of its own: kept as nicht-eingetragen/NAME\n"},
        {"an inline forward of one never taken: its row, her words kept",
         {inline_one},
         {row(with_crlf(inline_one))},
         1,
         words_said},
        {"an inline forward, then its original: a repeat",
         {inline_one, one},
         {row(with_crlf(inline_one))},
         2,
         repeat_said},
        {"an inline forward that keeps the reply's headers",
         {[&] {
             // A forward that carries References like a reply does. Its subject begins with WG:
             // and it stands under a forwarding line, so it is still expected to give a row.
             std::string with_references = inline_one;
             // Inserted at the end of the last header line, so the new header brings its own
             // newline in front and the blank line behind it stays whole. The expected row has the
             // header at the same place, with CRLF.
             return with_references.insert(with_references.find("\n\n"),
                                           "\nReferences: <x@example.org>");
         }()},
         {row(with_crlf(inline_one)
                  .insert(with_crlf(inline_one).find("\r\n\r\n"),
                          "\r\nReferences: <x@example.org>"))},
         1,
         words_said},
        {"two registrations of the same text under two Message-IDs, from the form: a repeat",
         {one, replaced(one, "one@", "uno@")},
         {r1},
         1,
         repeat_said},
        {"a newsletter with a line Name : Karl Vorstand",
         {"Subject: Vereinsnachrichten\n\nUnser neuer Vorstand:\nName : Karl Vorstand\n"
          "Telefon: 0221 12345\n"},
         {},
         1,
         kept_said("not a registration (no form)")},
        {"a newsletter that holds a registration after all",
         {"Subject: Vereinsnachrichten\nMessage-ID: <news@example.org>\n\nUnser neuer Vorstand "
          "hat sich angemeldet:\n" +
          form_lines},
         {row("Subject: Vereinsnachrichten\r\n\r\nUnser neuer Vorstand hat sich angemeldet:\r\n" +
              with_crlf(form_lines))},
         1,
         words_said},
        {"Dutch text: Leeftijdsgrenzen",
         {"Subject: Kamp\n\nLeeftijdsgrenzen gelden ook voor begeleiders.\nAantal Pers. : 2\n"},
         {},
         1,
         kept_said("not a registration (no form)")},
        {"a mail that quotes a registration with > (no reply's marks)",
         {"Subject: Weiterleitung\n\nHier die Daten:\n> " +
          std::regex_replace(form_lines, std::regex("\n(.)"), "\n> $1")},
         {},
         1,
         kept_said("not a registration (no form)")},
        {"a contact card whose labels are not in the form's order",
         {"Subject: Kontakt\n\nName : Karl Vorstand\nE-Mail : karl@example.org\n"
          "Postcode : 50667\nPlace | Plaats : Koeln\n"},
         {},
         1,
         kept_said("not a registration (no form)")},
        {"a French signature",
         {"Subject: Question\n\nBonjour,\n--\nJean\nE-Mail : jean@example.fr\n"},
         {},
         1,
         kept_said("not a registration (no form)")},
        {"the labels after no-break spaces (HTML's &nbsp;) in text/plain",
         {"Subject: Anmeldung\nContent-Type: text/plain; charset=utf-8\n\n\xC2\xA0" +
          std::regex_replace(form_lines, std::regex("\n(.)"), "\n\xC2\xA0$1")},
         {row("Subject: Anmeldung\r\n\r\n\xA0" +
              std::regex_replace(with_crlf(form_lines), std::regex("\r\n(.)"), "\r\n\xA0$1"))},
         0,
         ""},
        {"the labels indented by spaces and TABs",
         {"Subject: Anmeldung\n\n  " +
          std::regex_replace(form_lines, std::regex("\n(.)"), "\n\t$1")},
         {row("Subject: Anmeldung\r\n\r\n  " +
              std::regex_replace(with_crlf(form_lines), std::regex("\r\n(.)"), "\r\n\t$1"))},
         0,
         ""},
        {"a form mail whose lines end in CR alone",
         {"Subject: Anmeldung\n\n" + std::regex_replace(form_lines, std::regex("\n"), "\r")},
         {row("Subject: Anmeldung\r\n\r\n" +
              std::regex_replace(form_lines, std::regex("\n"), "\r"))},
         0,
         ""},
        {"multipart/alternative: a stub plain part, the form in HTML",
         {std::regex_replace(alternative, std::regex("PLAIN"),
                             "Diese Nachricht ist im HTML-Format.")},
         {row("From: form@example.org\r\nSubject: Anmeldung\r\n\r\n" + with_crlf(form_lines))},
         0,
         ""},
        // Which registration a mail carries: its answers, whatever the mail.
        {"a form mailer that threads its notifications: each its row",
         {one, threaded_two},
         {r1, row(with_crlf(threaded_two))},
         0,
         ""},
        {"a form titled \"Re:Connect Anmeldung\": its row",
         {titled_re},
         {row(with_crlf(titled_re))},
         0,
         ""},
        {"... and \"Anmeldung Re-Start\" without reply headers",
         {titled_restart},
         {row(with_crlf(titled_restart))},
         0,
         ""},
        {"an auto-reply quoting the form",
         {one, auto_reply},
         {r1},
         1,
         kept_said("not a registration (an automatic reply)")},
        {"a form's notification marked auto-generated: its row",
         {auto_generated_form},
         {row(with_crlf(auto_generated_form))},
         0,
         ""},
        {"a plain-text bounce by its sender and copy line",
         {one, bounce_by_sender},
         {r1},
         1,
         kept_said("not a registration (a delivery or read report)")},
        {"... by its subject alone",
         {bounce_by_subject},
         {},
         1,
         kept_said("not a registration (a delivery or read report)")},
        {"... by its copy line alone",
         {bounce_by_copy_line},
         {},
         1,
         kept_said("not a registration (a delivery or read report)")},
        {"the same registration through a mailing list, the same Message-ID: taken before",
         {one, list_copy},
         {r1},
         0,
         ""},
        {"the form sends the same submission again a day later",
         {one, resent},
         {r1},
         1,
         repeat_said},
        {"... and the repeat delivered again: nothing more", {one, resent, resent}, {r1}, 1, ""},
        {"a daily summary of two registrations taken",
         {one, two, summary},
         {r1, r2},
         1,
         "formrow-deliver: a repeat of the registration of Person 1 stored WHEN: no second row; "
         "a repeat of the registration of Person 2 stored WHEN: no second row; kept as "
         "nicht-eingetragen/NAME\n"},
        {"a summary of two registrations never taken: each its row",
         {summary},
         {row(with_crlf("From: form@example.org\n" + summary_head +
                        "Anmeldungen von heute:\r\n\r\n" + body_of(one) + "\n")),
          row(with_crlf("From: form@example.org\n" + summary_head + body_of(two)))},
         0,
         "formrow-deliver: 2 rows stored\n"},
        {"a multipart/digest of three, its parts without a Content-Type",
         {digest_of({one, two, three}, false), one},
         {r1, r2, r3},
         0,
         ""},
        {"... with message/rfc822 parts",
         {digest_of({one, two, three}, true)},
         {r1, r2, r3},
         0,
         "formrow-deliver: 3 rows stored\n"},
        {"a digest of more mails than are read: those read their rows, the digest kept",
         {digest_of({one, two, three, lf_mail(4), lf_mail(5), lf_mail(6), lf_mail(7), lf_mail(8),
                     lf_mail(9)},
                    true)},
         {r1, r2, r3, row(with_crlf(lf_mail(4))), row(with_crlf(lf_mail(5))),
          row(with_crlf(lf_mail(6))), row(with_crlf(lf_mail(7))), row(with_crlf(lf_mail(8)))},
         1,
         "formrow-deliver: 8 rows stored; it holds more mails than are read (8): the others are "
         "not taken: kept as nicht-eingetragen/NAME\n"},
        {"an HTML reply without a reply's headers, the form in a mail program's blockquote",
         {replaced(replaced(html_reply(lf_mail(6)), "In-Reply-To: <one@example.org>\n", ""),
                   "Subject: Re: ", "Subject: ")},
         {},
         1,
         kept_said("not a registration (no form)")},
        {"a reply attaching the registration that never came: its row, the reply's words kept",
         {reply_attaching},
         {r1},
         1,
         words_said},
        {"a colleague's inline forward of a new registration with her words",
         {forwarded_inline("bitte eintragen, danke", two)},
         {row(with_crlf(forwarded_inline("bitte eintragen, danke", two)))},
         1,
         words_said},
        {"a registrant's correction as a new mail: the new answers a row, her words kept",
         {one, correction},
         {r1, row(with_crlf(correction))},
         1,
         words_said},
        {"two persons whose answers differ only in the name: two rows",
         {one, other_name},
         {r1, row(with_crlf(other_name))},
         0,
         ""},
        {"a genuine reply quoting a registration never taken, under \"Am ... schrieb\"",
         {never_taken_reply},
         {},
         1,
         kept_said("not a registration (a reply)")},
        {"... without reply headers: the attribution line tells",
         {replaced(replaced(never_taken_reply, "In-Reply-To: <six@example.org>\n", ""),
                   "Re: ", "")},
         {},
         1,
         kept_said("not a registration (a reply)")},
        {"a reply with only References, the form under Outlook's header block",
         {references_reply},
         {},
         1,
         kept_said("not a registration (a reply)")},
        {"an HTML form whose cells put the label and its answer apart",
         {html_table_form(" :")},
         {row("From: form@example.org\r\nSubject: Anmeldung\r\n\r\nE-Mail : "
              "hanna@example.org\r\nName : Hanna Beispiel\r\nAantal Pers. : 2\r\nPostcode : "
              "50667\r\nPlace | Plaats : Koeln\r\n")},
         0,
         ""},
        {"... with labels that formrow does not find (\"Name:\")",
         {html_table_form(":")},
         {},
         1,
         kept_said("not a registration (no form formrow can read)")},
        {"multipart/alternative: the form in the plain part too",
         {std::regex_replace(alternative, std::regex("PLAIN"),
                             "Klartext:\n" + form_lines + "Ende")},
         {row("From: form@example.org\r\nSubject: Anmeldung\r\n\r\nKlartext:\r\n" +
              with_crlf(form_lines) + "Ende")},
         0,
         ""},
    };
    for (const Case& c : cases) {
        // A fresh folder also means a fresh record. Many cases deliver the same mails with the
        // same Message-IDs, which would otherwise count as taken before from an earlier case.
        for (const std::string& name : names()) {
            fs::remove_all(work / name);
        }
        for (const std::string& mail : c.deliveries) {
            // Refused mails and repeats have to end with EX_OK too: once a mail is kept aside,
            // another delivery would gain nothing.
            EXPECT_EQ(deliver(mail), EX_OK) << c.what << ": " << said().value_or("");
        }
        // The order counts as well: rows stand in the order of delivery, and those of one mail in
        // the order in which it holds them.
        EXPECT_EQ(rows(), c.rows) << c.what;
        EXPECT_EQ(kept().size(), c.kept) << c.what;
        EXPECT_EQ(said_without_names(said()), c.last_said) << c.what;
    }
}

// The office has the last word: a mail kept aside that it judges a registration becomes its
// row by --take, once; a kept mail whose row is stored gives none. Each case from a fresh
// folder: its deliveries, then --take of the mail kept by the last of them, twice.
TEST_F(DeliverTest, AKeptMailTakenByTheOfficeIsItsRowOnce) {
    const std::string one = lf_mail(1, "one@example.org");
    // Differs from "one" in the Message-ID alone, so its delivery is kept as a repeat and --take
    // has to store it against that judgement.
    const std::string again = replaced(one, "one@", "again@");
    // Holds a single label and no form. Its expected row is made from the whole mail as it came,
    // so --take does not ask for the form's shape.
    const std::string reply =
        "From: jutta@example.org\nSubject: Re: Anmeldung\nIn-Reply-To: <x@example.org>\n\n"
        "Wir kommen zu zweit, bitte eintragen.\nName : Jutta\n";
    // Its row is stored by the delivery itself and the mail is kept only for the words, so --take
    // finds it in the record and must not add a second row.
    const std::string words = forwarded_inline("bitte eintragen, danke", one);
    struct Case {
        std::string_view what;
        std::vector<std::string> deliveries;
        std::vector<std::string> rows; // after the --take
        std::string first_said;        // by the first --take
    };
    // Holds two names, the one the file had and the one it has afterwards; both are replaced by
    // NAME before the comparison.
    const std::string taken_said = "formrow-deliver: the row is stored; taken from "
                                   "nicht-eingetragen/NAME (now nicht-eingetragen/NAME)\n";
    const Case cases[] = {
        {"a repeat that was a second booking",
         {one, again},
         {row(with_crlf(one)), row(with_crlf(again))},
         taken_said},
        {"a mail without the form's shape: its own text",
         {reply},
         {row(with_crlf(reply))},
         taken_said},
        {"a mail kept for its words beside its stored row: no second row",
         {words},
         {row(with_crlf(words))},
         "formrow-deliver: taken before (in the record): nothing stored again\n"},
    };
    for (const Case& c : cases) {
        for (const std::string& name : names()) {
            fs::remove_all(work / name);
        }
        for (const std::string& mail : c.deliveries) {
            // ASSERT, since all that follows works on the mail these deliveries leave behind.
            ASSERT_EQ(deliver(mail), EX_OK) << c.what << ": " << said().value_or("");
        }
        // Read before --take runs: the file may be renamed by it, and the old name and the bytes
        // are needed for the comparisons below.
        const auto kept_mails = kept();
        ASSERT_EQ(kept_mails.size(), 1U) << c.what;
        const std::string name = "nicht-eingetragen/" + kept_mails[0].first;
        // Standard input stays empty, as the mail comes from the file. The name is given relative
        // to the work folder, and it stays the old one however often this is called.
        const auto take = [&] {
            return start_delivery("", {"--take", work.path().string(), name}).wait();
        };
        EXPECT_EQ(take(), EX_OK) << c.what << ": " << said().value_or("");
        EXPECT_EQ(said_without_names(said()), c.first_said) << c.what;
        EXPECT_EQ(rows(), c.rows) << c.what;
        // The suffix is tied to the expected message: a take that stores the row renames the file,
        // and one that finds the row in the record leaves the name alone. The check below compares
        // in both directions.
        const bool renamed = c.first_said == taken_said;
        ASSERT_EQ(kept().size(), 1U) << c.what;
        EXPECT_EQ(kept()[0].first.ends_with("-eingetragen.eml"), renamed) << kept()[0].first;
        // Renaming must not alter the content, since this file is the only copy of the mail as it
        // was delivered.
        EXPECT_EQ(kept()[0].second, kept_mails[0].second) << c.what << ": the mail as it came";
        // Once: the same file again, or under its new name.
        EXPECT_EQ(start_delivery(
                      "", {"--take", work.path().string(), "nicht-eingetragen/" + kept()[0].first})
                      .wait(),
                  EX_OK)
            << c.what;
        // The second take goes by the file's present name and is still recognised, so the record
        // identifies the mail by something other than its file name.
        EXPECT_EQ(said(), "formrow-deliver: taken before (in the record): nothing stored again\n")
            << c.what;
        EXPECT_EQ(rows(), c.rows) << c.what << ": taken once";
        if (renamed) {
            // EX_NOINPUT means that the input file does not exist. It differs from the EX_OK for a
            // mail already taken, so the office can tell a stale name from a row that is stored.
            EXPECT_EQ(take(), EX_NOINPUT) << c.what << ": the old name is gone";
        }
    }
    // Both names lead to files outside nicht-eingetragen/, the table by way of ".." and the record
    // in the work folder itself. The expected code is the one for a wrong call, EX_USAGE, and not
    // EX_NOINPUT: such a name is refused for where it points.
    EXPECT_EQ(start_delivery("", {"--take", work.path().string(), "../tabelle.csv"}).wait(),
              EX_USAGE);
    EXPECT_EQ(start_delivery("", {"--take", work.path().string(), ".formrow-deliver-ids"}).wait(),
              EX_USAGE);
}

} // namespace
} // namespace formrow::testing
