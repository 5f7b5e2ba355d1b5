// POSIX file layer. There are no share modes here, so advisory locks stand in for them:
// a file opened to read holds a shared flock, a created or updated file an exclusive one and
// an exclusive record lock on the agreed range, always taken without waiting. Two formrow runs
// in one directory thus refuse each other the same way they do on Windows, and the Windows
// program's LockFileEx on the same range (through Wine or a file server) refuses this one.
#include "platform/file_system.hpp"
#include "platform/retry_on_eintr.hpp"

#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace formrow::platform {
namespace {

constexpr mode_t new_file_mode = 0666; // narrowed by the umask, as for any new file

int descriptor(Handle h) {
    return static_cast<int>(h);
}

int open_name(std::string_view name, int flags) {
    const std::string path(name);
    // O_NONBLOCK: opening a FIFO planted under one of the names must not hang the run.
    // O_NOFOLLOW: a symbolic link under the name is refused (ELOOP), also a dangling one that
    // O_CREAT would otherwise create a file through.
    return retry_on_eintr([&] {
        return ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, new_file_mode);
    });
}

bool lock_without_waiting(int fd, int kind) {
    return retry_on_eintr([&] { return ::flock(fd, kind | LOCK_NB); }) == 0;
}

// The exclusive record lock on the agreed range, without waiting. An open-file-description
// lock belongs to this descriptor and ends with it; where the kernel has none (before Linux
// 3.15), a classic one, which this process holds until it closes any descriptor of the file
// (formrow opens each file once).
bool lock_range_without_waiting(int fd) {
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = held_range_offset;
    range.l_len = held_range_length;
    if (retry_on_eintr([&] { return ::fcntl(fd, F_OFD_SETLK, &range); }) == 0) {
        return true;
    }
    return errno == EINVAL && retry_on_eintr([&] { return ::fcntl(fd, F_SETLK, &range); }) == 0;
}

// True if the name itself, not a link under it, leads to the file described by held.
bool name_leads_to_file(std::string_view name, const struct stat& held) {
    struct stat named {};
    const std::string path(name);
    return ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

// True if the name still leads to the open file: a run that removed its own new table may
// have unlinked the name after this descriptor was opened, and another program may have
// renamed the file away or saved a new one over its name.
bool name_leads_to_descriptor(int fd, std::string_view name) {
    struct stat held {};
    return ::fstat(fd, &held) == 0 && name_leads_to_file(name, held);
}

// An open regular file, locked; links counts the file's names when it was opened.
struct Locked {
    int fd;
    nlink_t links;
};

// Opens and locks in one step; the descriptor is closed again if anything is refused.
std::optional<Locked> open_locked(std::string_view name, int flags, int lock_kind) {
    const int fd = open_name(name, flags);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat held {};
    if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode) || !lock_without_waiting(fd, lock_kind) ||
        (lock_kind == LOCK_EX && !lock_range_without_waiting(fd)) ||
        !name_leads_to_file(name, held)) {
        ::close(fd);
        return std::nullopt;
    }
    return Locked{fd, held.st_nlink};
}

std::optional<Handle> handle_of(const std::optional<Locked>& locked) {
    if (!locked) {
        return std::nullopt;
    }
    return locked->fd;
}

class PosixFileSystem final : public FileSystem {
public:
    bool is_file(std::string_view name) override {
        // lstat: a link under the name is an entry of its own, which the open then refuses.
        struct stat info {};
        const std::string path(name);
        return ::lstat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
    }

    bool is_regular_file(std::string_view name) override {
        struct stat info {};
        const std::string path(name);
        return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
    }

    std::optional<Handle> try_open_read_shared(std::string_view name) override {
        return handle_of(open_locked(name, O_RDONLY, LOCK_SH));
    }

    std::optional<Handle> try_create_or_empty_exclusive(std::string_view name) override {
        // Never O_TRUNC: the file is emptied only once this run holds it, and only when the
        // name is its only one (cutting a file cuts it under every name it has).
        const std::optional<Locked> locked = open_locked(name, O_RDWR | O_CREAT, LOCK_EX);
        if (locked && (locked->links != 1 || ::ftruncate(locked->fd, 0) != 0)) {
            ::close(locked->fd);
            return std::nullopt;
        }
        return handle_of(locked);
    }

    std::optional<Handle> try_create_new_exclusive(std::string_view name) override {
        return handle_of(open_locked(name, O_RDWR | O_CREAT | O_EXCL, LOCK_EX));
    }

    std::optional<Handle> try_open_existing_exclusive(std::string_view name) override {
        return handle_of(open_locked(name, O_RDWR, LOCK_EX));
    }

    bool close(Handle h) override { return ::close(descriptor(h)) == 0; }

    std::optional<std::int64_t> size(Handle h) override {
        struct stat info {};
        if (::fstat(descriptor(h), &info) != 0) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(info.st_size);
    }

    std::optional<std::size_t> read_at(Handle h, std::int64_t offset,
                                       std::span<char> into) override {
        const ssize_t got = retry_on_eintr(
            [&] { return ::pread(descriptor(h), into.data(), into.size(), offset); });
        if (got < 0) {
            return std::nullopt;
        }
        return static_cast<std::size_t>(got);
    }

    bool write_at(Handle h, std::int64_t offset, std::string_view bytes) override {
        const ssize_t put = retry_on_eintr(
            [&] { return ::pwrite(descriptor(h), bytes.data(), bytes.size(), offset); });
        return put >= 0 && static_cast<std::size_t>(put) == bytes.size();
    }

    bool flush(Handle h) override {
        return retry_on_eintr([&] { return ::fsync(descriptor(h)); }) == 0;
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

    bool truncate(Handle h, std::int64_t length) override {
        return retry_on_eintr([&] { return ::ftruncate(descriptor(h), length); }) == 0;
    }

    bool discard(Handle h, std::string_view name) override {
        // The exclusive lock is still held, so nobody else has written to the file, and the
        // name is removed only while it still leads to it.
        const std::string path(name);
        return name_leads_to_descriptor(descriptor(h), name) && ::unlink(path.c_str()) == 0;
    }

    bool name_leads_to(Handle h, std::string_view name) override {
        return name_leads_to_descriptor(descriptor(h), name);
    }
};

} // namespace

std::unique_ptr<FileSystem> make_native_file_system() {
    return std::make_unique<PosixFileSystem>();
}

} // namespace formrow::platform
