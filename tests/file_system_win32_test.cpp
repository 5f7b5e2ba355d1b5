// Windows sharing and attribute rules that POSIX advisory locks do not reproduce.
#include "platform/file_system.hpp"
#include "run_fixture.hpp"

#include <windows.h>

namespace formrow::testing {
namespace {

TEST_F(RunTest, HiddenSystemTableCountsAsPresent) {
    const std::string stored = header() + row("");
    put("tabelle.csv", stored);
    put("mail.txt", sample_mail());
    const std::wstring table = (work / "tabelle.csv").wstring();
    ASSERT_TRUE(::SetFileAttributesW(table.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
    EXPECT_EQ(run_formrow(), 0);
    EXPECT_EQ(get("prot.txt"), protocol_appended);
    EXPECT_EQ(get("tabelle.csv"), stored + row(sample_mail()));
}

TEST(Win32Sharing, ReadHandleRefusesDeletionAndCreatedFileRefusesReaders) {
    ScratchDir dir;
    InDirectory inside(dir.path());
    const auto fs = fileio::make_native_file_system();
    write_file("mail.txt", "m");
    const fileio::handle reading = fs->fopen("mail.txt");
    ASSERT_NE(reading, fileio::no_handle);
    EXPECT_EQ(fs->ferase("mail.txt"), -1) << "FOPEN does not share deletion";
    const HANDLE writer =
        ::CreateFileW(L"mail.txt", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(writer, INVALID_HANDLE_VALUE) << "FOPEN lets others write";
    ::CloseHandle(writer);
    fs->fclose(reading);

    const fileio::handle protocol = fs->fcreate("prot.txt");
    ASSERT_NE(protocol, fileio::no_handle);
    const HANDLE reader = ::CreateFileW(L"prot.txt", GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(reader, INVALID_HANDLE_VALUE) << "FCREATE shares nothing, not even reading";
    fs->fclose(protocol);
}

} // namespace
} // namespace formrow::testing
