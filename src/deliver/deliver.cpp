// formrow-deliver FOLDER: the delivery command for Linux mail systems. It reads one mail from
// standard input, stores it as FOLDER/mail.txt and runs formrow in FOLDER, one delivery at a
// time per folder, and answers in the mail system's exit statuses:
//   0  (EX_OK)       formrow stored the row;
//   75 (EX_TEMPFAIL) the row is not stored now, but may be later: the mail system keeps the
//                    mail and delivers it again (one line on standard error says why);
//   64 (EX_USAGE)    not exactly one argument.
// Mail tools hand mails over with LF line ends, and formrow's answers end at CR: a line ended
// by LF alone gets a CR before its LF; every other byte is stored as it came.
#include "platform/retry_on_eintr.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sysexits.h>
#include <unistd.h>

namespace {

using formrow::platform::retry_on_eintr;

constexpr std::string_view mail_name = "mail.txt";
constexpr std::string_view lock_name = ".formrow-deliver.lock";
constexpr std::string_view temporary_pattern = ".formrow-deliver-XXXXXX";
constexpr std::string_view protocol_name = "prot.txt";
constexpr std::string_view no_mail_protocol = "mail.txt nicht gefunden - Abbruch\r\n";
constexpr unsigned lock_timeout_seconds = 60;

// Why a delivery failed for now; empty when it did not.
using Failure = std::string;

Failure because(std::string_view what, int error = 0) {
    std::string why(what);
    if (error != 0) {
        why.append(": ").append(std::strerror(error));
    }
    return why;
}

std::optional<std::string> read_all(int fd) {
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t got = retry_on_eintr([&] { return ::read(fd, buffer, sizeof buffer); });
        if (got < 0) {
            return std::nullopt;
        }
        if (got == 0) {
            return bytes;
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
}

// The mail with a CR before every LF that has none.
std::string with_cr_before_lf(std::string_view mail) {
    std::string stored;
    stored.reserve(mail.size() + mail.size() / 16);
    for (std::size_t i = 0; i < mail.size(); ++i) {
        if (mail[i] == '\n' && (i == 0 || mail[i - 1] != '\r')) {
            stored += '\r';
        }
        stored += mail[i];
    }
    return stored;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t put = retry_on_eintr([&] { return ::write(fd, bytes.data(), bytes.size()); });
        if (put <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

extern "C" void wake_up(int) {}

// Takes the folder's delivery lock, waiting for it at most lock_timeout_seconds; the lock is
// held for as long as the returned descriptor is open.
std::optional<int> lock_folder(int folder, Failure& failure) {
    const std::string name(lock_name);
    const int fd = retry_on_eintr([&] {
        return ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    });
    if (fd < 0) {
        failure = because("cannot open the folder's lock " + name, errno);
        return std::nullopt;
    }
    // The alarm interrupts the waiting flock: no SA_RESTART.
    struct sigaction wake {};
    wake.sa_handler = wake_up;
    ::sigaction(SIGALRM, &wake, nullptr);
    ::alarm(lock_timeout_seconds);
    const int locked = ::flock(fd, LOCK_EX);
    const int error = errno;
    ::alarm(0);
    if (locked != 0) {
        ::close(fd);
        failure = error == EINTR ? because("another delivery held the folder for " +
                                           std::to_string(lock_timeout_seconds) + " seconds")
                                 : because("cannot lock the folder", error);
        return std::nullopt;
    }
    return fd;
}

// Writes the mail to a new file in the folder and renames it to mail.txt, so that formrow
// never sees half a mail; both the file and its name reach the device first.
Failure store_mail(int folder, const std::string& folder_path, std::string_view mail) {
    std::string temporary = folder_path + "/" + std::string(temporary_pattern);
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        return because("cannot create a file in the folder", errno);
    }
    const std::string name = temporary.substr(folder_path.size() + 1);
    const bool written = write_all(fd, mail) && ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    const std::string target(mail_name);
    if (!written || ::renameat(folder, name.c_str(), folder, target.c_str()) != 0) {
        const int rename_error = written ? errno : error;
        ::unlinkat(folder, name.c_str(), 0);
        return because("cannot write " + target, rename_error);
    }
    if (::fsync(folder) != 0) {
        return because("cannot flush the folder", errno);
    }
    return {};
}

// formrow, installed beside this program: found through /proc, else through the name this
// program was started by; started by a bare name without /proc, it is looked up in PATH as
// this program was.
std::string formrow_program(std::string_view started_as) {
    std::string self(4096, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
    if (length > 0) {
        self.resize(static_cast<std::size_t>(length));
    } else {
        self = started_as;
    }
    const std::size_t slash = self.rfind('/');
    return slash == std::string::npos ? "formrow" : self.substr(0, slash + 1) + "formrow";
}

// What formrow wrote to its protocol; empty when there is no protocol to read.
std::string read_protocol(int folder) {
    const std::string name(protocol_name);
    const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat info {};
    std::string protocol;
    if (fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        protocol = read_all(fd).value_or("");
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return protocol;
}

// The last line of a protocol, without its line end.
std::string last_line(std::string protocol) {
    while (!protocol.empty() && (protocol.back() == '\n' || protocol.back() == '\r')) {
        protocol.pop_back();
    }
    const std::size_t end_of_previous = protocol.rfind('\n');
    return protocol.substr(end_of_previous == std::string::npos ? 0 : end_of_previous + 1);
}

// Runs formrow in the folder and waits for it.
Failure run_formrow(int folder, const std::string& program) {
    const pid_t child = ::fork();
    if (child < 0) {
        return because("cannot start formrow", errno);
    }
    if (child == 0) {
        if (::fchdir(folder) == 0) {
            char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
            ::execvp(program.c_str(), argv);
        }
        ::_exit(127);
    }
    int status = 0;
    if (retry_on_eintr([&] { return ::waitpid(child, &status, 0); }) < 0) {
        return because("lost formrow", errno);
    }
    const std::string protocol = read_protocol(folder);
    const std::string outcome = last_line(protocol);
    if (!WIFEXITED(status)) {
        return because("formrow was stopped by signal " + std::to_string(WTERMSIG(status)));
    }
    if (WEXITSTATUS(status) == 127) {
        return because("cannot run " + program);
    }
    if (WEXITSTATUS(status) != 0) {
        return because("the row is not stored: " +
                       (outcome.empty()
                            ? "formrow ended with " + std::to_string(WEXITSTATUS(status))
                            : outcome));
    }
    if (protocol == no_mail_protocol) {
        return because("mail.txt was gone before formrow read it");
    }
    return {};
}

Failure deliver(const std::string& folder_path, const std::string& formrow) {
    const int folder = ::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        return because(folder_path + " is no folder", errno);
    }
    Failure failure;
    const std::optional<std::string> mail = read_all(STDIN_FILENO);
    if (!mail) {
        failure = because("cannot read the mail from standard input", errno);
    } else if (const std::optional<int> lock = lock_folder(folder, failure)) {
        failure = store_mail(folder, folder_path, with_cr_before_lf(*mail));
        if (failure.empty()) {
            failure = run_formrow(folder, formrow);
        }
        ::close(*lock);
    }
    ::close(folder);
    return failure;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: formrow-deliver FOLDER  (the mail on standard input)\n", stderr);
        return EX_USAGE;
    }
    const Failure failure = deliver(argv[1], formrow_program(argv[0]));
    if (!failure.empty()) {
        std::fprintf(stderr, "formrow-deliver: %s; the mail is to be delivered again\n",
                     failure.c_str());
        return EX_TEMPFAIL;
    }
    return EX_OK;
}
