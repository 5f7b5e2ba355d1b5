// Another program moves the table while a run holds it: POSIX locks are advisory, so nothing
// stops a program that saves the table by writing a new file and renaming it over the name,
// or one that renames the table away. The run must not report a row that is not in the table.
#include "faulty_file_system.hpp"
#include "fields/row.hpp"
#include "main/run.hpp"
#include "run_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace formrow::testing {
namespace {

namespace fs = std::filesystem;

struct Result {
    int status;
    std::optional<std::string> protocol;
};

// Runs in the working directory, with action done just before the table's flush.
Result run_moving_the_table_before_its_flush(const std::function<void()>& action) {
    const auto real = platform::make_native_file_system();
    int flush = 0;
    {
        // A dry run on a copy finds the flush's number; the folder is then put back.
        const auto table = read_file("tabelle.csv");
        FaultyFileSystem counting(*real);
        process_saved_mail(counting);
        const auto& ops = counting.operations();
        const auto found = std::find(ops.begin(), ops.end(), Operation{"flush", "tabelle.csv"});
        flush = static_cast<int>(found - ops.begin()) + 1;
        fs::remove("tabelle.csv");
        if (table) {
            write_file("tabelle.csv", *table);
        }
    }
    FaultyFileSystem moving(*real);
    moving.before(flush, action);
    const int status = process_saved_mail(moving);
    return {status, read_file("prot.txt")};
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

} // namespace
} // namespace formrow::testing
