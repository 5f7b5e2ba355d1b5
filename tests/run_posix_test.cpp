// Faults that Linux can make real: a full disk (a file size limit) and files that the user
// running formrow may not write or read. Root ignores permission bits, so those runs drop to
// the user nobody, with a copy of the program that nobody can reach.
#include "run_fixture.hpp"

#include <filesystem>
#include <unistd.h>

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

} // namespace
} // namespace formrow::testing
