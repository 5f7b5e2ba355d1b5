/*
 * Does the folder's work through system calls relative to the folder's descriptor: it opens,
 * locks, reads and appends files there and puts finished files under their names. Files of the
 * program's own pass through open_own_file, which refuses links and special files and holds the
 * record and its index to stricter rights. New content goes into a TemporaryFile, is flushed, and
 * then gets its final name by a rename or a link, after which the folder that holds the name is
 * flushed too. Locks live as long as their descriptor, so letting one go is a close. Functions
 * that report a reason return a Failure, which tests true when something went wrong, and errno is
 * mostly saved before a close that could change it.
 */
#include "deliver/folder.hpp"

#include "deliver/cleanup.hpp"
#include "deliver/folder_common.hpp"
#include "deliver/record/record.hpp"
#include "deliver/record/record_index.hpp"
#include "main/names.hpp"
#include "platform/account.hpp"
#include "platform/retry_on_eintr.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace formrow::deliver {
namespace {

using platform::retry_on_eintr;

int fd_of(const Folder& folder) {
    return static_cast<int>(folder.handle);
}

int fd_of(NativeFile file) {
    return static_cast<int>(file);
}

// With a pause of 20 ms after a refused try, lock_folder makes at most about 3000 tries in these
// 60 seconds.
constexpr auto lock_timeout = std::chrono::seconds(60);
constexpr auto lock_retry = std::chrono::milliseconds(20);
constexpr mode_t new_file_mode = 0666;   // narrowed by the umask, as formrow's files are
constexpr mode_t new_folder_mode = 0777; // narrowed by the umask, as new files are

// Whether a file of formrow-deliver's own must be the account's alone: the record (refused
// when others may change it), its index (made anew then), or any other (as the folder gives).
enum class Keeping { as_folder_gives, account_alone, account_alone_remade };

// The name alone decides, by an exact match. A name that is neither the record's nor the index's,
// such as the lock file's, gets the folder's usual rights, so a further private file has to be
// added here.
Keeping keeping_of(std::string_view name) {
    return name == record_name  ? Keeping::account_alone
           : name == index_name ? Keeping::account_alone_remade
                                : Keeping::as_folder_gives;
}

// Opens the file; one that it makes is the account's alone where keeping says so: made with no
// rights for others, then given mode 0640 (less what the umask takes), which is the mask of
// any default ACL too.
int open_keeping(const Folder& folder, const std::string& path, int flags, Keeping keeping,
                 bool& made) {
    // Becomes true only where this call itself creates the file with O_EXCL; open_own_file then
    // skips its check of owner and mode.
    made = false;
    // O_NOFOLLOW makes a symbolic link fail with ELOOP, which open_own_file turns into its own
    // message. O_NONBLOCK matters for the open alone and is taken off again once the file is known
    // to be a regular one.
    const int common = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    // Without O_CREAT nothing can be made, so the plain open serves private files too; the mode
    // passed along is then ignored.
    if (keeping == Keeping::as_folder_gives || (flags & O_CREAT) == 0) {
        return retry_on_eintr(
            [&] { return ::openat(fd_of(folder), path.c_str(), flags | common, new_file_mode); });
    }
    // Opening and creating are two separate calls, so that it is known which of them happened.
    // Another process may create the file between them: the create then fails with EEXIST and the
    // next round opens that file. Ten rounds keep two processes that make and remove the file from
    // holding this one here for good.
    for (int attempt = 0; attempt < 10; ++attempt) {
        const int fd = retry_on_eintr(
            [&] { return ::openat(fd_of(folder), path.c_str(), (flags & ~O_CREAT) | common); });
        if (fd >= 0 || errno != ENOENT) {
            return fd;
        }
        // Mode 0600 means that the group has no access between the create and the fchmod below.
        const int created = retry_on_eintr(
            [&] { return ::openat(fd_of(folder), path.c_str(), flags | O_EXCL | common, 0600); });
        if (created >= 0) {
            made = true;
            const mode_t mask = ::umask(0); // read and put back: one thread
            ::umask(mask);
            // fchmod is not narrowed by the umask, so the mask is taken off by hand: 0640 stays
            // 0640 under a umask of 022 and becomes 0600 under 077.
            if (::fchmod(created, (S_IRUSR | S_IWUSR | S_IRGRP) & ~mask) != 0) {
                // The close may change errno, and open_own_file builds its message from it.
                const int error = errno;
                ::close(created);
                errno = error;
                return -1;
            }
            return created;
        }
        if (errno != EEXIST) {
            return -1;
        }
    }
    errno = EEXIST;
    return -1;
}

// One of formrow-deliver's own files in the folder, opened without following a link and
// without waiting (a FIFO would wait for a peer); anything but a regular file is refused with
// its name. fd is -1 when the file is not there and flags do not create it. The record and its
// index are the account's alone (keeping_of).
Failure open_own_file(const Folder& folder, std::string_view name, int flags, int& fd) {
    // openat needs a terminated string, which a string_view does not promise.
    const std::string path(name);
    const Keeping keeping = keeping_of(name);
    bool made = false;
    fd = open_keeping(folder, path, flags, keeping, made);
    const auto refused = [&](const char* what) {
        return because(path + " in the folder is " + what);
    };
    if (fd < 0) {
        const int error = errno;
        // A missing file is no failure for a caller that did not ask to create it. Such callers
        // have to look at fd as well as at the returned Failure.
        if (error == ENOENT && (flags & O_CREAT) == 0) {
            return {};
        }
        if (error == ELOOP) {
            return refused("a symbolic link, not a file of its own");
        }
        if (error == EISDIR) { // a folder, opened for writing
            return refused("a folder, not a file");
        }
        if (error == ENXIO) { // a FIFO that nobody reads, opened for writing
            return refused("a FIFO, not a file");
        }
        return because("cannot open " + path + " in the folder", error);
    }
    struct stat info {};
    // The checks look at the open descriptor, not at the path again, so they hold for the very
    // file that will be read or written. A link count above 1 means that the same content can be
    // changed through a name elsewhere.
    const bool stated = ::fstat(fd, &info) == 0;
    if (!stated || !S_ISREG(info.st_mode) || info.st_nlink > 1) {
        // Where fstat worked, errno says nothing about the refusal, so it is not kept.
        const int error = stated ? 0 : errno;
        ::close(fd);
        fd = -1;
        return !stated                  ? because("cannot open " + path + " in the folder", error)
               : S_ISDIR(info.st_mode)  ? refused("a folder, not a file")
               : S_ISFIFO(info.st_mode) ? refused("a FIFO, not a file")
               : S_ISREG(info.st_mode)  ? refused("a hard link, a file with another name as well")
                                        : refused("no regular file");
    }
    // A write bit for the group or for others is enough to refuse: 0640 and 0644 pass, 0660 does
    // not. A file just made is left out, since open_keeping has set its mode.
    if (keeping != Keeping::as_folder_gives && !made &&
        (info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
        ::close(fd);
        fd = -1;
        // The index can be built again from the record, so an index with the wrong rights is
        // removed and opened afresh with O_CREAT, even if the caller did not ask to create it. The
        // record has no such source and is refused, as is an index that cannot be removed.
        if (keeping == Keeping::account_alone_remade &&
            ::unlinkat(fd_of(folder), path.c_str(), 0) == 0) {
            return open_own_file(folder, name, flags | O_CREAT, fd); // derived: made anew
        }
        const bool owner_wrong = info.st_uid != ::geteuid();
        // The mask 07777 leaves at most four octal digits, which fit with their terminator.
        char mode[8] = {};
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        Failure failure = because(
            path + " (the record of the mails taken) is not this account's alone: " +
            (owner_wrong ? "it belongs to another account (uid " + std::to_string(info.st_uid) + ")"
                         : std::string("its group or others may write it (mode ") + mode + ")") +
            "; nothing is taken until it is (" + rights_remedy(folder, name, owner_wrong, "640") +
            ")");
        // Sets this refusal apart from the other failures for callers that treat wrong rights
        // differently.
        failure.others_may_change = true;
        return failure;
    }
    // Opened without waiting; from here on its reads and writes are a regular file's.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return {};
}

// A name for a file of this delivery's own in the folder, none of another's: random.
std::optional<std::string> temporary_name() {
    // Six bytes give 12 hexadecimal digits after the prefix. Two deliveries may still draw the
    // same name, so the callers create or link it in a way that fails on an existing file, and
    // then draw again.
    std::array<unsigned char, 6> random{};
    if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) {
        return std::nullopt;
    }
    return temporary_name_of(random);
}

} // namespace

// One write may take fewer bytes than it was given, so the view is cut by what was written until
// it is empty. A result of 0 counts as a failure, or the loop could run forever. Empty input
// succeeds without a call, and on false a first part may already be in the file.
bool write_all(NativeFile file, std::string_view bytes) {
    const int fd = fd_of(file);
    while (!bytes.empty()) {
        const ssize_t put = retry_on_eintr([&] { return ::write(fd, bytes.data(), bytes.size()); });
        if (put <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

// Returns an empty string when no holder is found, also when the table cannot be opened. The
// spreadsheet's lock file is looked at first, as it can name a person; the kernel's locks are
// asked only without one.
std::string table_holder(const Folder& folder) {
    const std::string lock_file(names::spreadsheet_lock_file);
    const int lock =
        ::openat(fd_of(folder), lock_file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat info {};
    if (lock >= 0 && ::fstat(lock, &info) == 0 && S_ISREG(info.st_mode)) {
        // The first 512 bytes are enough for the owner's fields. A failed read is passed on as
        // empty content, which spreadsheet_holder words as "no one named".
        std::array<char, 512> content{};
        const ssize_t got = ::pread(lock, content.data(), content.size(), 0);
        ::close(lock);
        // The age counts from the lock file's last change. A time in the future gives a negative
        // age, which age_in_words raises to 0.
        return spreadsheet_holder(std::string_view(content.data(), got > 0 ? std::size_t(got) : 0),
                                  static_cast<std::int64_t>(::time(nullptr) - info.st_mtime));
    }
    if (lock >= 0) {
        ::close(lock);
    }
    const std::string table(names::table_file);
    const int fd =
        ::openat(fd_of(folder), table.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    // Asks whether a write lock could be had, without taking it. The zeroed fields matter: a
    // length of 0 reaches to the end of the file, and l_pid has to be 0 for this command. A write
    // lock conflicts with read locks too, so either kind is found; without a conflict the kernel
    // sets l_type to F_UNLCK.
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET; // the whole file
    std::string holder;
    if (::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK) {
        holder = "the table is held by another program's lock";
        // A lock that belongs to an open file description and not to a process is reported with a
        // pid of -1, so there is no process to name.
        if (probe.l_pid > 0) {
            holder += " (process " + std::to_string(probe.l_pid) + ")";
        }
    } else if (::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        // Locks by flock are a kind of their own that the probe above does not ask about. The
        // shared try is refused only by an exclusive lock; where it succeeds, the close below
        // gives it back at once.
        holder = "the table is held by another program's lock";
    }
    ::close(fd);
    return holder;
}

// The descriptor is what later calls start from, so they stay in this folder even if its path is
// renamed meanwhile. The path is kept for the commands that rights_commands writes. The caller
// ends it with close_folder.
Failure open_folder(const std::string& path, Folder& folder) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return because(path + " is no folder", errno);
    }
    folder = Folder{path, fd};
    return {};
}

// Resetting the handle makes a second call do nothing.
void close_folder(Folder& folder) {
    if (folder.handle != no_file) {
        ::close(fd_of(folder));
        folder.handle = no_file;
    }
}

// A name left at this point belongs to a file that was not stored under its own name, so it is
// removed. The registered cleanup name is given up only after the unlink, so that it covers the
// file until then.
TemporaryFile::~TemporaryFile() {
    if (!name_.empty()) {
        ::unlinkat(fd_of(folder_), name_.c_str(), 0);
        set_cleanup_name(nullptr);
    }
    if (file_ != no_file) {
        ::close(fd_of(file_));
    }
}

// The files are created with the mode 0666, which the umask narrows, or a default ACL of the
// folder in its place (the guide's way of keeping the files readable for an office's group).
Failure TemporaryFile::create(bool named_later) {
    // O_TMPFILE makes a file without a name, which vanishes by itself when the process ends. To
    // name it later, give_temporary_name needs /proc/self/fd, so without that path a file to be
    // named later starts with a name at once. A file system that does not know O_TMPFILE also
    // leads to the loop below.
    if (!named_later || ::access("/proc/self/fd", X_OK) == 0) {
        const int fd = ::openat(fd_of(folder_), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, new_file_mode);
        if (fd >= 0) {
            file_ = fd;
            return {};
        }
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::optional<std::string> name = temporary_name();
        if (!name) {
            return because("cannot create a file in the folder", errno);
        }
        set_cleanup_name(name->c_str()); // before it exists: no moment without a cleanup
        const int fd = ::openat(fd_of(folder_), name->c_str(),
                                O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, new_file_mode);
        if (fd >= 0) {
            file_ = fd;
            name_ = *name;
            return {};
        }
        // Nothing was created under this name, and after EEXIST it is another's file, so it must
        // not stay registered for cleanup.
        set_cleanup_name(nullptr);
        if (errno != EEXIST) {
            return because("cannot create a file in the folder", errno);
        }
    }
    return because("cannot create a file in the folder: every name tried is taken");
}

// Works on the descriptor, so a file without a name can be set too. The result is 0640 whatever
// the umask says.
Failure TemporaryFile::keep_to_account() {
    return ::fchmod(fd_of(file_), S_IRUSR | S_IWUSR | S_IRGRP) == 0
               ? Failure{}
               : because("cannot set the rights of a file in the folder", errno);
}

// Makes a named file like one from O_TMPFILE: it stays readable and writable through file_, and
// its space is freed when the last descriptor is closed. A file that has no name already is left
// as it is.
Failure TemporaryFile::drop_name() {
    if (name_.empty()) {
        return {};
    }
    const std::string name = std::move(name_);
    // A moved-from string may still hold text, and the destructor would take that for a name to
    // unlink.
    name_.clear();
    set_cleanup_name(nullptr);
    if (::unlinkat(fd_of(folder_), name.c_str(), 0) != 0) {
        return because("cannot create a file in the folder", errno);
    }
    return {};
}

// An earlier mail under this name is replaced, since store_over renames over it.
Failure TemporaryFile::store_as_mail() {
    return store_over(names::mail_file);
}

namespace {

// Gives a nameless file a temporary name in the folder, so that it can be given its own in one
// step; a file with a name keeps it.
Failure give_temporary_name(const Folder& folder, NativeFile file, std::string& name,
                            std::string_view shown) {
    // Linking this path with AT_SYMLINK_FOLLOW names the open file itself, which needs no
    // privilege, unlike a link made from the bare descriptor.
    const std::string self = "/proc/self/fd/" + std::to_string(file);
    for (int attempt = 0; attempt < 100 && name.empty(); ++attempt) {
        const std::optional<std::string> temporary = temporary_name();
        if (!temporary) {
            return because("cannot write " + std::string(shown), errno);
        }
        // Registered before the link exists, so that a kill right after linkat still finds the
        // name to clean up.
        set_cleanup_name(temporary->c_str());
        if (::linkat(AT_FDCWD, self.c_str(), fd_of(folder), temporary->c_str(),
                     AT_SYMLINK_FOLLOW) == 0) {
            name = *temporary;
        } else if (errno != EEXIST) {
            const int error = errno;
            set_cleanup_name(nullptr);
            return because("cannot write " + std::string(shown), error);
        }
    }
    return {};
}

} // namespace

// The order is what keeps the target whole: content flushed, then the rename, then the folder
// flushed. After a crash the target is either the old file or the complete new one. A nameless
// file needs the temporary name in between, because linkat cannot replace an existing file while a
// rename can.
Failure TemporaryFile::store_over(std::string_view name) {
    const std::string target(name);
    if (::fsync(fd_of(file_)) != 0) {
        return because("cannot write " + target, errno);
    }
    if (Failure failure = give_temporary_name(folder_, file_, name_, target)) {
        return failure;
    }
    if (::renameat(fd_of(folder_), name_.c_str(), fd_of(folder_), target.c_str()) != 0) {
        return because("cannot write " + target, errno);
    }
    // The rename used up the temporary name. If it failed, name_ is still set and the destructor
    // removes the file.
    name_.clear();
    set_cleanup_name(nullptr);
    // A failure here comes after the rename: the new file is already in place, but its name may
    // not outlast a crash.
    if (::fsync(fd_of(folder_)) != 0) {
        return because("cannot flush the folder", errno);
    }
    return {};
}

// Goes like store_over, but with a link in place of the rename, so an existing target is a failure
// and stays untouched. The subfolder has to exist; keep_aside makes it beforehand.
Failure TemporaryFile::store_as_new(std::string_view subfolder, std::string_view name) {
    const std::string target = std::string(subfolder) + "/" + std::string(name);
    if (::fsync(fd_of(file_)) != 0) { // the file first, then its name
        return because("cannot write " + target, errno);
    }
    if (Failure failure = give_temporary_name(folder_, file_, name_, target)) {
        return failure;
    }
    // A link fails where a file has the name: nothing is ever written over.
    if (::linkat(fd_of(folder_), name_.c_str(), fd_of(folder_), target.c_str(), 0) != 0) {
        return because("cannot write " + target, errno);
    }
    ::unlinkat(fd_of(folder_), name_.c_str(), 0);
    // For a moment the file had both names; with the temporary one unlinked, the destructor has
    // nothing left to remove.
    name_.clear();
    set_cleanup_name(nullptr);
    // The new name is an entry of the subfolder, so that is the folder to flush, not folder_.
    const std::string sub(subfolder);
    const int into = ::openat(fd_of(folder_), sub.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool flushed = into >= 0 && ::fsync(into) == 0;
    const int error = errno;
    if (into >= 0) {
        ::close(into);
    }
    return flushed ? Failure{} : because("cannot flush the folder " + sub, error);
}

// Copies in pieces of up to 64 KiB until read gives 0, so the mail's size is not bounded by
// memory. Empty input is a success that writes nothing.
Failure copy_standard_input(NativeFile into) {
    std::array<char, 65536> buffer{};
    for (;;) {
        const ssize_t got =
            retry_on_eintr([&] { return ::read(STDIN_FILENO, buffer.data(), buffer.size()); });
        if (got < 0) {
            return because("cannot read the mail from standard input", errno);
        }
        if (got == 0) {
            return {};
        }
        if (!write_all(into, std::string_view(buffer.data(), static_cast<std::size_t>(got)))) {
            return because("cannot keep the mail in the folder while it is read", errno);
        }
    }
}

// Tries without blocking and sleeps in between, because a blocking flock has no time limit. lock
// is set only on success, and the caller hands it to unlock_folder. The lock file itself stays in
// the folder.
Failure lock_folder(const Folder& folder, NativeFile& lock) {
    int lock_fd = -1;
    if (Failure failure = open_own_file(folder, lock_name, O_RDWR | O_CREAT, lock_fd)) {
        return failure;
    }
    // The steady clock keeps a change of the system time from shortening or stretching the wait.
    const auto give_up = std::chrono::steady_clock::now() + lock_timeout;
    while (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        // A held lock and an interrupted call both lead to another try; any other error would not
        // go away by waiting.
        if (error != EWOULDBLOCK && error != EINTR) {
            ::close(lock_fd);
            return because("cannot lock the folder", error);
        }
        if (std::chrono::steady_clock::now() >= give_up) {
            ::close(lock_fd);
            return because("another delivery held the folder for " +
                           std::to_string(lock_timeout.count()) + " seconds");
        }
        std::this_thread::sleep_for(lock_retry);
    }
    lock = lock_fd;
    return {};
}

// Makes a single try. False means either that another holds the lock or that the lock file could
// not be opened; the two are not told apart, and lock is then left unchanged.
bool try_lock(const Folder& folder, std::string_view name, NativeFile& lock) {
    int fd = -1;
    if (open_own_file(folder, name, O_RDWR | O_CREAT, fd)) {
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    lock = fd;
    return true;
}

// The flock belongs to the open file, so closing its descriptor releases it. no_file is accepted,
// for a lock that was never had.
void unlock_folder(NativeFile lock) {
    if (lock != no_file) {
        ::close(fd_of(lock));
    }
}

OwnFile::~OwnFile() {
    if (file_ != no_file) {
        ::close(fd_of(file_));
    }
}

// Use it on an object that is not open yet: file_ is overwritten without a close of what it held.
Failure OwnFile::open(const Folder& folder, std::string_view name, Use use) {
    int fd = -1;
    Failure failure =
        open_own_file(folder, name, use == Use::read ? O_RDONLY : O_RDWR | O_CREAT, fd);
    file_ = fd < 0 ? no_file : fd;
    return failure;
}

std::optional<std::int64_t> OwnFile::size() {
    struct stat info {};
    if (::fstat(fd_of(file_), &info) != 0) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(info.st_size);
}

// Returns fewer bytes than asked only at the end of the file: 30 when 100 are asked and 30 remain,
// 0 past the end. Only a failed read gives nullopt. The file's position is neither used nor moved.
std::optional<std::size_t> OwnFile::read_at(std::int64_t offset, std::span<char> into) {
    std::size_t done = 0;
    while (done < into.size()) {
        const ssize_t got = retry_on_eintr([&] {
            return ::pread(fd_of(file_), into.data() + done, into.size() - done,
                           static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
        });
        if (got < 0) {
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    return done;
}

// Writing past the end makes the file longer, with zeros in any gap. After false, some of the
// bytes may already be written.
bool OwnFile::write_at(std::int64_t offset, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t put = retry_on_eintr([&] {
            return ::pwrite(fd_of(file_), bytes.data() + done, bytes.size() - done,
                            static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
        });
        if (put <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(put);
    }
    return true;
}

// A greater length than the present one adds zeros at the end.
bool OwnFile::resize(std::int64_t length) {
    return retry_on_eintr([&] { return ::ftruncate(fd_of(file_), static_cast<off_t>(length)); }) ==
           0;
}

bool OwnFile::flush() {
    return retry_on_eintr([&] { return ::fsync(fd_of(file_)); }) == 0;
}

// Without a record there is no failure and take is never called, so a search through it simply
// finds nothing.
Failure read_record(const Folder& folder, const std::function<bool(std::string_view)>& take) {
    int fd = -1;
    if (Failure failure = open_own_file(folder, record_name, O_RDONLY, fd); failure || fd < 0) {
        return failure;
    }
    const int read = read_record_in_pieces(
        [&](char* into, std::size_t room) {
            // Each read goes on from the file's position, so the bytes follow on from those that
            // read_record_in_pieces has kept at the front of its buffer.
            return static_cast<long>(retry_on_eintr([&] { return ::read(fd, into, room); }));
        },
        take);
    const int error = errno;
    ::close(fd);
    return read < 0 ? because("cannot read " + std::string(record_name), error) : Failure{};
}

// Looking at the last byte and writing the new line are separate steps, so other writers have to
// be kept out in the meantime, which is what lock_folder is for.
Failure add_to_record(const Folder& folder, std::string_view line) {
    int fd = -1;
    if (Failure failure = open_own_file(folder, record_name, O_RDWR | O_CREAT, fd)) {
        return failure;
    }
    struct stat info {};
    // The newline stands in for an empty record. Otherwise the real last byte replaces it, and
    // record_append sees whether the last line was ended.
    char last = '\n';
    const bool known = ::fstat(fd, &info) == 0 &&
                       (info.st_size == 0 || ::pread(fd, &last, 1, info.st_size - 1) == 1);
    const std::string bytes = record_append(std::string_view(&last, 1), line);
    // Each step runs only if the one before it worked, and nothing is written when the last byte
    // is not known. A record that was empty may have been created just now, so its name in the
    // folder is flushed too; one with content skips that.
    const bool written = known && ::lseek(fd, 0, SEEK_END) >= 0 && write_all(fd, bytes) &&
                         ::fsync(fd) == 0 && (info.st_size > 0 || ::fsync(fd_of(folder)) == 0);
    const int error = errno;
    ::close(fd);
    return written ? Failure{} : because("cannot write " + std::string(record_name), error);
}

// O_APPEND puts each write at the file's end as it is at that moment, without a seek. The result
// says only whether it worked, with no reason. Without Flush::no, true also means that the bytes
// were flushed.
bool append_to_file(const Folder& folder, std::string_view name, std::string_view bytes,
                    Flush flush) {
    int fd = -1;
    if (open_own_file(folder, name, O_WRONLY | O_CREAT | O_APPEND, fd)) {
        return false;
    }
    const bool written = write_all(fd, bytes) && (flush == Flush::no || ::fsync(fd) == 0);
    ::close(fd);
    return written;
}

// A record of 10000 bytes with a length of 4096 is read from offset 5904, which may lie within a
// line; look_up_record drops that first part. A shorter record comes whole, and a missing one
// gives an empty tail without a failure.
Failure read_record_tail(const Folder& folder, std::size_t length, std::string& tail) {
    tail.clear();
    int fd = -1;
    if (Failure failure = open_own_file(folder, record_name, O_RDONLY, fd); failure || fd < 0) {
        return failure;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        return because("cannot read " + std::string(record_name), error);
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    const std::size_t start = size > length ? size - length : 0;
    tail.resize(size - start);
    const ssize_t got = ::pread(fd, tail.data(), tail.size(), static_cast<off_t>(start));
    const int error = errno;
    ::close(fd);
    // Fewer bytes than the size promised count as a failure too, but without an errno to report.
    if (got != static_cast<ssize_t>(tail.size())) {
        return because("cannot read " + std::string(record_name), got < 0 ? error : 0);
    }
    return {};
}

std::optional<std::int64_t> file_size(NativeFile file) {
    struct stat info {};
    if (::fstat(fd_of(file), &info) != 0) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(info.st_size);
}

// Gives exactly length bytes or a failure; reaching the end of the file earlier is a failure as
// well. bytes is filled with zeros beforehand, so after a failure its content is not to be used.
Failure read_file_part(NativeFile file, std::int64_t offset, std::size_t length,
                       std::string& bytes) {
    bytes.assign(length, '\0');
    std::size_t done = 0;
    while (done < length) {
        const ssize_t got = retry_on_eintr([&] {
            return ::pread(fd_of(file), bytes.data() + done, length - done,
                           static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
        });
        if (got <= 0) {
            return because("cannot read the decoded mail", got < 0 ? errno : 0);
        }
        done += static_cast<std::size_t>(got);
    }
    return {};
}

// A missing file leaves bytes without a value and is no failure, while an empty file gives an
// empty string. A file longer than limit is cut without notice: of 10000 bytes with a limit of
// 4096, the first 4096 come back. others may be null when the rights do not matter.
Failure read_folder_file(const Folder& folder, std::string_view name, std::size_t limit,
                         std::optional<std::string>& bytes, OthersMayChange* others,
                         Owners owners) {
    bytes.reset();
    const std::string path(name);
    const int fd =
        ::openat(fd_of(folder), path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT ? Failure{} : because("cannot read " + path, errno);
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return because("cannot read " + path + ": no regular file");
    }
    if (others != nullptr) {
        // As ssh judges its own files: the owner and the write bits. An ACL's entries are
        // within the group bits (its mask), so they count too.
        char mode[8] = {};
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        // A size of 0 asks only how long the attribute is. The answer adds a hint to the text and
        // does not change the judgement.
        const bool acl = ::fgetxattr(fd, "system.posix_acl_access", nullptr, 0) > 0;
        const bool own =
            info.st_uid == ::geteuid() || (owners == Owners::account_or_root && info.st_uid == 0);
        others->owner_wrong = !own;
        // Any right of the group or of others counts here, while who below asks only about write
        // bits: 0644 sets others_read and leaves who empty, 0664 fills in both.
        others->others_read = (info.st_mode & 077) != 0;
        // The wrong owner is named before the write bits, since an owner can change the mode
        // anyway. An empty text means that neither was found.
        others->who =
            !own ? "it belongs to another account (uid " + std::to_string(info.st_uid) + ")"
            : (info.st_mode & 022) != 0
                ? std::string("its group or others may write it (mode ") + mode +
                      (acl ? ", and an ACL: getfacl shows who" : "") + ")"
                : std::string();
    }
    // The size is the one at fstat. A file that shrinks before the read fails the check of got
    // below; bytes added after it are not seen.
    std::string content(std::min(static_cast<std::size_t>(info.st_size), limit), '\0');
    const ssize_t got = ::pread(fd, content.data(), content.size(), 0);
    const int error = errno;
    ::close(fd);
    if (got != static_cast<ssize_t>(content.size())) {
        return because("cannot read " + path, got < 0 ? error : 0);
    }
    bytes = std::move(content);
    return {};
}

std::string rights_remedy(const Folder& folder, std::string_view name, bool owner_wrong,
                          std::string_view mode) {
    return (owner_wrong ? "let this account own it: " : "let no one else write it: ") +
           rights_commands(folder, name, owner_wrong, mode);
}

// Builds a command line to be typed by hand, so the path is made absolute and quoted where the
// shell would take it apart. A name that starts with a slash is used as it is, without the folder.
std::string rights_commands(const Folder& folder, std::string_view name, bool owner_wrong,
                            std::string_view mode) {
    std::string path(name);
    if (!path.starts_with('/')) {
        std::string folder_path = folder.path;
        if (!folder_path.starts_with('/')) {
            char here[PATH_MAX] = {};
            folder_path = (::getcwd(here, sizeof here) != nullptr ? std::string(here) : ".") + "/" +
                          folder_path;
        }
        // "/srv/mail//" becomes "/srv/mail"; the size check keeps a lone "/" from becoming empty.
        while (folder_path.size() > 1 && folder_path.ends_with('/')) {
            folder_path.pop_back();
        }
        path = folder_path + "/" + path;
    }
    // Single quotes keep everything literal except a single quote itself, which has to close them,
    // stand escaped and open them again: /a/it's becomes '/a/it'\''s'.
    if (path.find_first_of(" \t'\"$&;|<>()*?[]\\`") != std::string::npos) {
        std::string quoted = "'";
        for (const char c : path) {
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        }
        path = quoted + "'";
    }
    const std::string chmod = "chmod " + std::string(mode) + " " + path;
    if (!owner_wrong) {
        return chmod;
    }
    // Changing the owner needs root, so both commands are given then, the chown first. An account
    // without a name is given by its number.
    const std::string account = platform::this_account().name;
    return "as root, chown " + (account.empty() ? std::to_string(::geteuid()) : account) + " " +
           path + "; then " + chmod;
}

// Does not fail outright: a missing table sets absent_, while one that cannot be opened or is no
// regular file leaves absent_ false with no file and a size of 0. size_ is the size at this moment
// and does not follow later growth.
TableReader::TableReader(const Folder& folder) {
    const std::string table(names::table_file);
    int fd = ::openat(fd_of(folder), table.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    absent_ = fd < 0 && errno == ENOENT;
    struct stat info {};
    if (fd >= 0 && (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))) {
        ::close(fd);
        fd = -1;
    }
    size_ = fd >= 0 ? static_cast<std::int64_t>(info.st_size) : 0;
    file_ = fd >= 0 ? fd : no_file;
}

TableReader::~TableReader() {
    if (file_ != no_file) {
        ::close(fd_of(file_));
    }
}

// Reads from start up to but not including end, so 100 and 150 give 50 bytes. An end at or before
// start gives an empty string without a read. A range past the end of the file gives nullopt, not
// a shorter string.
std::optional<std::string> TableReader::read(std::int64_t start, std::int64_t end) const {
    std::string bytes(static_cast<std::size_t>(std::max<std::int64_t>(0, end - start)), '\0');
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = retry_on_eintr([&] {
            return ::pread(fd_of(file_), bytes.data() + filled, bytes.size() - filled,
                           static_cast<off_t>(start) + static_cast<off_t>(filled));
        });
        if (got <= 0) {
            return std::nullopt;
        }
        filled += static_cast<std::size_t>(got);
    }
    return bytes;
}

namespace {

// The folder of kept mails, made when first needed; -1 with the failure when it cannot be had.
Failure open_kept_folder(const Folder& folder, int& kept, bool create) {
    const std::string name(kept_folder_name);
    bool made = false;
    // Only a successful mkdirat sets made, and the rights and the flush below are for a new folder
    // alone. EEXIST may also mean a file or a link of that name, which the open below refuses.
    if (create && ::mkdirat(fd_of(folder), name.c_str(), new_folder_mode) == 0) {
        made = true;
    } else if (create && errno != EEXIST) {
        return because("cannot make the folder " + name, errno);
    }
    kept = ::openat(fd_of(folder), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (kept < 0) {
        return because(name + " in the folder is no folder of its own", errno);
    }
    // Made with the rights of the folder it is in, its setgid bit included: a default ACL that
    // gives files no x bit (u::rw) would make a folder that nobody may enter.
    struct stat outer {};
    // fchmod ignores the umask, so an outer folder of 02770 gives 02770 here as well.
    if (made && (::fstat(fd_of(folder), &outer) != 0 ||
                 ::fchmod(kept, outer.st_mode & (S_IRWXU | S_IRWXG | S_IRWXO | S_ISGID)) != 0)) {
        const int error = errno;
        ::close(kept);
        kept = -1;
        return because("cannot give the folder " + name + " the rights of its folder", error);
    }
    if (made && ::fsync(fd_of(folder)) != 0) { // its name, durably
        const int error = errno;
        ::close(kept);
        kept = -1;
        return because("cannot flush the folder", error);
    }
    return {};
}

} // namespace

// Tries stem.eml, then stem-2.eml up to stem-999.eml. The name is found but not reserved: if
// another takes it before the mail is stored, the link in store_as_new fails and nothing is
// overwritten.
Failure free_kept_name(const Folder& folder, std::string_view stem, std::string& name) {
    int kept = -1;
    if (Failure failure = open_kept_folder(folder, kept, false)) {
        name = std::string(stem) + ".eml"; // no folder yet: every name is free
        return errno == ENOENT ? Failure{} : failure;
    }
    // Stands as the result if the loop runs out of numbers; the first name that is free or cannot
    // be looked up replaces it.
    Failure failure = because("every name for the kept mail is taken");
    for (int n = 1; n < 1000; ++n) {
        name = stem;
        if (n > 1) {
            name.append("-").append(std::to_string(n));
        }
        name.append(".eml");
        struct stat info {};
        // Links are not followed, so a link that points nowhere still counts as a taken name.
        if (::fstatat(kept, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
            continue; // taken
        }
        failure = errno == ENOENT
                      ? Failure{}
                      : because("cannot look into " + std::string(kept_folder_name) +
                                    " (its rights must let this account enter and write it: "
                                    "ls -ld " +
                                    std::string(kept_folder_name) + ")",
                                errno);
        break;
    }
    ::close(kept);
    return failure;
}

// Copies the spooled mail into a temporary file in the folder and then links it into the folder of
// kept mails. The spool is read by offset, so its own position stays where it was.
Failure keep_aside(const Folder& folder, NativeFile spool, std::string_view name) {
    int kept = -1;
    // Opened only to make sure that the folder exists; store_as_new reaches it by its path.
    if (Failure failure = open_kept_folder(folder, kept, true)) {
        return failure;
    }
    ::close(kept);
    const std::string target = std::string(kept_folder_name) + "/" + std::string(name);
    TemporaryFile copy(folder);
    // Asked for as a file to be named later, since store_as_new has to link it.
    Failure failure = copy.create(true);
    std::array<char, 65536> buffer{};
    for (off_t at = 0; !failure;) {
        const ssize_t got =
            retry_on_eintr([&] { return ::pread(fd_of(spool), buffer.data(), buffer.size(), at); });
        if (got < 0) {
            failure = because("cannot read the mail again", errno);
        } else if (got == 0) {
            break;
        } else if (!write_all(copy.file(), std::string_view(buffer.data(), std::size_t(got)))) {
            failure = because("cannot write " + target, errno);
        }
        // After a failed read got is -1, but the loop ends on the failure before the offset is
        // used again.
        at += got;
    }
    // On a failure the destructor of copy removes whatever was written so far.
    return failure ? failure : copy.store_as_new(kept_folder_name, name);
}

// False also stands for a name that could not be looked up; a link or a folder under the name is
// not a kept mail.
bool is_kept(const Folder& folder, std::string_view name) {
    const std::string path = std::string(kept_folder_name) + "/" + std::string(name);
    struct stat info {};
    return ::fstatat(fd_of(folder), path.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(info.st_mode);
}

// file stays no_file on every failure. On success the caller owns the descriptor and closes it
// with close_file.
Failure open_kept_mail(const Folder& folder, std::string_view name, NativeFile& file) {
    file = no_file;
    int kept = -1;
    if (Failure failure = open_kept_folder(folder, kept, false)) {
        return failure;
    }
    const std::string path(name);
    const int fd = ::openat(kept, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    const int error = errno;
    ::close(kept);
    const std::string shown = std::string(kept_folder_name) + "/" + path;
    if (fd < 0) {
        return because(error == ENOENT ? "there is no " + shown : "cannot read " + shown, error);
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return because(shown + " is no regular file");
    }
    file = fd;
    return {};
}

// Puts taken_suffix between the stem and ".eml", and from the second try on a number after the
// suffix, such as "-2". new_name holds the last name tried even when the result is a failure.
Failure mark_kept_mail_taken(const Folder& folder, std::string_view name, std::string& new_name) {
    int kept = -1;
    if (Failure failure = open_kept_folder(folder, kept, false)) {
        return failure;
    }
    const std::string old_name(name);
    // Takes the four characters of ".eml" off, so that the ending is not doubled; a name without
    // it is used whole.
    const std::string stem =
        name.ends_with(".eml") ? old_name.substr(0, old_name.size() - 4) : old_name;
    Failure failure = because("every name for the taken mail is taken");
    for (int n = 1; n < 1000; ++n) {
        new_name = stem;
        new_name.append(taken_suffix);
        if (n > 1) {
            new_name.append("-").append(std::to_string(n));
        }
        new_name.append(".eml");
        // A new name beside the old, then the old one gone: never one over another file.
        if (::linkat(kept, old_name.c_str(), kept, new_name.c_str(), 0) == 0) {
            // The folder is flushed after both changes. A failure at this point comes after the
            // link was made, so the mail may be there under both names.
            failure =
                ::unlinkat(kept, old_name.c_str(), 0) == 0 && ::fsync(kept) == 0
                    ? Failure{}
                    : because("cannot rename " + std::string(kept_folder_name) + "/" + old_name,
                              errno);
            break;
        }
        // Only a taken name is worth another number; any other error would meet the next name too.
        if (errno != EEXIST) {
            failure =
                because("cannot rename " + std::string(kept_folder_name) + "/" + old_name, errno);
            break;
        }
    }
    ::close(kept);
    return failure;
}

void close_file(NativeFile file) {
    if (file != no_file) {
        ::close(fd_of(file));
    }
}

} // namespace formrow::deliver
