// formrow-deliver FOLDER: the delivery command for Linux mail systems. It reads one mail from
// standard input, stores it as FOLDER/mail.txt as a mail program would save it (decoded, in
// Windows-1252, CR LF: mail_decoding.hpp) and runs formrow in FOLDER, one delivery at a time
// per folder, and answers in the mail system's exit statuses:
//   0  (EX_OK)       formrow stored the row, or a row of this Message-ID is stored already;
//   75 (EX_TEMPFAIL) the row is not stored now, or whether it is cannot be known: the mail
//                    system keeps the mail and delivers it again (one line on standard error
//                    says why);
//   64 (EX_USAGE)    not exactly one argument.
//
// The answer rests on this delivery alone, whatever state the mail system starts it in:
// signals it depends on are reset, the lock wait needs no signal, and the protocol that tells
// formrow's outcome is one that this delivery's formrow wrote (an older one is removed first).
#include "deliver/mail_decoding.hpp"
#include "platform/retry_on_eintr.hpp"

#include <array>
#include <cerrno>
#include <chrono>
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
#include <thread>
#include <unistd.h>

namespace {

using formrow::platform::retry_on_eintr;

constexpr std::string_view mail_name = "mail.txt";
constexpr std::string_view lock_name = ".formrow-deliver.lock";
constexpr std::string_view delivered_ids_name = ".formrow-deliver-ids";
constexpr std::string_view temporary_prefix = ".formrow-deliver-";
constexpr std::string_view protocol_name = "prot.txt";
constexpr std::string_view no_mail_protocol = "mail.txt nicht gefunden - Abbruch\r\n";
constexpr std::string_view row_stored_line = "tabelle.csv um eine Zeile ergaenzt";
constexpr auto lock_timeout = std::chrono::seconds(60);
constexpr auto lock_retry = std::chrono::milliseconds(20);
constexpr mode_t new_file_mode = 0666; // narrowed by the umask, as formrow's files are

// Why a delivery failed for now; empty when it did not.
using Failure = std::string;

Failure because(std::string_view what, int error = 0) {
    std::string why(what);
    if (error != 0) {
        why.append(": ").append(std::strerror(error));
    }
    return why;
}

// --- What a signal that ends the delivery must still clean up. Only async-signal-safe calls
// reach these from the handler.
volatile sig_atomic_t folder_for_cleanup = -1;
char temporary_for_cleanup[64] = {}; // a named temporary file in the folder, if any
volatile sig_atomic_t formrow_running = 0;

extern "C" void end_delivery(int) {
    if (temporary_for_cleanup[0] != '\0' && folder_for_cleanup >= 0) {
        ::unlinkat(folder_for_cleanup, temporary_for_cleanup, 0);
        temporary_for_cleanup[0] = '\0';
    }
    // While formrow runs, its outcome is waited for and answered: ending now would leave a
    // row that the mail system does not know is stored.
    if (formrow_running == 0) {
        ::_exit(EX_TEMPFAIL);
    }
}

// Whatever the mail system left in place: SIGCHLD at its default (so that formrow's exit
// status can be waited for), SIGPIPE ignored (a standard error that nobody reads gives a
// failed write, not a dead delivery), SIGXFSZ ignored (a file-size limit gives a failed write),
// no blocked signal, and descriptors 0 to 2 open so that no file of ours takes their place.
// True if standard input was open.
bool start_from_known_state() {
    const bool input_open = ::fcntl(STDIN_FILENO, F_GETFD) != -1 || errno != EBADF;
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        }
    }
    std::signal(SIGCHLD, SIG_DFL);
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction ending {};
    ending.sa_handler = end_delivery;
    sigfillset(&ending.sa_mask);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        ::sigaction(signal, &ending, nullptr);
    }
    return input_open;
}

// What a started program gets: default dispositions for what this one changed.
void restore_signals_for_child() {
    for (const int signal : {SIGPIPE, SIGXFSZ, SIGTERM, SIGINT, SIGHUP}) {
        std::signal(signal, SIG_DFL);
    }
}

mode_t file_mode_under_umask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return new_file_mode & ~mask;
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

// A file in the folder for this delivery's own use: without a name where the file system
// allows (O_TMPFILE), so that nothing is left behind whatever ends the delivery; otherwise
// under a temporary name, which is removed on every way out.
struct TemporaryFile {
    int fd = -1;
    std::string name; // empty while the file has none
};

// A file that is to get a name later can go without one only where /proc lets linkat give it
// one (a chroot may have no /proc).
std::optional<TemporaryFile> create_temporary(int folder, const std::string& folder_path,
                                              bool named_later, Failure& failure) {
    TemporaryFile file;
    if (!named_later || ::access("/proc/self/fd", X_OK) == 0) {
        file.fd = ::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, file_mode_under_umask());
        if (file.fd >= 0) {
            return file;
        }
    }
    std::string path = folder_path + "/" + std::string(temporary_prefix) + "XXXXXX";
    file.fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (file.fd < 0 || ::fchmod(file.fd, file_mode_under_umask()) != 0) {
        failure = because("cannot create a file in the folder", errno);
        if (file.fd >= 0) {
            ::unlink(path.c_str());
            ::close(file.fd);
        }
        return std::nullopt;
    }
    file.name = path.substr(folder_path.size() + 1);
    std::strncpy(temporary_for_cleanup, file.name.c_str(), sizeof temporary_for_cleanup - 1);
    return file;
}

void remove_temporary(int folder, TemporaryFile& file) {
    if (!file.name.empty()) {
        ::unlinkat(folder, file.name.c_str(), 0);
        temporary_for_cleanup[0] = '\0';
        file.name.clear();
    }
    if (file.fd >= 0) {
        ::close(file.fd);
        file.fd = -1;
    }
}

// Copies standard input into the spool file.
Failure spool_input(int spool) {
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
        if (!write_all(spool, std::string_view(buffer.data(), static_cast<std::size_t>(got)))) {
            return because("cannot keep the mail in the folder while it is read", errno);
        }
    }
}

// Decodes the spooled mail into the file out, in a process of its own: a mail that the
// decoding cannot handle in the memory it is given ends that process, not the delivery, which
// then answers that it could not decode the mail. Yields the mail's Message-ID through id.
Failure decode_into(int spool, int out, std::string& id) {
    int channel[2];
    if (::pipe2(channel, O_CLOEXEC) != 0) {
        return because("cannot decode the mail", errno);
    }
    const pid_t child = ::fork();
    if (child < 0) {
        const int error = errno;
        ::close(channel[0]);
        ::close(channel[1]);
        return because("cannot decode the mail", error);
    }
    if (child == 0) {
        restore_signals_for_child();
        ::close(channel[0]);
        const formrow::deliver::DecodedMail mail = formrow::deliver::decode_mail_in_file(spool);
        const bool written = write_all(out, mail.stored) && write_all(channel[1], mail.message_id);
        ::_exit(written ? 0 : 1);
    }
    ::close(channel[1]);
    std::array<char, 4096> buffer{};
    for (ssize_t got = 0; (got = retry_on_eintr([&] {
                               return ::read(channel[0], buffer.data(), buffer.size());
                           })) > 0;) {
        id.append(buffer.data(), static_cast<std::size_t>(got));
    }
    ::close(channel[0]);
    int status = 0;
    if (retry_on_eintr([&] { return ::waitpid(child, &status, 0); }) < 0) {
        return because("lost the decoding of the mail", errno);
    }
    if (WIFSIGNALED(status)) {
        return because("the mail could not be decoded (signal " + std::to_string(WTERMSIG(status)) +
                       ", out of memory?)");
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return because("cannot write the decoded mail into the folder");
    }
    return {};
}

// Takes the folder's delivery lock, trying again for at most lock_timeout (no signal is
// needed to end the wait); the lock is held for as long as the returned descriptor is open.
std::optional<int> lock_folder(int folder, Failure& failure) {
    const std::string name(lock_name);
    const int fd = retry_on_eintr([&] {
        return ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                        new_file_mode);
    });
    if (fd < 0) {
        failure = because("cannot open the folder's lock " + name, errno);
        return std::nullopt;
    }
    const auto give_up = std::chrono::steady_clock::now() + lock_timeout;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error != EWOULDBLOCK && error != EINTR) {
            ::close(fd);
            failure = because("cannot lock the folder", error);
            return std::nullopt;
        }
        if (std::chrono::steady_clock::now() >= give_up) {
            ::close(fd);
            failure = because("another delivery held the folder for " +
                              std::to_string(lock_timeout.count()) + " seconds");
            return std::nullopt;
        }
        std::this_thread::sleep_for(lock_retry);
    }
    return fd;
}

// The whole of a small file of the folder, not through a link; nullopt if it is not there.
std::optional<std::string> read_small_file(int folder, std::string_view name) {
    const std::string path(name);
    const int fd = ::openat(folder, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat info {};
    std::optional<std::string> bytes;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        bytes.emplace();
        std::array<char, 65536> buffer{};
        ssize_t got = 0;
        while ((got = retry_on_eintr([&] { return ::read(fd, buffer.data(), buffer.size()); })) >
               0) {
            bytes->append(buffer.data(), static_cast<std::size_t>(got));
        }
        if (got < 0) {
            bytes.reset();
        }
    }
    ::close(fd);
    return bytes;
}

// True if a row of this Message-ID was stored in the folder.
bool delivered_before(int folder, const std::string& id) {
    const std::optional<std::string> ids = read_small_file(folder, delivered_ids_name);
    if (id.empty() || !ids) {
        return false;
    }
    const std::string line = id + "\n";
    return ids->rfind(line, 0) == 0 || ids->find("\n" + line) != std::string::npos;
}

// Records that the row of this Message-ID is stored, durably.
bool record_delivered(int folder, const std::string& id) {
    const std::string name(delivered_ids_name);
    const int fd = ::openat(folder, name.c_str(),
                            O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, new_file_mode);
    if (fd < 0) {
        return false;
    }
    const bool recorded = write_all(fd, id + "\n") && ::fsync(fd) == 0;
    ::close(fd);
    return recorded;
}

// Gives the decoded mail the name mail.txt, durably: the file first, then its name.
Failure store_mail(int folder, TemporaryFile& file) {
    const std::string target(mail_name);
    if (::fsync(file.fd) != 0) {
        return because("cannot write " + target, errno);
    }
    if (file.name.empty()) {
        // Give the nameless file a temporary name, then move it over mail.txt in one step.
        const std::string self = "/proc/self/fd/" + std::to_string(file.fd);
        for (int attempt = 0; attempt < 100 && file.name.empty(); ++attempt) {
            const std::string name = std::string(temporary_prefix) + std::to_string(::getpid()) +
                                     "-" + std::to_string(attempt);
            std::strncpy(temporary_for_cleanup, name.c_str(), sizeof temporary_for_cleanup - 1);
            if (::linkat(AT_FDCWD, self.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                file.name = name;
            } else if (errno != EEXIST) {
                temporary_for_cleanup[0] = '\0';
                return because("cannot write " + target, errno);
            }
        }
    }
    if (::renameat(folder, file.name.c_str(), folder, target.c_str()) != 0) {
        return because("cannot write " + target, errno);
    }
    temporary_for_cleanup[0] = '\0';
    file.name.clear();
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

// The last line of a protocol, without its line end.
std::string last_line(std::string protocol) {
    while (!protocol.empty() && (protocol.back() == '\n' || protocol.back() == '\r')) {
        protocol.pop_back();
    }
    const std::size_t end_of_previous = protocol.rfind('\n');
    return protocol.substr(end_of_previous == std::string::npos ? 0 : end_of_previous + 1);
}

// Runs formrow in the folder and tells from its exit status and the protocol it wrote whether
// the row is stored. A protocol of an earlier run is removed first: formrow leaves one in place
// that it may not rewrite (one with a second name, one it may not write), and that must not
// answer for this run.
Failure run_formrow(int folder, const std::string& program) {
    const std::string protocol_path(protocol_name);
    if (::unlinkat(folder, protocol_path.c_str(), 0) != 0 && errno != ENOENT) {
        return because("cannot remove the protocol of an earlier run", errno);
    }
    formrow_running = 1;
    const pid_t child = ::fork();
    if (child < 0) {
        formrow_running = 0;
        return because("cannot start formrow", errno);
    }
    if (child == 0) {
        restore_signals_for_child();
        if (::fchdir(folder) == 0) {
            char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
            ::execvp(program.c_str(), argv);
        }
        ::_exit(127);
    }
    int status = 0;
    const pid_t waited = retry_on_eintr([&] { return ::waitpid(child, &status, 0); });
    formrow_running = 0;
    if (waited < 0) {
        return because("lost formrow", errno);
    }
    if (!WIFEXITED(status)) {
        return because("formrow was stopped by signal " + std::to_string(WTERMSIG(status)));
    }
    if (WEXITSTATUS(status) == 127) {
        return because("cannot run " + program);
    }
    const std::optional<std::string> protocol = read_small_file(folder, protocol_name);
    if (WEXITSTATUS(status) != 0) {
        const std::string outcome = protocol ? last_line(*protocol) : std::string();
        return because("the row is not stored: " +
                       (outcome.empty()
                            ? "formrow ended with " + std::to_string(WEXITSTATUS(status))
                            : outcome));
    }
    if (protocol == no_mail_protocol) {
        return because("mail.txt was gone before formrow read it");
    }
    if (!protocol || last_line(*protocol) != row_stored_line) {
        return because("formrow ended with 0 but wrote no protocol that says the row is stored: "
                       "whether it is cannot be known");
    }
    return {};
}

// The temporary files of a delivery, removed on every way out.
struct DeliveryFiles {
    int folder;
    std::optional<TemporaryFile> spool;   // the mail as it came
    std::optional<TemporaryFile> decoded; // the mail as it is to be stored
    ~DeliveryFiles() {
        for (std::optional<TemporaryFile>* file : {&spool, &decoded}) {
            if (*file) {
                remove_temporary(folder, **file);
            }
        }
    }
};

Failure deliver_into(int folder, const std::string& folder_path, const std::string& formrow) {
    DeliveryFiles files{folder, std::nullopt, std::nullopt};
    Failure failure;
    if (!(files.spool = create_temporary(folder, folder_path, false, failure))) {
        return failure;
    }
    // The spool is read through its descriptor only: it needs no name, not even for a moment.
    if (!files.spool->name.empty()) {
        const std::string name = files.spool->name;
        files.spool->name.clear();
        temporary_for_cleanup[0] = '\0';
        if (::unlinkat(folder, name.c_str(), 0) != 0) {
            return because("cannot create a file in the folder", errno);
        }
    }
    if (failure = spool_input(files.spool->fd); !failure.empty()) {
        return failure;
    }
    if (!(files.decoded = create_temporary(folder, folder_path, true, failure))) {
        return failure;
    }
    std::string id;
    if (failure = decode_into(files.spool->fd, files.decoded->fd, id); !failure.empty()) {
        return failure;
    }
    const std::optional<int> lock = lock_folder(folder, failure);
    if (!lock) {
        return failure;
    }
    if (!delivered_before(folder, id)) {
        failure = store_mail(folder, *files.decoded);
        if (failure.empty()) {
            failure = run_formrow(folder, formrow);
        }
        // The row is stored; should the record fail, a second delivery of the mail would give
        // a second row, but this one is stored all the same.
        if (failure.empty() && !id.empty()) {
            record_delivered(folder, id);
        }
    }
    ::close(*lock);
    return failure;
}

Failure deliver(const std::string& folder_path, const std::string& formrow, bool input_open) {
    const int folder = ::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        return because(folder_path + " is no folder", errno);
    }
    if (!input_open) {
        ::close(folder);
        return because("standard input is closed: there is no mail to read");
    }
    folder_for_cleanup = folder;
    const Failure failure = deliver_into(folder, folder_path, formrow);
    folder_for_cleanup = -1;
    ::close(folder);
    return failure;
}

constexpr std::string_view usage = "usage: formrow-deliver FOLDER  (the mail on standard input)\n";

constexpr std::string_view help =
    "formrow-deliver FOLDER: stores the mail on standard input as FOLDER/mail.txt, decoded as\n"
    "a mail program saves it, and runs formrow in FOLDER, which appends the mail's row to\n"
    "FOLDER/tabelle.csv. For a mail system's delivery command (procmail, .forward, a pipe).\n"
    "\n"
    "Exit status: 0 the row is stored (or a row of this Message-ID was stored before);\n"
    "75 the row is not stored now, and the mail is to be delivered again later (standard\n"
    "error says why); 64 not exactly one folder given.\n";

} // namespace

int main(int argc, char** argv) {
    const bool input_open = start_from_known_state();
    if (argc == 2 && std::string_view(argv[1]) == "--help") {
        std::fputs(usage.data(), stdout);
        std::fputs(help.data(), stdout);
        return std::fflush(stdout) == 0 ? EX_OK : EX_IOERR;
    }
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        std::fputs("formrow-deliver " FORMROW_VERSION "\n", stdout);
        return std::fflush(stdout) == 0 ? EX_OK : EX_IOERR;
    }
    if (argc != 2) {
        std::fputs(usage.data(), stderr);
        return EX_USAGE;
    }
    const Failure failure = deliver(argv[1], formrow_program(argv[0]), input_open);
    if (!failure.empty()) {
        std::fprintf(stderr, "formrow-deliver: %s; the mail is to be delivered again\n",
                     failure.c_str());
        return EX_TEMPFAIL;
    }
    return EX_OK;
}
