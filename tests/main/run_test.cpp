/*
 * Runs formrow in a scratch folder and judges it by what it leaves there. A test plants files with
 * put, starts a run with run_formrow, then compares the exit status, the protocol and the table's
 * bytes with what header() and row() give. Runs within one test share the folder, so the table one
 * run leaves is the next one's starting point unless the test removes or replaces it. hold and
 * release play another program that keeps a file open.
 */
#include "fields/mail_text.hpp"
#include "main/run.hpp"
#include "run_fixture.hpp"

#include <filesystem>
#include <functional>

#include <filesystem>

namespace formrow::testing {
namespace {

// Shared by the tests and built before they run. The fixture plants no mail here, so a test that
// needs one has to put it.
const std::string mail = sample_mail();

TEST_F(RunTest, NoMailStopsEarlyAndLeavesTheTable) {
    EXPECT_EQ(run_formrow(), 0);
    EXPECT_EQ(get("prot.txt"), protocol_no_mail);
    EXPECT_EQ(get("prot.txt")->size(), 35U);
    EXPECT_FALSE(get("tabelle.csv")) << "no table is created";

    // Has no line end, so even a run that merely completed the last line, without adding a row,
    // would fail the comparison.
    put("tabelle.csv", "kept");
    std::filesystem::create_directory(work / "mail.txt"); // a directory is no mail
    EXPECT_EQ(run_formrow(), 0);
    EXPECT_EQ(get("prot.txt"), protocol_no_mail);
    EXPECT_EQ(get("tabelle.csv"), "kept");
}

TEST_F(RunTest, FirstRunCreatesTheTableSecondAppends) {
    put("mail.txt", mail);
    put("prot.txt", std::string(500, 'p')); // replaced entirely
    EXPECT_EQ(run_formrow(), 0);
    EXPECT_EQ(get("prot.txt"), protocol_created);
    // The first row is checked against stored bytes, the second run's table against row(mail).
    // Together they tie row(mail) to the data file, which the other tests rely on.
    EXPECT_EQ(get("tabelle.csv"), header() + test_data("sample-row.csv"));

    EXPECT_EQ(run_formrow(), 0);
    EXPECT_EQ(get("prot.txt"), protocol_appended);
    EXPECT_EQ(get("tabelle.csv"), header() + row(mail) + row(mail));
    EXPECT_EQ(get("mail.txt"), mail) << "the mail is never changed";
    EXPECT_EQ(output(), "") << "nothing on standard output or error";
}

TEST_F(RunTest, StoredTableKeepsEveryByte) {
    std::string big = header();
    while (big.size() <= 120000) {
        big += row(mail);
    }
    // What goes between the old bytes and the new row depends on the last line end: "a;b" gets CR
    // LF, "a;b\r" only the missing LF, "a;b\n" nothing. Only the table of 0 bytes gets a header
    // and counts as created. The string with a zero byte needs its length of 5 spelled out, or it
    // would end after the "a".
    struct Case {
        std::string_view what;
        std::string stored;
        std::string expected_protocol;
        std::string expected_table;
    };
    const Case cases[] = {
        {"header and a row", header() + row(""), protocol_appended, header() + row("") + row(mail)},
        {"0 bytes", "", protocol_created, header() + row(mail)},
        {"no final line end", "a;b", protocol_appended, "a;b\r\n" + row(mail)},
        {"ends with CR alone", "a;b\r", protocol_appended, "a;b\r\n" + row(mail)},
        {"ends with LF alone", "a;b\n", protocol_appended, "a;b\n" + row(mail)},
        {"larger than 50000 bytes", big, protocol_appended, big + row(mail)},
        {"holding zero bytes", std::string("a\0b\r\n", 5), protocol_appended,
         std::string("a\0b\r\n", 5) + row(mail)},
    };
    put("mail.txt", mail);
    for (const Case& c : cases) {
        put("tabelle.csv", c.stored);
        EXPECT_EQ(run_formrow(), 0) << c.what;
        EXPECT_EQ(get("prot.txt"), c.expected_protocol) << c.what;
        EXPECT_EQ(get("tabelle.csv"), c.expected_table) << c.what;
    }
}

TEST_F(RunTest, MailIsReadUpToItsLimitAndItsFirstZeroByte) {
    // The free text runs to "Datenschutz |": beyond the limit or behind a zero byte it is
    // not seen, and the column reports the missing end marker.
    const std::string start = "Text : abc";
    const std::string cases[] = {
        start + std::string(fields::mail_read_limit, 'x') + "Datenschutz |",
        start + std::string(1, '\0') + "Datenschutz |",
    };
    for (const std::string& content : cases) {
        put("mail.txt", content);
        std::filesystem::remove(work / "tabelle.csv");
        EXPECT_EQ(run_formrow(), 0);
        // Without a zero byte find gives npos, the largest size_t, so the limit wins. In the
        // second case the zero byte follows the 10 bytes of start, so only those 10 are seen.
        const std::size_t seen = std::min<std::size_t>(fields::mail_read_limit, content.find('\0'));
        EXPECT_EQ(get("tabelle.csv"), header() + row(content.substr(0, seen)));
        EXPECT_NE(get("tabelle.csv")->find(";nEnde     0 nStart    8 ;"), std::string::npos);
    }
    // The table of the last case is still there, hence appended and not created.
    put("mail.txt", "");
    EXPECT_EQ(run_formrow(), 0);
    EXPECT_EQ(get("prot.txt"), protocol_appended) << "an empty mail is read fine";
}

TEST_F(RunTest, MailLimitIsFiftyThousandBytes) {
    // The free text's end marker ends exactly at byte 50000 of the mail, or one byte later.
    const std::string start = "Text : abc";
    const std::string end = "Datenschutz |";
    // Written as plain numbers, so a changed mail_read_limit fails here. For 50000 the filler is
    // 50000 - 10 - 13 = 49977 bytes and the marker's "|" is the last byte read; for 50001 the "|"
    // falls just outside and the marker is incomplete.
    for (const std::size_t last_byte : {std::size_t{50000}, std::size_t{50001}}) {
        const std::string content = start +
                                    std::string(last_byte - start.size() - end.size(), 'x') + end +
                                    "\r\nmore after the marker";
        put("mail.txt", content);
        std::filesystem::remove(work / "tabelle.csv");
        EXPECT_EQ(run_formrow(), 0);
        const bool free_text_found = get("tabelle.csv")->find(";abc") != std::string::npos;
        EXPECT_EQ(free_text_found, last_byte == 50000) << "marker ending at byte " << last_byte;
    }
}

TEST_F(RunTest, TableThatCannotBeWrittenIsReportedAndKept) {
    put("mail.txt", mail);
    std::filesystem::create_directory(work / "tabelle.csv");
    EXPECT_EQ(run_formrow(), 1);
    EXPECT_EQ(get("prot.txt"), protocol_refused);
    EXPECT_TRUE(std::filesystem::is_directory(work / "tabelle.csv"));
    std::filesystem::remove(work / "tabelle.csv");

    // Held open by another program, as a spreadsheet does.
    const std::string stored = header() + row("");
    put("tabelle.csv", stored);
    // Must succeed before the run: without the hold, the run would simply append and prove nothing
    // about a held table.
    ASSERT_TRUE(hold("tabelle.csv"));
    EXPECT_EQ(run_formrow(), 1);
    release();
    EXPECT_EQ(get("prot.txt"), protocol_refused);
    EXPECT_EQ(get("tabelle.csv"), stored);

    // Once it is closed, the next run stores the row.
    EXPECT_EQ(run_formrow(), 0);
    EXPECT_EQ(get("tabelle.csv"), stored + row(mail));
}

// A spreadsheet that has the table open leaves its lock file beside it (desktop office suites
// tell each other so, also across file shares): the table counts as held, and nothing is
// written. Only a regular file of that name counts.
TEST_F(RunTest, TableWithASpreadsheetLockFileBesideItIsHeld) {
    const std::string stored = header() + row("");
    const std::string lock_name = ".~lock.tabelle.csv#";
    struct Case {
        std::string_view what;
        std::optional<std::string> stored;
        std::function<void()> lock;
        bool held;
    };
    // The returned function keeps only a view of the bytes, so pass string literals; a temporary
    // string would be gone by the time c.lock() runs.
    const auto lock_file = [&](std::string_view bytes) {
        return [this, &lock_name, bytes] { put(lock_name, bytes); };
    };
    const Case cases[] = {
        {"a lock file", stored,
         lock_file(",office,PC-7,15.12.2026 09:12,file:///C:/Users/office;\n"), true},
        {"a lock file of 0 bytes", stored, lock_file(""), true},
        {"a lock file and no table", std::nullopt, lock_file("x"), true},
        {"a folder of that name", stored,
         [&] { std::filesystem::create_directory(work / lock_name); }, false},
        {"a lock file of another table", stored, [&] { put(".~lock.other.csv#", "x"); }, false},
    };
    for (const Case& c : cases) {
        // A lock left by an earlier case would make later tables count as held, and one case
        // leaves a folder of that name.
        for (const std::string name : {"tabelle.csv", lock_name.c_str(), ".~lock.other.csv#"}) {
            std::filesystem::remove_all(work / name);
        }
        put("mail.txt", mail);
        if (c.stored) {
            put("tabelle.csv", *c.stored);
        }
        c.lock();
        EXPECT_EQ(run_formrow(), c.held ? 1 : 0) << c.what;
        EXPECT_EQ(get("prot.txt"), c.held ? protocol_refused : protocol_appended) << c.what;
        // A held table must equal what was planted, which for the case without a table means that
        // none was created.
        EXPECT_EQ(get("tabelle.csv"), c.held ? c.stored : stored + row(mail)) << c.what;
    }
}

// A mail that exists but cannot be opened gives status 1, where a missing mail gives 0. Only files
// that are not held are compared, so the hold can last to the end of the test.
TEST_F(RunTest, MailHeldWithoutSharingIsUnreadable) {
    put("mail.txt", mail);
    put("tabelle.csv", "kept\r\n");
    ASSERT_TRUE(hold("mail.txt"));
    EXPECT_EQ(run_formrow(), 1);
    EXPECT_EQ(get("prot.txt"), protocol_unreadable_mail);
    EXPECT_EQ(get("tabelle.csv"), "kept\r\n");
}

// The protocol does not decide the status: the row is stored and the run returns 0 although
// prot.txt still holds the old text.
TEST_F(RunTest, ProtocolThatCannotBeCreatedChangesNothingElse) {
    put("mail.txt", mail);
    put("prot.txt", "another run's protocol");
    ASSERT_TRUE(hold("prot.txt"));
    EXPECT_EQ(run_formrow(), 0);
    release();
    EXPECT_EQ(get("prot.txt"), "another run's protocol");
    EXPECT_EQ(get("tabelle.csv"), header() + row(mail));
}

} // namespace
} // namespace formrow::testing
