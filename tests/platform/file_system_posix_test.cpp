// The POSIX file layer against another program that works on the same names at the same
// time, without waiting: the layer's checks must hold whatever that program does in between.
#include "platform/file_system.hpp"
#include "scratch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <iostream>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace formrow::testing {
namespace {

// Another run creates the file, takes it, removes its name and lets go, over and over, as a
// run does whose first write failed. A file opened a moment before the removal and locked a
// moment after it has no name any more: whoever writes to it writes into nothing. The layer
// must never hand out such a file.
TEST(PosixFileSystem, NeverHoldsAFileWhoseNameWentBeforeItWasLocked) {
    ScratchDir dir;
    InDirectory inside(dir.path());
    const auto fs = platform::make_native_file_system();
    std::atomic<bool> stop{false};
    std::thread remover([&] {
        while (!stop) {
            const int fd = ::open("t", O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                ::unlink("t");
            }
            if (fd >= 0) {
                ::close(fd);
            }
        }
    });
    constexpr int attempts = 100000;
    int held = 0;
    int nameless = 0;
    for (int i = 0; i < attempts; ++i) {
        if (const auto h = fs->try_open_existing_exclusive("t")) {
            ++held;
            struct stat opened {};
            struct stat named {};
            if (::fstat(static_cast<int>(*h), &opened) != 0 || ::lstat("t", &named) != 0 ||
                opened.st_ino != named.st_ino || opened.st_dev != named.st_dev) {
                ++nameless;
            }
            fs->close(*h);
        }
    }
    stop = true;
    remover.join();
    std::cout << "[name check] " << attempts << " opens against a remover: " << held << " held, "
              << nameless << " without their name\n";
    EXPECT_EQ(nameless, 0);
    EXPECT_GT(held, 0) << "the race never let an open through: it proves nothing";
}

} // namespace
} // namespace formrow::testing
