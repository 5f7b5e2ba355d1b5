// Whole runs of the Windows program against what only Windows has: share modes that other
// programs choose, and file attributes. The test program itself plays the other program:
// share modes hold between processes of one Wine prefix.
#include "run_fixture.hpp"

#include <windows.h>

#include <filesystem>

namespace formrow::testing {
namespace {

TEST_F(RunTest, HiddenSystemTableCountsAsPresent) {
    const std::string stored = header() + row("");
    put("tabelle.csv", stored);
    put("mail.txt", sample_mail());
    const std::wstring table = (work / "tabelle.csv").wstring();
    // Set after put, so the test's own writing does not meet a hidden system file.
    ASSERT_TRUE(::SetFileAttributesW(table.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
    EXPECT_EQ(run_formrow(), 0);
    EXPECT_EQ(get("prot.txt"), protocol_appended);
    EXPECT_EQ(get("tabelle.csv"), stored + row(sample_mail()));
}

TEST_F(RunTest, MailStillBeingWrittenIsRefusedUntilItsWriterLetsGo) {
    const std::string mail = sample_mail();
    put("mail.txt", mail);
    // A saving program that lets others read while it writes.
    const HANDLE writer = ::CreateFileW((work / "mail.txt").wstring().c_str(), GENERIC_WRITE,
                                        FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    // The writer lets others read, so the refusal has to come from the run's side: on Windows an
    // open that does not itself share writing fails while a writer has the file open.
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(run_formrow(), 1);
    EXPECT_EQ(get("prot.txt"), protocol_unreadable_mail);
    EXPECT_FALSE(get("tabelle.csv"));
    ::CloseHandle(writer);
    // The mail is unchanged, only the handle is closed. A table of the header and exactly one row
    // shows that the refused run stored nothing.
    EXPECT_EQ(run_formrow(), 0);
    EXPECT_EQ(get("prot.txt"), protocol_created);
    EXPECT_EQ(get("tabelle.csv"), header() + row(mail));
}

TEST_F(RunTest, HiddenOrSystemProtocolIsRewritten) {
    const std::wstring protocol = (work / "prot.txt").wstring();
    put("mail.txt", sample_mail());
    // Each pass first resets the attributes so that put can replace the file; in the first pass
    // there is no file yet and that call's result is ignored. Windows refuses to recreate a hidden
    // or system file with CREATE_ALWAYS unless the same attributes are given, so a plain rewrite
    // would fail here.
    for (const DWORD attributes : {DWORD{FILE_ATTRIBUTE_HIDDEN}, DWORD{FILE_ATTRIBUTE_SYSTEM},
                                   DWORD{FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM}}) {
        ::SetFileAttributesW(protocol.c_str(), FILE_ATTRIBUTE_NORMAL);
        put("prot.txt",
            "an earlier run's protocol, longer than this run's will be: " + std::string(200, '.'));
        ASSERT_TRUE(::SetFileAttributesW(protocol.c_str(), attributes));
        std::filesystem::remove(work / "tabelle.csv");
        EXPECT_EQ(run_formrow(), 0) << attributes;
        EXPECT_EQ(get("prot.txt"), protocol_created) << attributes;
        // Masked, because the file may carry further attributes, such as archive.
        EXPECT_EQ(::GetFileAttributesW(protocol.c_str()) & attributes, attributes)
            << "the protocol keeps its attributes";
    }
    ::SetFileAttributesW(protocol.c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(RunTest, ProtocolThatIsASecondNameOfTheTableIsNotCut) {
    const std::string stored = header() + row("");
    put("tabelle.csv", stored);
    put("mail.txt", sample_mail());
    // The new name comes first, the existing file second, so the table must already be there and
    // prot.txt must not. Both names then lead to the same bytes: emptying prot.txt for a new
    // protocol would empty the table.
    ASSERT_TRUE(::CreateHardLinkW((work / "prot.txt").wstring().c_str(),
                                  (work / "tabelle.csv").wstring().c_str(), nullptr));
    EXPECT_EQ(run_formrow(), 0);
    EXPECT_EQ(get("tabelle.csv"), stored + row(sample_mail()));
}

} // namespace
} // namespace formrow::testing
