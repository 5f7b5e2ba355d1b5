// POSIX file layer. There are no share modes here, so advisory locks stand in for them:
// a file opened to read holds a shared flock, a created or updated file an exclusive one,
// always taken without waiting. Two formrow runs in one directory thus refuse each other
// the same way they do on Windows.
#include "file_system.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace formrow::fileio {
namespace {

constexpr mode_t new_file_mode = 0666; // narrowed by the umask, as for any new file

int fd_of(handle h) {
    return static_cast<int>(h);
}

// Retries a call that a signal interrupted before it did anything.
template <typename Call> auto retry_on_eintr(Call call) {
    decltype(call()) result;
    do {
        result = call();
    } while (result == -1 && errno == EINTR);
    return result;
}

int open_name(std::string_view name, int flags) {
    const std::string path(name);
    // O_NONBLOCK: opening a FIFO planted under one of the names must not hang the run.
    return retry_on_eintr(
        [&] { return ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, new_file_mode); });
}

bool lock_without_waiting(int fd, int kind) {
    return retry_on_eintr([&] { return ::flock(fd, kind | LOCK_NB); }) == 0;
}

// True if the name still leads to the open file: a run that removed its own new table may
// have unlinked the name after this descriptor was opened.
bool name_leads_to(int fd, std::string_view name) {
    struct stat held {};
    struct stat named {};
    const std::string path(name);
    return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

bool is_regular(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

// Opens and locks in one step; the descriptor is closed again if anything is refused.
handle open_locked(std::string_view name, int flags, int lock_kind) {
    const int fd = open_name(name, flags);
    if (fd < 0) {
        return no_handle;
    }
    if (!is_regular(fd) || !lock_without_waiting(fd, lock_kind) || !name_leads_to(fd, name)) {
        ::close(fd);
        return no_handle;
    }
    return fd;
}

class PosixFileSystem final : public FileSystem {
public:
    bool file(std::string_view name) override {
        struct stat info {};
        const std::string path(name);
        return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
    }

    handle fopen(std::string_view name) override { return open_locked(name, O_RDONLY, LOCK_SH); }

    std::optional<std::string> freadstr(handle h, int count) override {
        if (h == no_handle || count <= 0) {
            return h == no_handle ? std::nullopt : std::optional<std::string>("");
        }
        std::string bytes(static_cast<std::size_t>(count), '\0');
        const ssize_t got =
            retry_on_eintr([&] { return ::read(fd_of(h), bytes.data(), bytes.size()); });
        if (got < 0) {
            return std::nullopt;
        }
        bytes.resize(static_cast<std::size_t>(got));
        bytes.resize(std::strlen(bytes.c_str())); // a text ends before its first zero byte
        return bytes;
    }

    handle fcreate(std::string_view name) override {
        // Never O_TRUNC: the file is emptied only once this run holds it.
        const handle h = open_locked(name, O_RDWR | O_CREAT, LOCK_EX);
        if (h != no_handle && ::ftruncate(fd_of(h), 0) != 0) {
            ::close(fd_of(h));
            return no_handle;
        }
        return h;
    }

    std::int64_t fwrite(handle h, std::string_view text) override {
        if (h == no_handle || text.empty()) {
            return 0;
        }
        const ssize_t put =
            retry_on_eintr([&] { return ::write(fd_of(h), text.data(), text.size()); });
        return put < 0 ? 0 : put;
    }

    bool fclose(handle h) override { return h != no_handle && ::close(fd_of(h)) == 0; }

    int ferase(std::string_view name) override {
        const std::string path(name);
        return ::unlink(path.c_str()) == 0 ? 0 : -1;
    }

    handle create_new(std::string_view name) override {
        return open_locked(name, O_RDWR | O_CREAT | O_EXCL, LOCK_EX);
    }

    handle open_update(std::string_view name) override {
        return open_locked(name, O_RDWR, LOCK_EX);
    }

    std::optional<std::int64_t> size(handle h) override {
        struct stat info {};
        if (h == no_handle || ::fstat(fd_of(h), &info) != 0) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(info.st_size);
    }

    std::optional<std::string> read_at(handle h, std::int64_t offset, int count) override {
        if (h == no_handle || count < 0) {
            return std::nullopt;
        }
        std::string bytes(static_cast<std::size_t>(count), '\0');
        const ssize_t got =
            retry_on_eintr([&] { return ::pread(fd_of(h), bytes.data(), bytes.size(), offset); });
        if (got < 0) {
            return std::nullopt;
        }
        bytes.resize(static_cast<std::size_t>(got));
        return bytes;
    }

    std::int64_t write_at(handle h, std::int64_t offset, std::string_view bytes) override {
        if (h == no_handle || bytes.empty()) {
            return 0;
        }
        const ssize_t put =
            retry_on_eintr([&] { return ::pwrite(fd_of(h), bytes.data(), bytes.size(), offset); });
        return put < 0 ? 0 : put;
    }

    bool flush(handle h) override {
        return h != no_handle && retry_on_eintr([&] { return ::fsync(fd_of(h)); }) == 0;
    }

    bool flush_directory() override {
        const int dir = open_name(".", O_RDONLY | O_DIRECTORY);
        if (dir < 0) {
            return false;
        }
        const bool synced = retry_on_eintr([&] { return ::fsync(dir); }) == 0;
        ::close(dir);
        return synced;
    }

    bool truncate(handle h, std::int64_t length) override {
        return h != no_handle && retry_on_eintr([&] { return ::ftruncate(fd_of(h), length); }) == 0;
    }

    bool discard(handle h, std::string_view name) override {
        // The exclusive lock is still held, so nobody else has written to the file, and the
        // name is removed only while it still leads to it.
        return h != no_handle && name_leads_to(fd_of(h), name) && ferase(name) == 0;
    }
};

} // namespace

std::unique_ptr<FileSystem> make_native_file_system() {
    return std::make_unique<PosixFileSystem>();
}

} // namespace formrow::fileio
