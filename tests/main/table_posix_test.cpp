// Another program moves the table while a run holds it: POSIX locks are advisory, so nothing
// stops a program that saves the table by writing a new file and renaming it over the name,
// or one that renames the table away. The run must not report a row that is not in the table.
#include "faulty_file_system.hpp"
#include "fields/row.hpp"
#include "main/run.hpp"
#include "run_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace formrow::testing {
namespace {

namespace fs = std::filesystem;

struct Result {
    int status;
    std::optional<std::string> protocol;
};

// Runs in the working directory; another program does action just before the first such
// operation, and the first failing operation, if any, fails.
Result run_with(const Operation& before, const std::function<void()>& action,
                std::optional<Operation> failing = std::nullopt) {
    const auto real = platform::make_native_file_system();
    FaultyFileSystem faulty(*real);
    faulty.before(before, action);
    if (failing) {
        faulty.inject(*failing, Fault::fail);
    }
    const int status = process_saved_mail(faulty);
    faulty.close_all();
    return {status, read_file("prot.txt")};
}

Result run_moving_the_table_before_its_flush(const std::function<void()>& action) {
    return run_with({"flush", "tabelle.csv"}, action);
}

TEST(TableMovedWhileHeld, RowIsTakenBackAndTheRunRefused) {
    const std::string mail = sample_mail();
    const std::string stored = fields::header_row() + fields::data_row("");
    const std::string saved_by_other = "saved by another program\r\n";
    struct Case {
        std::string_view what;
        std::optional<std::string> stored;
        std::function<void()> move;
        std::optional<std::string> table_after;   // what is then named tabelle.csv
        std::optional<std::string> archive_after; // what is then named archive.csv
    };
    const auto save_over = [&] {
        write_file("other.csv", saved_by_other);
        fs::rename("other.csv", "tabelle.csv");
    };
    const auto rename_away = [] { fs::rename("tabelle.csv", "archive.csv"); };
    const Case cases[] = {
        {"saved over", stored, save_over, saved_by_other, std::nullopt},
        {"renamed away", stored, rename_away, std::nullopt, stored},
        {"new table saved over", std::nullopt, save_over, saved_by_other, std::nullopt},
        {"new table renamed away", std::nullopt, rename_away, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        InDirectory inside(dir.path());
        write_file("mail.txt", mail);
        if (c.stored) {
            write_file("tabelle.csv", *c.stored);
        }
        const Result result = run_moving_the_table_before_its_flush(c.move);
        EXPECT_EQ(result.status, exit_failed) << c.what;
        EXPECT_EQ(result.protocol, protocol_refused) << c.what;
        EXPECT_EQ(read_file("tabelle.csv"), c.table_after) << c.what;
        EXPECT_EQ(read_file("archive.csv"), c.archive_after) << c.what;
    }
}

// Two first runs: this one creates the table, the other takes it first (between this one's
// create and its lock) and stores its header and row. This run's write then fails: its undo
// must cut back to what the other stored, never remove the table as if it were its own.
TEST(TableFilledByAnotherRunFirst, IsNotRemovedByThisRunsUndo) {
    ScratchDir dir;
    InDirectory inside(dir.path());
    write_file("mail.txt", sample_mail());
    const std::string others = fields::header_row() + fields::data_row("");
    const Result result = run_with(
        {"size", "tabelle.csv"}, [&] { write_file("tabelle.csv", others); },
        Operation{"write_at", "tabelle.csv"});
    EXPECT_EQ(result.status, exit_failed);
    EXPECT_EQ(result.protocol, protocol_refused);
    EXPECT_EQ(read_file("tabelle.csv"), others);
}

} // namespace
} // namespace formrow::testing
