// Faults that Linux can make real: a full disk (a file size limit), files that the user
// running formrow may not write or read, and links that someone planted in the folder. Root
// ignores permission bits, so those runs drop to the user nobody, with a copy of the program
// that nobody can reach.
#include "run_fixture.hpp"

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace formrow::testing {
namespace {

namespace fs = std::filesystem;

class PosixRunTest : public RunTest {
protected:
    void SetUp() override { put("mail.txt", sample_mail()); }

    // Runs as nobody: the program is copied into a folder nobody may enter.
    int run_as_nobody() {
        if (::geteuid() != 0) {
            return run_formrow(); // already unprivileged
        }
        const fs::path program = elsewhere / "formrow";
        fs::copy_file(program_beside_tests("formrow"), program,
                      fs::copy_options::overwrite_existing);
        fs::permissions(elsewhere.path(), fs::perms::all);
        fs::permissions(work.path(), fs::perms::all);
        Launch l = launch();
        l.program = program;
        l.unprivileged = true;
        return run(l);
    }
};

TEST_F(PosixRunTest, FullDiskLeavesTheTableAsItWas) {
    const std::string stored = header() + row("");
    struct Case {
        std::string_view what;
        std::optional<std::string> stored;
        long limit; // bytes any file of the run may reach
    };
    const Case cases[] = {
        {"existing table", stored, static_cast<long>(stored.size()) + 100},
        {"new table", std::nullopt, 120},
    };
    for (const Case& c : cases) {
        fs::remove(work / "tabelle.csv");
        if (c.stored) {
            put("tabelle.csv", *c.stored);
        }
        Launch l = launch();
        l.file_size_limit = c.limit;
        EXPECT_EQ(run(l), 1) << c.what;
        EXPECT_EQ(get("prot.txt"), protocol_refused) << c.what;
        EXPECT_EQ(get("tabelle.csv"), c.stored) << c.what;
    }
}

// The Windows program holds the table with LockFileEx on the agreed range, which Wine and file
// servers for Windows clients turn into a POSIX record lock: a table so held is refused, whether
// the lock belongs to an open file (as here) or to a process (as Wine's and Samba's do).
TEST_F(PosixRunTest, TableHeldByARecordLockOnTheAgreedRangeIsRefused) {
    const std::string stored = header() + row("");
    for (const int command : {F_OFD_SETLK, F_SETLK}) {
        put("tabelle.csv", stored);
        const int fd = ::open((work / "tabelle.csv").c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        struct flock range {};
        range.l_type = F_WRLCK;
        range.l_whence = SEEK_SET;
        range.l_start = platform::held_range_offset;
        range.l_len = platform::held_range_length;
        // A classic lock of this process would not conflict with the run's own: take it in a
        // child that holds it until the run is over.
        int ready[2];
        int done[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(done), 0);
        const pid_t holder = command == F_SETLK ? ::fork() : 0;
        if (holder == 0) {
            const bool locked = ::fcntl(fd, command, &range) == 0;
            if (command == F_SETLK) {
                const char said = locked ? 'y' : 'n';
                char over = 0;
                const bool told =
                    ::write(ready[1], &said, 1) == 1 && ::read(done[0], &over, 1) == 1;
                ::_exit(told ? 0 : 1);
            }
            ASSERT_TRUE(locked);
        } else {
            char said = 0;
            ASSERT_EQ(::read(ready[0], &said, 1), 1);
            ASSERT_EQ(said, 'y');
        }
        EXPECT_EQ(run_formrow(), 1) << (command == F_SETLK ? "classic lock" : "OFD lock");
        EXPECT_EQ(get("prot.txt"), protocol_refused);
        EXPECT_EQ(get("tabelle.csv"), stored);
        if (holder > 0) {
            EXPECT_EQ(::write(done[1], "x", 1), 1);
            int status = -1;
            ::waitpid(holder, &status, 0);
            EXPECT_EQ(status, 0) << "the holder heard the end of the run";
        }
        for (const int end : {ready[0], ready[1], done[0], done[1]}) {
            ::close(end);
        }
        ::close(fd);
        EXPECT_EQ(run_formrow(), 0) << "once the lock is gone";
    }
}

// A lock file that is a link is no lock file: links are refused as names, never followed.
TEST_F(PosixRunTest, SpreadsheetLockFileThatIsALinkIsIgnored) {
    put("tabelle.csv", header());
    put("elsewhere.txt", "x");
    fs::create_symlink(work / "elsewhere.txt", work / ".~lock.tabelle.csv#");
    EXPECT_EQ(run_formrow(), 0);
    EXPECT_EQ(get("tabelle.csv"), header() + row(sample_mail()));
}

TEST_F(PosixRunTest, ReadOnlyTableIsRefusedAndKept) {
    const std::string stored = header() + row("");
    put("tabelle.csv", stored);
    fs::permissions(work / "tabelle.csv",
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ(run_as_nobody(), 1);
    EXPECT_EQ(get("prot.txt"), protocol_refused);
    EXPECT_EQ(get("tabelle.csv"), stored);
}

TEST_F(PosixRunTest, UnreadableMailIsReportedAndNoRowIsBuilt) {
    fs::permissions(work / "mail.txt", fs::perms::none);
    EXPECT_EQ(run_as_nobody(), 1);
    EXPECT_EQ(get("prot.txt"), protocol_unreadable_mail);
    EXPECT_FALSE(get("tabelle.csv"));
}

TEST_F(PosixRunTest, FifoNamedLikeTheMailDoesNotHang) {
    fs::remove(work / "mail.txt");
    ASSERT_EQ(::mkfifo((work / "mail.txt").c_str(), 0644), 0);
    EXPECT_EQ(run_formrow(), 1);
    EXPECT_EQ(get("prot.txt"), protocol_unreadable_mail);
}

// What a name of the folder holds, without following a link: the target of a link, the
// bytes of a file, nullopt for nothing.
std::optional<std::string> entry(const fs::path& path) {
    if (fs::is_symlink(path)) {
        return "link to " + fs::read_symlink(path).string();
    }
    return read_file(path);
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& found : fs::directory_iterator(folder)) {
        names.push_back(found.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Arguments are for someone at a terminal: --help and --version answer on standard output,
// anything else is a usage error, and none of them reads the mail or writes a file (a typo
// must not append a row).
TEST_F(PosixRunTest, ArgumentsAnswerAndTouchNoFile) {
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string says; // the start of what it prints
    };
    const Case cases[] = {
        {{"--help"}, 0, "usage: formrow\nReads the form mail"},
        {{"--version"}, 0, "formrow " FORMROW_VERSION "\n"},
        {{"--versoin"}, 64, "usage: formrow  (no arguments"},
        {{"--help", "--version"}, 64, "usage: formrow  (no arguments"},
    };
    for (const Case& c : cases) {
        Launch l = launch();
        l.arguments = c.arguments;
        EXPECT_EQ(run(l), c.status) << c.arguments[0];
        EXPECT_TRUE(output().value_or("").starts_with(c.says)) << output().value_or("");
        EXPECT_EQ(names_in(work.path()), std::vector<std::string>{"mail.txt"}) << c.arguments[0];
    }
}

TEST_F(PosixRunTest, NothingIsReadWrittenCreatedOrCutThroughALink) {
    const std::string mail = sample_mail();
    const std::string stored = header() + row("");
    const std::string outside_bytes = "outside the folder\r\n";
    ScratchDir outside;
    const fs::path target = outside / "target.txt";
    const fs::path nowhere = outside / "absent.txt";
    const auto link = [&](std::string_view name, const fs::path& to) {
        fs::remove(work / name);
        fs::create_symlink(to, work / name);
    };
    const auto hard_link = [&](std::string_view name, const fs::path& to) {
        fs::remove(work / name);
        fs::create_hard_link(to, work / name);
    };
    const std::string link_to_target = "link to " + target.string();
    const std::string link_to_nowhere = "link to " + nowhere.string();
    struct Case {
        std::string_view what;
        std::function<void()> plant;
        int status;
        std::optional<std::string> protocol; // the entry prot.txt then is
        std::optional<std::string> table;    // the entry tabelle.csv then is
        std::string target_after;
    };
    const Case cases[] = {
        {"mail.txt links outside", [&] { link("mail.txt", target); }, 1, protocol_unreadable_mail,
         std::nullopt, outside_bytes},
        {"mail.txt links nowhere", [&] { link("mail.txt", nowhere); }, 1, protocol_unreadable_mail,
         std::nullopt, outside_bytes},
        {"tabelle.csv links outside", [&] { link("tabelle.csv", target); }, 1, protocol_refused,
         link_to_target, outside_bytes},
        {"tabelle.csv links nowhere", [&] { link("tabelle.csv", nowhere); }, 1, protocol_refused,
         link_to_nowhere, outside_bytes},
        {"prot.txt links outside", [&] { link("prot.txt", target); }, 0, link_to_target,
         header() + row(mail), outside_bytes},
        {"prot.txt links nowhere", [&] { link("prot.txt", nowhere); }, 0, link_to_nowhere,
         header() + row(mail), outside_bytes},
        {"prot.txt is a second name of the table",
         [&] {
             put("tabelle.csv", stored);
             hard_link("prot.txt", work / "tabelle.csv");
         },
         0, stored + row(mail), stored + row(mail), outside_bytes},
        {"prot.txt is a second name of the mail", [&] { hard_link("prot.txt", work / "mail.txt"); },
         0, mail, header() + row(mail), outside_bytes},
        {"prot.txt is a second name of a file outside", [&] { hard_link("prot.txt", target); }, 0,
         outside_bytes, header() + row(mail), outside_bytes},
        {"tabelle.csv is a second name of a file outside",
         [&] {
             write_file(target, stored);
             hard_link("tabelle.csv", target);
         },
         0, protocol_appended, stored + row(mail), stored + row(mail)},
    };
    for (const Case& c : cases) {
        for (const std::string_view name : {"mail.txt", "tabelle.csv", "prot.txt"}) {
            fs::remove(work / name);
        }
        fs::remove(nowhere);
        put("mail.txt", mail);
        write_file(target, outside_bytes);
        c.plant();
        EXPECT_EQ(run_formrow(), c.status) << c.what;
        EXPECT_EQ(entry(work / "prot.txt"), c.protocol) << c.what;
        EXPECT_EQ(entry(work / "tabelle.csv"), c.table) << c.what;
        EXPECT_EQ(read_file(target), c.target_after) << c.what;
        EXPECT_EQ(names_in(outside.path()), std::vector<std::string>{"target.txt"})
            << c.what << ": nothing is created outside the folder";
        EXPECT_TRUE(fs::is_symlink(work / "mail.txt") || read_file(work / "mail.txt") == mail)
            << c.what;
    }
}

// A program that starts formrow names a descriptor of its own in FORMROW_OUTCOME_FD and reads
// there what this run did: the protocol's lines, also where prot.txt cannot hold them. Without
// such a descriptor, nothing but prot.txt says it.
TEST_F(PosixRunTest, OutcomeGoesToTheDescriptorItsStarterNamed) {
    struct Case {
        std::string_view what;
        std::function<void()> before;
        std::string_view variable; // "" for the pipe's own descriptor
        std::optional<std::string> told;
        std::optional<std::string> protocol;
    };
    const Case cases[] = {
        {"a descriptor", {}, "", protocol_created, protocol_created},
        {"prot.txt a folder", [this] { fs::create_directory(work / "prot.txt"); }, "",
         protocol_created, std::nullopt},
        {"no mail", [this] { fs::remove(work / "mail.txt"); }, "", protocol_no_mail,
         protocol_no_mail},
        {"a descriptor that is not open", {}, "97", std::nullopt, protocol_created},
        {"standard error is no channel", {}, "2", std::nullopt, protocol_created},
        {"not a number", {}, "3x", std::nullopt, protocol_created},
    };
    for (const Case& c : cases) {
        for (const std::string name : {"tabelle.csv", "prot.txt"}) {
            fs::remove_all(work / name);
        }
        put("mail.txt", sample_mail());
        if (c.before) {
            c.before();
        }
        int channel[2];
        ASSERT_EQ(::pipe(channel), 0);
        const std::string variable =
            c.variable.empty() ? std::to_string(channel[1]) : std::string(c.variable);
        ::setenv("FORMROW_OUTCOME_FD", variable.c_str(), 1);
        const int status = run_formrow();
        ::unsetenv("FORMROW_OUTCOME_FD");
        ::close(channel[1]);
        std::string told;
        char buffer[256];
        for (ssize_t got = 0; (got = ::read(channel[0], buffer, sizeof buffer)) > 0;) {
            told.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(channel[0]);
        EXPECT_EQ(status, 0) << c.what;
        EXPECT_EQ(told, c.told.value_or("")) << c.what;
        if (c.protocol) {
            EXPECT_EQ(get("prot.txt"), *c.protocol) << c.what;
        }
        EXPECT_EQ(output(), "") << c.what << ": nothing on standard output or error";
    }
}

} // namespace
} // namespace formrow::testing
