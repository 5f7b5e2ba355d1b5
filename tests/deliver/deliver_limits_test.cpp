// formrow-deliver at its limits: a lock that is never let go, and a mail far larger than the
// memory it may use. Slow on purpose (the wait is a minute; the mail is 200 MB).
#include "deliver_fixture.hpp"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

namespace formrow::testing {
namespace {

void block_all_signals() {
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_BLOCK, &all, nullptr);
}

// The lock wait ends after 60 seconds even when the signal a timer would send is blocked.
TEST_F(DeliverTest, LockWaitEndsWithoutAnySignal) {
    const int lock = ::open((work / ".formrow-deliver.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(deliver(lf_mail(1), block_all_signals), EX_TEMPFAIL);
    const auto waited = std::chrono::steady_clock::now() - started;
    ::close(lock);
    EXPECT_NE(said().value_or("").find("held the folder for 60 seconds"), std::string::npos)
        << said().value_or("");
    EXPECT_GE(waited, std::chrono::seconds(60));
    EXPECT_EQ(get("mail.txt"), std::nullopt);
}

// A mail near the bound that a delivery decodes, in an address space that could not hold it
// twice: the attachment is never held in memory.
TEST_F(DeliverTest, LargeMailIsDeliveredUnderAnAddressSpaceLimit) {
#ifdef FORMROW_SANITIZED
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit any address-space limit";
#endif
    std::string mail = "Subject: big\nMessage-ID: <big@example.org>\nMIME-Version: 1.0\n"
                       "Content-Type: multipart/mixed; boundary=b\n\n--b\n"
                       "Content-Type: text/plain; charset=utf-8\n\nE-Mail : a@example.org\nName : "
                       "Gro\xC3\x9F\nAantal Pers. : 1\nPostcode : 1\n--b\n"
                       "Content-Type: application/octet-stream\n"
                       "Content-Disposition: attachment\nContent-Transfer-Encoding: base64\n\n";
    const std::string line = std::string(76, 'A') + "\n";
    constexpr std::size_t mail_size = 60u << 20;
    mail.reserve(mail_size + 100);
    while (mail.size() < mail_size) {
        mail += line;
    }
    mail += "--b--\n";
    constexpr rlim_t limit = 110u << 20;
    EXPECT_EQ(deliver(mail,
                      [] {
                          const rlimit as{limit, limit};
                          ::setrlimit(RLIMIT_AS, &as);
                      }),
              EX_OK)
        << said().value_or("");
    const std::string stored = get("mail.txt").value_or("");
    EXPECT_NE(stored.find("Name : Gro\xDF"), std::string::npos) << stored;
    EXPECT_LT(stored.size(), 1000U);
}

// A mail that cannot even be mapped under the mail system's memory limit is delivered again
// (75), never stored empty; an empty mail before it changes nothing; without the limit, its
// row is stored.
TEST_F(DeliverTest, MailTooLargeToMapIsDeliveredAgain) {
#ifdef FORMROW_SANITIZED
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit any address-space limit";
#endif
    std::string mail = "Subject: big\nMessage-ID: <too-big@example.org>\nMIME-Version: 1.0\n"
                       "Content-Type: multipart/mixed; boundary=b\n\n--b\n"
                       "Content-Type: text/plain\n\nE-Mail : a@example.org\nName : Zu "
                       "Gross\nAantal Pers. : 1\nPostcode : 1\n--b\n"
                       "Content-Type: application/octet-stream\n\n";
    mail.resize(62u << 20, 'A'); // within the bound that a delivery decodes (64 MB)
    mail += "\n--b--\n";
    constexpr rlim_t limit = 60000u << 10; // ulimit -v 60000
    const auto limited = [] {
        const rlimit as{limit, limit};
        ::setrlimit(RLIMIT_AS, &as);
    };
    EXPECT_EQ(deliver("", limited), EX_OK) << said().value_or("");
    EXPECT_EQ(deliver(mail, limited), EX_TEMPFAIL);
    EXPECT_NE(said().value_or("").find("cannot map the mail"), std::string::npos)
        << said().value_or("");
    EXPECT_EQ(get("tabelle.csv"), std::nullopt) << "no row of an empty mail";
    EXPECT_EQ(get("mail.txt"), std::nullopt);
    EXPECT_EQ(deliver(mail), EX_OK) << said().value_or("");
    EXPECT_EQ(rows().size(), 1U);
    EXPECT_NE(get("mail.txt").value_or("").find("Name : Zu Gross"), std::string::npos);
}

// Memory follows the mail's text, not its structure: a mail of 300,000 empty parts, one of
// 5,000 parts whose types are split into RFC 2231 sections, and one of the mail systems' usual
// 50 MB limit whose text comes after its attachment, are decoded within 256 MB.
TEST_F(DeliverTest, MailsOfAnyStructureAreDecodedWithinTheirMemory) {
#ifdef FORMROW_SANITIZED
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit any address-space limit";
#endif
    // Three registrations: each its own answers (the same row again would be a repeat). The
    // line end before the part's delimiter is the delimiter's: the last line has one more.
    const auto text = [](int number) {
        return "Content-Type: text/plain\n\nE-Mail : a@example.org\nName : Viele Teile\n"
               "Aantal Pers. : 1\nPostcode : " +
               std::to_string(number) + "\n\n";
    };
    std::string empty_parts = "Subject: parts\nContent-Type: multipart/mixed; boundary=b\n\n";
    for (int part = 0; part < 300000; ++part) {
        empty_parts += "--b\nContent-Type: image/gif\n\n";
    }
    empty_parts += "--b\n" + text(1) + "--b--\n";
    std::string large = "Subject: large\nContent-Type: multipart/mixed; boundary=b\n\n--b\n"
                        "Content-Type: application/octet-stream\nContent-Transfer-Encoding: "
                        "base64\n\n";
    const std::string line = std::string(76, 'A') + "\n";
    while (large.size() < (50u << 20)) {
        large += line;
    }
    large += "--b\n" + text(2) + "--b--\n";
    std::string sections = "Subject: sections\nContent-Type: multipart/mixed; boundary=b\n\n";
    std::string split_type = "--b\nContent-Type: application/octet-stream";
    for (int section = 0; section < 800; ++section) {
        split_type += ";\n name*" + std::to_string(section) + "*=utf-8''%41%42";
    }
    split_type += "\n\n";
    while (sections.size() < (50u << 20)) {
        sections += split_type;
    }
    sections += "--b\n" + text(3) + "--b--\n";
    constexpr rlim_t limit = 256u << 20;
    for (const std::string* mail : {&empty_parts, &sections, &large}) {
        std::filesystem::remove(work / "mail.txt");
        EXPECT_EQ(deliver(*mail,
                          [] {
                              const rlimit as{limit, limit};
                              ::setrlimit(RLIMIT_AS, &as);
                          }),
                  EX_OK)
            << said().value_or("");
        EXPECT_NE(get("mail.txt").value_or("").find("Name : Viele Teile"), std::string::npos)
            << mail->substr(0, 40);
    }
}

} // namespace
} // namespace formrow::testing
