// What a power cut can leave at the end of the table, and what the next run makes of it before
// it appends: zeros cut off, a cut header completed, a row torn inside quotes closed; anything
// else kept as it is. If the row is refused, the table is exactly as it was, repair included.
#include "faulty_file_system.hpp"
#include "fields/mail_text.hpp"
#include "fields/row.hpp"
#include "main/run.hpp"
#include "main/table.hpp"
#include "run_fixture.hpp"

#include <gtest/gtest.h>

namespace formrow::table {
namespace {

using testing::read_file;
using testing::write_file;

// The header is 160 bytes: the case below that cuts it to 159 lacks only its LF. Both strings end
// with CR LF.
const std::string header = fields::header_row();
const std::string row = fields::data_row("");

TEST(TableEnd, IsReadFromTheTailOfTheTable) {
    // tail_start is the offset of the tail in the table; at 0 the tail is the whole table and the
    // start of its last line is known. lead_in is what must be written before the new row, and
    // header is true where that text is the header or the rest of it.
    struct Case {
        std::string_view what;
        std::string tail;
        std::int64_t tail_start;
        std::optional<std::string> lead_in; // nullopt: the tail cannot tell
        bool header;
    };
    // One quote is open, so the lead-in is a quote and CR LF. With a;"say ""hi there are three
    // quotes in the line, again an open value; with a@b;"x;y";3 there are two, the value is closed
    // and CR LF is enough. An LF inside an open value does not end the row.
    const std::string torn_in_quotes = header + row + "a@b;\"Wir kommen; mit";
    // Its start is out of sight, yet it is no row torn by formrow, being longer than any row can
    // be. So it is just ended, where the short a;"b at offset 1000 gives nullopt: that quote may
    // open or close a value.
    const std::string long_line(static_cast<std::size_t>(longest_row_bytes) + 2, '"');
    const Case cases[] = {
        {"empty", "", 0, header, true},
        {"the start of the header", header.substr(0, 7), 0, header.substr(7), true},
        {"the header but its LF", header.substr(0, 159), 0, "\n", true},
        {"rows, ended", header + row, 0, "", false},
        {"a line ended by LF alone", "mine\n", 0, "", false},
        {"torn inside a quoted value", torn_in_quotes, 0, "\"\r\n", false},
        {"torn before a quoted value", header + row + "a@b;Name;", 0, "\r\n", false},
        {"torn after a quoted value", header + row + "a@b;\"x;y\";3", 0, "\r\n", false},
        {"a quote doubled inside an open value", header + "a;\"say \"\"hi", 0, "\"\r\n", false},
        {"a user's own unended line", "Mail;Name\r\nx;y", 0, "\r\n", false},
        {"a user's own line that is no header", "Mail;X", 0, "\r\n", false},
        {"a tail too short to see its line's start", "a;\"b", 1000, std::nullopt, false},
        {"a tail that sees the line's start", "\r\na;\"b", 1000, "\"\r\n", false},
        {"an unended line longer than any row", long_line, 10, "\r\n", false},
        {"torn right after an LF inside a quoted value", header + row + "a;\"Zeile 1\n", 0,
         "\"\r\n", false},
        {"an LF inside quotes, the tail too short to tell", "a;\"b\n", 1000, std::nullopt, false},
        {"rows a spreadsheet saved with LF", "Mail;Name\na;\"b\nc\"\n", 0, "", false},
        {"LF rows past the longest row", long_line.substr(1) + "\n", 10, "", false},
        {"cut between a row's CR and LF", header + row.substr(0, row.size() - 1), 0, "\n", false},
    };
    for (const Case& c : cases) {
        const std::optional<TableEnd> end = plan_table_end(c.tail, c.tail_start);
        // Stops the test on a mismatch, so lead_in is known to hold a value inside the branch
        // below.
        ASSERT_EQ(end.has_value(), c.lead_in.has_value()) << c.what;
        if (end) {
            // None of these tails ends in zeros, so nothing is cut: the 6 bytes at offset 1000
            // give 1006.
            EXPECT_EQ(end->keep, c.tail_start + static_cast<std::int64_t>(c.tail.size())) << c.what;
            EXPECT_EQ(end->lead_in, *c.lead_in) << c.what;
            EXPECT_EQ(end->header, c.header) << c.what;
        }
    }
}

// No row a run can write is longer than the bound the repair reads back, whatever the mail:
// here the Mail and the Text value overlap and are all quotes, each doubled.
TEST(TableEnd, NoRowIsLongerThanTheBound) {
    // The opening is 16 bytes and the marker with its CR 14, which leaves 49970 quotes of a
    // 50000-byte mail. Doubled in both values they make 199880 bytes.
    std::string mail = "E-Mail : Text : ";
    mail.append(fields::mail_read_limit - mail.size() - 14, '"');
    mail += "Datenschutz |\r";
    ASSERT_EQ(mail.size(), static_cast<std::size_t>(fields::mail_read_limit));
    const std::string worst = fields::data_row(mail);
    // Proves that the mail really fills both values: one alone would stay near 100000 bytes, below
    // the 150000 asked for here.
    EXPECT_GT(worst.size(), 3 * static_cast<std::size_t>(fields::mail_read_limit));
    EXPECT_LE(static_cast<std::int64_t>(worst.size()), longest_row_bytes);
}

class TableRepair : public ::testing::Test {
protected:
    // Must stay before inside, which is built from its path and has to be destroyed first.
    testing::ScratchDir dir;
    testing::InDirectory inside{dir.path()};
    const std::string mail = testing::sample_mail();

    // One run in process, through the fault layer; a write of the table fails if asked.
    int run(bool write_fails) {
        write_file("mail.txt", mail);
        const auto real = platform::make_native_file_system();
        testing::FaultyFileSystem faulty(*real);
        if (write_fails) {
            // Only writes to the table fail, so the run can still report the refusal in prot.txt.
            faulty.inject(testing::Operation{"write_at", "tabelle.csv"}, testing::Fault::fail);
        }
        const int status = process_saved_mail(faulty);
        faulty.close_all();
        return status;
    }
};

TEST_F(TableRepair, RunRepairsTheEndOrLeavesTheTableExactlyAsItWas) {
    const std::string new_row = fields::data_row(mail);
    const std::string zeros(3000, '\0');
    // after and protocol describe the run that succeeds. Zeros count as nothing stored, so a table
    // of zeros, or a cut header followed by zeros, ends up as created; where a row or a line of
    // the user's own is left, the run appends. Only zeros at the very end go: those in a\0b stay.
    struct Case {
        std::string_view what;
        std::string stored;
        std::string after; // with the new row
        std::string_view protocol;
    };
    const Case cases[] = {
        {"a table of zeros", zeros, header + new_row, testing::protocol_created},
        {"rows and zeros", header + row + zeros, header + row + new_row,
         testing::protocol_appended},
        {"zeros after a torn row", header + row + "x;\"a" + zeros,
         header + row + "x;\"a\"\r\n" + new_row, testing::protocol_appended},
        {"a cut header and zeros", header.substr(0, 20) + zeros, header + new_row,
         testing::protocol_created},
        {"a row torn in quotes", header + "x;\"Wir kommen; A",
         header + "x;\"Wir kommen; A\"\r\n" + new_row, testing::protocol_appended},
        {"a user's own unended line", "Mail;Name\r\nx;y", "Mail;Name\r\nx;y\r\n" + new_row,
         testing::protocol_appended},
        {"torn after an LF in a quoted value", header + "x;\"Zeile 1\nZeile 2\n" + zeros,
         header + "x;\"Zeile 1\nZeile 2\n\"\r\n" + new_row, testing::protocol_appended},
        {"cut after a row's CR", header + row.substr(0, row.size() - 1), header + row + new_row,
         testing::protocol_appended},
        {"torn in the middle of a 50000-byte free text, past the first read",
         header + row + "x;\"" + std::string(25000, 'w'),
         header + row + "x;\"" + std::string(25000, 'w') + "\"\r\n" + new_row,
         testing::protocol_appended},
        {"zeros inside a row stay", header + std::string("a\0b", 3) + "\r\n",
         header + std::string("a\0b", 3) + "\r\n" + new_row, testing::protocol_appended},
    };
    // The refused run comes first and the table is not planted again, so the second run starts
    // from what the first left. With 3000 zeros at the end, all 3000 must still be there after the
    // refusal and gone after the success.
    for (const Case& c : cases) {
        write_file("tabelle.csv", c.stored);
        EXPECT_EQ(run(true), exit_failed) << c.what;
        EXPECT_EQ(read_file("prot.txt"), testing::protocol_refused) << c.what;
        EXPECT_EQ(read_file("tabelle.csv"), c.stored) << c.what << ": the repair is undone too";
        EXPECT_EQ(run(false), exit_done) << c.what;
        EXPECT_EQ(read_file("prot.txt"), c.protocol) << c.what;
        EXPECT_EQ(read_file("tabelle.csv"), c.after) << c.what;
    }
}

} // namespace
} // namespace formrow::table
