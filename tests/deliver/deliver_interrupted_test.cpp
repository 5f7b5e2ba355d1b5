// Each registration once, whatever ends a delivery and wherever: signals that a mail system's
// timeout or a service manager sends to the delivery or its whole process group, kills, a full
// file system. The mail system delivers the mail again until it is answered 0; in the end the
// table holds its row exactly once. Each moment is made certain, not hoped for: formrow's
// write is held back (strace's fault injection) while the signal comes, or a script around
// formrow signals at the moment it stands for.
#include "deliver_fixture.hpp"

#include <csignal>
#include <thread>

namespace formrow::testing {
namespace {

// formrow with its first positioned write (the row) held back for a while.
constexpr std::string_view formrow_slow_to_write =
    "strace -f -qq -o /dev/null -E ASAN_OPTIONS=detect_leaks=0 -e trace=pwrite64 "
    "-e inject=pwrite64:delay_enter=1500000:when=1 "
    "\"$formrow\"";

TEST_F(DeliverTest, EachRegistrationOnceWhateverEndsItsDelivery) {
    const std::string mail = lf_mail(5, "interrupted@example.org");
    const std::string record = (work / ".formrow-deliver-ids").string();
    const auto under_strace = [this, record](std::string_view inject) {
        return [this, record, inject = std::string(inject)](Launch& l) {
            // LeakSanitizer cannot work under ptrace: a sanitized build would end with 1.
            l.arguments = {"-qq",
                           "-E",
                           "ASAN_OPTIONS=detect_leaks=0",
                           "-o",
                           "/dev/null",
                           "-P",
                           record,
                           "-e",
                           "trace=write",
                           "-e",
                           inject,
                           l.program.string(),
                           work.path().string()};
            l.program = "/usr/bin/strace";
        };
    };
    struct Case {
        std::string_view what;
        std::string script; // around formrow
        std::function<void(Launch&)> adjust;
        int first_status; // of the interrupted delivery; -1: killed
    };
    const Case cases[] = {
        {"SIGTERM to the group while formrow writes",
         std::string(formrow_slow_to_write) + " & sleep 0.5; kill -TERM 0; wait",
         {},
         EX_OK},
        {"SIGKILL to formrow-deliver alone while formrow runs",
         std::string(formrow_slow_to_write) + " & sleep 0.5; kill -KILL $PPID; wait",
         {},
         -1},
        {"SIGKILL to the group before formrow writes",
         std::string(formrow_slow_to_write) + " & sleep 0.5; kill -KILL 0",
         {},
         -1},
        {"SIGKILL to the group between the row and formrow's protocol",
         "strace -f -qq -o /dev/null -E ASAN_OPTIONS=detect_leaks=0 -e trace=pwrite64 "
         "-e inject=pwrite64:signal=KILL:when=2 "
         "\"$formrow\"; kill -KILL 0",
         {},
         -1},
        {"SIGTERM after formrow ended and before the record",
         "\"$formrow\"; status=$?; kill -TERM $PPID; exit $status",
         {},
         EX_OK},
        {"a full file system when the pending line is written", "exec \"$formrow\"",
         under_strace("inject=write:error=ENOSPC:when=1"), EX_TEMPFAIL},
        {"a full file system when the line that completes it is written", "exec \"$formrow\"",
         under_strace("inject=write:error=ENOSPC:when=2"), EX_OK},
    };
    for (const Case& c : cases) {
        for (const std::string& name : names()) {
            std::filesystem::remove_all(work / name);
        }
        put("tabelle.csv", header());
        wrap_formrow(c.script);
        const int status = start_delivery_with(mail, [&](Launch& l) {
                               l.own_process_group = true;
                               if (c.adjust) {
                                   c.adjust(l);
                               }
                           }).wait();
        EXPECT_EQ(status, c.first_status) << c.what << ": " << said().value_or("");
        // Delivered again at once, as a mail system may, while an orphaned formrow still runs.
        wrap_formrow("exec \"$formrow\"");
        int again = EX_TEMPFAIL;
        for (int tries = 0; tries < 3 && again != EX_OK; ++tries) {
            again = deliver(mail);
            EXPECT_TRUE(again == EX_OK || again == EX_TEMPFAIL) << c.what << ": " << again;
        }
        EXPECT_EQ(again, EX_OK) << c.what << ": " << said().value_or("");
        EXPECT_EQ(rows(), std::vector<std::string>{row(with_crlf(mail))}) << c.what;
        EXPECT_EQ(taken().size(), 1U) << c.what;
    }
}

// A mail that is no registration, killed at each step of keeping it aside (before its copy has
// its name; after, before the line that completes its pending line): delivered again, it is
// kept once, never lost.
TEST_F(DeliverTest, EachKeptMailOnceWhateverEndsItsDelivery) {
    const std::string spam = "From: deals@spam.example\nMessage-ID: <kill@spam.example>\n"
                             "Subject: Angebot\n\nJetzt kaufen!\n";
    const std::string record = (work / ".formrow-deliver-ids").string();
    struct Case {
        std::string_view what;
        std::vector<std::string> strace; // what is traced, and where the kill comes
    };
    const Case cases[] = {
        {"killed before the copy has its name",
         {"-e", "trace=linkat", "-e", "inject=linkat:signal=KILL:when=2"}},
        {"killed before the line that completes the pending one",
         {"-P", record, "-e", "trace=write", "-e", "inject=write:signal=KILL:when=2"}},
    };
    for (const Case& c : cases) {
        for (const std::string& name : names()) {
            std::filesystem::remove_all(work / name);
        }
        const int status = start_delivery_with(spam, [&](Launch& l) {
                               std::vector<std::string> arguments{
                                   "-qq", "-E", "ASAN_OPTIONS=detect_leaks=0", "-o", "/dev/null"};
                               arguments.insert(arguments.end(), c.strace.begin(), c.strace.end());
                               arguments.push_back(l.program.string());
                               arguments.push_back(work.path().string());
                               l.arguments = arguments;
                               l.program = "/usr/bin/strace";
                           }).wait();
        EXPECT_NE(status, EX_OK) << c.what << ": the kill came";
        EXPECT_EQ(deliver(spam), EX_OK) << c.what << ": " << said().value_or("");
        EXPECT_EQ(deliver(spam), EX_OK) << c.what << ": " << said().value_or("");
        const auto kept_mails = kept();
        ASSERT_EQ(kept_mails.size(), 1U) << c.what;
        EXPECT_EQ(kept_mails[0].second, spam) << c.what;
        EXPECT_EQ(taken().size(), 1U) << c.what;
    }
}

// The key of a mail is the same however it was handed over: with formail's trailing empty
// line, without its last line end, its header lines folded otherwise by a relay.
TEST_F(DeliverTest, SameMailWhateverItsLastLineEndsOrFolds) {
    const std::string head = "From: Anmeldeformular <formular@example.org>\n"
                             "Subject: Anmeldung Sommerfreizeit\nMessage-ID: <same@example.org>\n";
    const std::string date = "Date: Mon, 14 Dec 2026 18:03:11 +0100\n";
    const std::string body = "\nE-Mail : same@example.org\nName : Same\nAantal Pers. : 1\n"
                             "Postcode : 1\nText : x\nDatenschutz |\n";
    const std::string mail = head + date + body;
    // Without a Message-ID, the mail's bytes alone are its key.
    const std::string anonymous = "From: Anmeldeformular <formular@example.org>\n" + date + body;
    struct Case {
        std::string_view what;
        std::string first;
        std::string again;
    };
    const Case cases[] = {
        {"formail's trailing empty line", mail, mail + "\n"},
        {"without its last line end", mail, mail.substr(0, mail.size() - 1)},
        {"with CR LF line ends", mail, with_crlf(mail)},
        {"the Date refolded with a TAB", mail,
         head + "Date: Mon, 14 Dec 2026\n\t18:03:11 +0100\n" + body},
        {"the Date refolded where its blank was", mail,
         head + "Date: Mon,\n 14 Dec 2026 18:03:11 +0100\n" + body},
        {"no Message-ID, formail's trailing empty line", anonymous, anonymous + "\n"},
        {"no Message-ID, without its last line end", anonymous,
         anonymous.substr(0, anonymous.size() - 1)},
    };
    for (const Case& c : cases) {
        for (const std::string& name : names()) {
            std::filesystem::remove_all(work / name);
        }
        EXPECT_EQ(deliver(c.first), EX_OK) << c.what;
        EXPECT_EQ(deliver(c.again), EX_OK) << c.what << ": " << said().value_or("");
        // Known by its key, as taken before (with nothing to say), not only by its answers as a
        // repeat.
        EXPECT_EQ(said(), "") << c.what;
        EXPECT_EQ(rows().size(), 1U) << c.what;
    }
    // A Message-ID with a blank in it, delivered twice; a folded Subject is one line with one
    // blank where it was folded.
    for (const std::string& name : names()) {
        std::filesystem::remove_all(work / name);
    }
    const std::string odd =
        "Subject: Anmeldung\n\tSommerfreizeit 2027\nMessage-ID: <a b@example.org>\n" + body;
    EXPECT_EQ(deliver(odd), EX_OK);
    EXPECT_EQ(deliver(odd), EX_OK);
    EXPECT_EQ(rows().size(), 1U);
    EXPECT_TRUE(
        get("mail.txt").value_or("").starts_with("Subject: Anmeldung Sommerfreizeit 2027\r\n\r\n"))
        << get("mail.txt").value_or("");
}

} // namespace
} // namespace formrow::testing
