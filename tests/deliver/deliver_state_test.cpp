// formrow-deliver started as mail systems really start it: with what it inherits (signal
// dispositions, blocked signals, limits, a umask, closed descriptors) and with what earlier
// runs left in the folder. Its answer must be the truth of this delivery alone, and nothing of
// it may be left behind.
#include "deliver_fixture.hpp"

#include <array>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace formrow::testing {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> folder_after_a_row = {".formrow-deliver-ids",
                                                     ".formrow-deliver-senders",
                                                     ".formrow-deliver.lock",
                                                     "mail.txt",
                                                     "prot.txt",
                                                     "tabelle.csv"};

// In the started process (after fork: system calls only).
void ignore(int signal) {
    std::signal(signal, SIG_IGN);
}
void block_all_signals() {
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_BLOCK, &all, nullptr);
}

// The started process sees a file system without nameless files (O_TMPFILE), as on NFS or an
// older kernel: such an open fails with EOPNOTSUPP.
void refuse_nameless_files() {
    static sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 4),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 2),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])), // the flags
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_TMPFILE & ~O_DIRECTORY, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
    };
    static sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        ::_exit(126);
    }
}

TEST_F(DeliverTest, AnswerIsTheTruthOfThisDeliveryWhateverItInherits) {
    const std::string table = header() + row("");
    const std::string mail = lf_mail(1, "state@example.org");
    struct Case {
        std::string_view what;
        std::function<void()> before;   // what earlier runs and others left
        std::function<void()> in_child; // what the mail system passes on
        int status;
        std::size_t rows;              // rows in the table after the delivery
        std::string_view reason;       // in the one line on standard error
        std::vector<std::string> left; // the names in the folder afterwards
    };
    const Case cases[] = {
        {"an old protocol with a second name says there was no mail",
         [this] {
             put("prot.txt", "mail.txt nicht gefunden - Abbruch\r\n");
             fs::create_hard_link(work / "prot.txt", work / "prot-backup.txt");
         },
         {},
         EX_OK,
         2,
         "",
         {".formrow-deliver-ids", ".formrow-deliver-senders", ".formrow-deliver.lock", "mail.txt",
          "prot-backup.txt", "prot.txt", "tabelle.csv"}},
        {"an old protocol with a second name says stored, and the mail is taken away",
         [this] {
             put("prot.txt", "mail.txt gelesen\r\ntabelle.csv eingelesen\r\n"
                             "tabelle.csv um eine Zeile ergaenzt\r\n");
             fs::create_hard_link(work / "prot.txt", work / "prot-backup.txt");
             wrap_formrow("rm -f mail.txt; exec \"$formrow\"");
         },
         {},
         EX_TEMPFAIL,
         1,
         "mail.txt was gone before formrow read it",
         {".formrow-deliver-ids", ".formrow-deliver.lock", "prot-backup.txt", "prot.txt",
          "tabelle.csv"}},
        {"SIGCHLD ignored", {}, [] { ignore(SIGCHLD); }, EX_OK, 2, "", folder_after_a_row},
        {"every signal blocked", {}, block_all_signals, EX_OK, 2, "", folder_after_a_row},
        {"SIGPIPE and SIGTERM ignored",
         {},
         [] { ignore(SIGPIPE), ignore(SIGTERM); },
         EX_OK,
         2,
         "",
         folder_after_a_row},
        {"a file-size limit the table is past already",
         {},
         [size = static_cast<rlim_t>(table.size() - 1)] {
             const rlimit limit{size, size};
             ::setrlimit(RLIMIT_FSIZE, &limit);
         },
         EX_TEMPFAIL,
         1,
         "tabelle.csv nicht beschreibbar - Abbruch",
         {".formrow-deliver-ids", ".formrow-deliver.lock", "mail.txt", "prot.txt", "tabelle.csv"}},
        {"standard input closed",
         {},
         [] { ::close(STDIN_FILENO); },
         EX_TEMPFAIL,
         1,
         "standard input is closed",
         {"tabelle.csv"}},
        {"standard input a folder",
         {},
         [] { ::dup2(::open("/", O_RDONLY | O_DIRECTORY), STDIN_FILENO); },
         EX_TEMPFAIL,
         1,
         "cannot read the mail from standard input: Is a directory",
         {"tabelle.csv"}},
    };
    for (const Case& c : cases) {
        for (const std::string& name : names()) {
            fs::remove_all(work / name);
        }
        wrap_formrow("exec \"$formrow\"");
        put("tabelle.csv", table);
        if (c.before) {
            c.before();
        }
        EXPECT_EQ(deliver(mail, c.in_child), c.status) << c.what << ": " << said().value_or("");
        EXPECT_EQ(rows().size(), c.rows) << c.what;
        const std::string why = said().value_or("");
        if (c.reason.empty()) {
            EXPECT_EQ(why, "") << c.what;
        } else {
            EXPECT_NE(why.find(c.reason), std::string::npos) << c.what << ": " << why;
        }
        EXPECT_EQ(names(), c.left) << c.what;
    }
}

// Personal data is no more readable than the user's umask allows.
// The record of taken mails and its index are the account's alone: no one else may write them
// whatever the umask (or a folder's default ACL, tested with the mail routes).
TEST_F(DeliverTest, StoredMailIsCreatedUnderTheUmask) {
    for (const mode_t mask : {mode_t{002}, mode_t{022}, mode_t{077}}) {
        for (const std::string& name : names()) {
            fs::remove_all(work / name);
        }
        // The index is made at the first look-up in a record: the second delivery's.
        for (const int n : {1, 2}) {
            EXPECT_EQ(deliver(lf_mail(n, "umask@example.org"), [mask] { ::umask(mask); }), EX_OK);
        }
        const std::pair<std::string_view, mode_t> files[] = {
            {"mail.txt", 0666 & ~mask},
            {".formrow-deliver-ids", 0640 & ~mask},
            {".formrow-deliver.index", 0640 & ~mask},
        };
        for (const auto& [name, mode] : files) {
            struct stat info {};
            ASSERT_EQ(::stat((work / name).c_str(), &info), 0) << name;
            EXPECT_EQ(info.st_mode & 0777, mode) << name << " under umask " << mask;
        }
    }
}

// A record that others may change (a colleague in the folder's group could append the key of a
// mail, which would then never be a row) is refused, whatever it holds, with the remedy, and
// nothing is stored: 75, so that the mail system delivers the mail again once it is mended. An
// index that others may change is made anew: it is derived from the record.
TEST_F(DeliverTest, ARecordThatOthersMayChangeIsRefusedWithTheRemedy) {
    const std::string mail = lf_mail(1, "rights@example.org");
    ASSERT_EQ(deliver(lf_mail(2, "first@example.org")), EX_OK);
    ASSERT_EQ(deliver(lf_mail(3, "second@example.org")), EX_OK);
    ASSERT_EQ(::chmod((work / ".formrow-deliver-ids").c_str(), 0660), 0);
    EXPECT_EQ(deliver(mail), EX_TEMPFAIL);
    EXPECT_NE(said().value_or("").find(".formrow-deliver-ids (the record of the mails taken) is "
                                       "not this account's alone: its group or others may write "
                                       "it (mode 0660); nothing is taken until it is (let no one "
                                       "else write it: chmod 640 " +
                                       (work / ".formrow-deliver-ids").string() + ")"),
              std::string::npos)
        << said().value_or("");
    EXPECT_EQ(rows().size(), 2U) << "nothing stored";
    ASSERT_EQ(::chmod((work / ".formrow-deliver-ids").c_str(), 0640), 0);
    ASSERT_EQ(::chmod((work / ".formrow-deliver.index").c_str(), 0666), 0);
    EXPECT_EQ(deliver(mail), EX_OK) << said().value_or("");
    EXPECT_EQ(rows().size(), 3U);
    struct stat info {};
    ASSERT_EQ(::stat((work / ".formrow-deliver.index").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0022, 0U) << "the index made anew, the account's alone";
}

// A standard error that nobody reads any more: the answer is still 75, not death by SIGPIPE.
TEST_F(DeliverTest, UnreadStandardErrorStillGivesTheAnswer) {
    put("tabelle.csv", header());
    ASSERT_TRUE(hold("tabelle.csv"));
    const int status = deliver(lf_mail(1), [] {
        int unread[2];
        if (::pipe(unread) == 0) {
            ::close(unread[0]);
            ::dup2(unread[1], STDERR_FILENO);
        }
    });
    EXPECT_EQ(status, EX_TEMPFAIL);
}

// Ended while the mail is still coming in: nothing of it stays in the folder.
TEST_F(DeliverTest, DeliveryEndedWhileTheMailComesInLeavesNothing) {
    const fs::path fifo = elsewhere / "incoming";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Launch l = launch();
    l.program = program_beside_tests("formrow-deliver");
    l.arguments = {work.path().string()};
    l.input = fifo;
    Child delivery = start(l);
    {
        const int writer = ::open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(writer, 0);
        const std::string chunk(1 << 20, 'x');
        ASSERT_EQ(::write(writer, "Subject: big\n\n", 14), 14);
        for (int mb = 0; mb < 8; ++mb) {
            ASSERT_EQ(::write(writer, chunk.data(), chunk.size()),
                      static_cast<ssize_t>(chunk.size()));
        }
        delivery.terminate();
        EXPECT_EQ(delivery.wait(), EX_TEMPFAIL);
        ::close(writer);
    }
    EXPECT_EQ(names(), std::vector<std::string>{}) << "no temporary file, no mail, no table";
}

// Without nameless files, the mail has a temporary name in the folder until it is stored as
// mail.txt. A delivery ended meanwhile (here while it waits for the folder) removes it.
TEST_F(DeliverTest, DeliveryEndedBeforeTheMailIsStoredRemovesItsTemporaryFile) {
    const int lock = ::open((work / ".formrow-deliver.lock").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    Child delivery = start_delivery(lf_mail(1), {work.path().string()}, 0, refuse_nameless_files);
    const auto temporary = [this] {
        for (const std::string& name : names()) {
            if (name.starts_with(".formrow-deliver-")) {
                return name;
            }
        }
        return std::string();
    };
    // The mail's temporary file stays while the delivery waits for the folder.
    std::string seen;
    for (int tries = 0; tries < 500 && (seen.empty() || temporary() != seen); ++tries) {
        seen = temporary();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(seen.empty()) << "no temporary file with a name";
    delivery.terminate();
    EXPECT_EQ(delivery.wait(), EX_TEMPFAIL);
    ::close(lock);
    EXPECT_EQ(names(), std::vector<std::string>{".formrow-deliver.lock"});
}

// Memory is bounded whatever comes in: a mail larger than a delivery decodes (64 MB) is kept
// aside as it came, undecoded, its size said, once, within an address space that could not hold
// it; the office cannot take it (its row is typed in by hand), and one at the bound is decoded.
TEST_F(DeliverTest, AMailBeyondTheBoundIsKeptAsItCameWithoutBeingRead) {
#ifdef FORMROW_SANITIZED
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit any address-space limit";
#endif
    constexpr std::size_t bound = std::size_t{64} << 20;
    const std::string endless_header = "Subject: " + std::string(bound + 1 - 9, 'x');
    const auto limited = [] {
        constexpr rlim_t limit = 96u << 20; // less than the mail and its copy
        const rlimit as{limit, limit};
        ::setrlimit(RLIMIT_AS, &as);
    };
    EXPECT_EQ(deliver(endless_header, limited), EX_OK) << said().value_or("");
    const auto kept_mails = kept();
    ASSERT_EQ(kept_mails.size(), 1U);
    EXPECT_EQ(said(), "formrow-deliver: not read: it is " + std::to_string(bound + 1) +
                          " bytes, more than a delivery reads (64 MB), so it is kept as it came "
                          "(open it in a mail program): kept as nicht-eingetragen/" +
                          kept_mails[0].first + "\n");
    EXPECT_EQ(kept_mails[0].second.size(), bound + 1) << "as it came";
    EXPECT_EQ(deliver(endless_header, limited), EX_OK);
    EXPECT_EQ(kept().size(), 1U) << "taken before: kept once";
    EXPECT_EQ(start_delivery(
                  "", {"--take", work.path().string(), "nicht-eingetragen/" + kept_mails[0].first})
                  .wait(),
              EX_DATAERR);
    EXPECT_NE(said().value_or("").find("cannot be taken: it is 67108865 bytes"), std::string::npos)
        << said().value_or("");
    EXPECT_TRUE(rows().empty());

    const std::string at_the_bound =
        "Subject: x\n\nE-Mail : a@example.org\nName : An der Grenze\nAantal Pers. : 1\n"
        "Postcode : 1\n\n";
    EXPECT_EQ(deliver(at_the_bound + std::string(bound - at_the_bound.size(), ' ')), EX_OK)
        << said().value_or("");
    EXPECT_EQ(rows().size(), 1U) << "decoded: its row";
}

} // namespace
} // namespace formrow::testing
