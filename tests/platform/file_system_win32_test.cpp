// Windows share modes that POSIX advisory locks do not reproduce.
#include "platform/file_system.hpp"
#include "scratch.hpp"

#include <gtest/gtest.h>

#include <windows.h>

namespace formrow::testing {
namespace {

// Direct Win32 calls play the other programs, because each of them can then state its own access
// and share mode.
TEST(Win32Sharing, ReaderRefusesWritersAndDeletionCreatedFileRefusesEveryone) {
    ScratchDir dir;
    InDirectory inside(dir.path());
    const auto fs = platform::make_native_file_system();
    write_file("mail.txt", "m");
    const auto reading = fs->try_open_read_shared("mail.txt");
    ASSERT_TRUE(reading);
    EXPECT_FALSE(::DeleteFileW(L"mail.txt")) << "a reader does not share deletion";
    // Windows checks share modes in both directions. This open shares reading and so tolerates the
    // handle already there; a refusal therefore comes from what that handle declines to share,
    // which is writing.
    const HANDLE writer =
        ::CreateFileW(L"mail.txt", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_EXISTING, 0, nullptr);
    if (writer != INVALID_HANDLE_VALUE) {
        ::CloseHandle(writer);
    }
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE) << "a reader lets nobody write";
    const HANDLE reader2 = ::CreateFileW(L"mail.txt", GENERIC_READ,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(reader2, INVALID_HANDLE_VALUE) << "a reader lets others read";
    ::CloseHandle(reader2);
    fs->close(*reading);

    const auto protocol = fs->try_create_or_empty_exclusive("prot.txt");
    ASSERT_TRUE(protocol);
    // Sharing reading, writing and deletion rules out this open's own share mode as the reason for
    // the refusal. The same call succeeded on mail.txt above, so the difference lies in how the
    // layer opened the file.
    const HANDLE reader = ::CreateFileW(L"prot.txt", GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(reader, INVALID_HANDLE_VALUE) << "a created file shares nothing, not even reading";
    fs->close(*protocol);
}

} // namespace
} // namespace formrow::testing
