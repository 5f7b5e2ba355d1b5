#include "deliver/started_programs.hpp"

#include "deliver/cleanup.hpp"
#include "deliver/folder.hpp"
#include "mail/mail_decoding.hpp"
#include "main/names.hpp"
#include "platform/retry_on_eintr.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <pthread.h>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace formrow::deliver {
namespace {

using platform::retry_on_eintr;

// Every signal that has a handler of this process gets its default action back (in a started
// process before exec, where no handler may run).
void reset_handled_signals() {
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction action {};
        if (::sigaction(signal, nullptr, &action) == 0 && action.sa_handler != SIG_DFL &&
            action.sa_handler != SIG_IGN) {
            ::signal(signal, SIG_DFL);
        }
    }
}

// Everything the other end writes, up to its close.
std::string read_to_end(int fd) {
    std::string bytes;
    std::array<char, 4096> buffer{};
    for (ssize_t got = 0;
         (got = retry_on_eintr([&] { return ::read(fd, buffer.data(), buffer.size()); })) > 0;) {
        bytes.append(buffer.data(), static_cast<std::size_t>(got));
    }
    return bytes;
}

// This process's environment for formrow, with the outcome channel set to fd (any value it
// had is replaced). Made before the fork: the started process only uses it.
std::vector<std::string> environment_with_channel(int fd) {
    const std::string variable = std::string(names::outcome_channel_variable) + "=";
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (!std::string_view(*entry).starts_with(variable)) {
            entries.emplace_back(*entry);
        }
    }
    entries.push_back(variable + std::to_string(fd));
    return entries;
}

// The decoding, in the process of its own: the mail mapped, decoded, the text to store written
// into out (for a registration), the facts into channel.
Failure decode_spooled_mail(int spool, int out, int channel, Decoding decoding) {
    struct stat info {};
    if (::fstat(spool, &info) != 0) {
        return because("cannot read the mail", errno);
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    void* mapped = size == 0 ? nullptr : ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, spool, 0);
    if (mapped == MAP_FAILED) {
        return because("cannot map the mail into memory (a memory limit?)", errno);
    }
    try {
        const mail::DecodedMail mail =
            mail::decode_mail(std::string_view(static_cast<const char*>(mapped), size));
        MailFacts facts;
        if (Failure failure = write_decoded(mail, out, facts, decoding)) {
            return failure;
        }
        if (!write_all(channel, serialized(facts))) {
            return because("cannot hand the mail's key over", errno);
        }
    } catch (const std::bad_alloc&) {
        return because("the mail could not be decoded within the memory the delivery may use");
    } catch (const std::exception& error) {
        return because(std::string("the mail could not be decoded: ") + error.what());
    }
    return {};
}

// The decoding of spool into out forked from this process, until it ended: its wait status and
// what it told on its channel. The child closes also unrelated (a descriptor of this process
// that it has no use for; -1 for none).
Failure fork_decoding(int spool, int out, Decoding decoding, int unrelated, int& status,
                      std::string& said) {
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
        if (unrelated >= 0) {
            ::close(unrelated);
        }
        const Failure failure = decode_spooled_mail(spool, out, channel[1], decoding);
        if (failure) {
            write_all(channel[1], "failure\n" + failure.why);
        }
        ::_exit(failure ? 1 : 0);
    }
    ::close(channel[1]);
    said = read_to_end(channel[0]);
    ::close(channel[0]);
    if (retry_on_eintr([&] { return ::waitpid(child, &status, 0); }) < 0) {
        return because("lost the decoding of the mail", errno);
    }
    return {};
}

// What a decoding that ended with status came to, by what it told.
Failure decoding_outcome(int status, const std::string& said, MailFacts& facts) {
    if (WIFSIGNALED(status)) {
        return because("the mail could not be decoded (signal " + std::to_string(WTERMSIG(status)) +
                       ", out of memory?)");
    }
    if (said.starts_with("failure\n")) {
        return because(std::string_view(said).substr(8));
    }
    const std::optional<MailFacts> told = parsed(said);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !told) {
        return because("the decoding of the mail ended without its result");
    }
    facts = *told;
    return {};
}

// The process that forks the decodings (start_decoding_forker): this process's end of the
// socket to it, and its pid; -1 while there is none. A request is one byte (the decoding's
// kind) with the spool and out descriptors; the answer the decoding's wait status and the
// length of what it told (four bytes each, this machine's order), then what it told.
int forker_socket = -1;
pid_t forker_pid = -1;

bool read_exactly(int fd, char* into, std::size_t size) {
    while (size > 0) {
        const ssize_t got = retry_on_eintr([&] { return ::read(fd, into, size); });
        if (got <= 0) {
            return false;
        }
        into += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

// A request's message: one byte with two descriptors (SCM_RIGHTS), to send or to receive.
struct RequestMessage {
    char kind = 0;
    iovec byte{&kind, 1};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(2 * sizeof(int))> control{};
    msghdr header{};
    RequestMessage() {
        header.msg_iov = &byte;
        header.msg_iovlen = 1;
        header.msg_control = control.data();
        header.msg_controllen = control.size();
    }
    RequestMessage(const RequestMessage&) = delete;
    RequestMessage& operator=(const RequestMessage&) = delete;
};

bool send_request(int socket, int spool, int out, Decoding decoding) {
    RequestMessage message;
    message.kind = decoding == Decoding::taken ? 't' : 'd';
    cmsghdr* descriptors = CMSG_FIRSTHDR(&message.header);
    descriptors->cmsg_level = SOL_SOCKET;
    descriptors->cmsg_type = SCM_RIGHTS;
    descriptors->cmsg_len = CMSG_LEN(2 * sizeof(int));
    const std::array<int, 2> handed{spool, out};
    std::memcpy(CMSG_DATA(descriptors), handed.data(), sizeof(handed));
    return retry_on_eintr([&] { return ::sendmsg(socket, &message.header, MSG_NOSIGNAL); }) == 1;
}

// In the forker: the next request; false when there is none (the other end closed).
bool receive_request(int socket, int& spool, int& out, Decoding& decoding) {
    RequestMessage message;
    if (retry_on_eintr([&] { return ::recvmsg(socket, &message.header, MSG_CMSG_CLOEXEC); }) != 1) {
        return false;
    }
    cmsghdr* descriptors = CMSG_FIRSTHDR(&message.header);
    if (descriptors == nullptr || descriptors->cmsg_level != SOL_SOCKET ||
        descriptors->cmsg_type != SCM_RIGHTS ||
        descriptors->cmsg_len != CMSG_LEN(2 * sizeof(int))) {
        return false;
    }
    std::array<int, 2> handed{};
    std::memcpy(handed.data(), CMSG_DATA(descriptors), sizeof(handed));
    spool = handed[0];
    out = handed[1];
    decoding = message.kind == 't' ? Decoding::taken : Decoding::delivered;
    return true;
}

// The forker's life: each request's decoding forked from it, its outcome handed back, until
// the process that started it closes its end (it ends with it, or drops it). The signals that
// end a run are that process's to act on.
[[noreturn]] void serve_decodings(int socket) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        ::signal(signal, SIG_IGN);
    }
    for (;;) {
        int spool = -1;
        int out = -1;
        Decoding decoding = Decoding::delivered;
        if (!receive_request(socket, spool, out, decoding)) {
            ::_exit(0);
        }
        int status = 0;
        std::string said;
        if (const Failure failure = fork_decoding(spool, out, decoding, socket, status, said)) {
            status = 0;
            said = "failure\n" + failure.why;
        }
        ::close(spool);
        ::close(out);
        std::array<char, 8> header{};
        const auto told = static_cast<std::uint32_t>(said.size());
        std::memcpy(header.data(), &status, 4);
        std::memcpy(header.data() + 4, &told, 4);
        if (!write_all(socket, std::string_view(header.data(), header.size())) ||
            !write_all(socket, said)) {
            ::_exit(0);
        }
    }
}

// From now on each decoding is forked from this process. Closing its end ends the forker
// once any decoding on its way has ended; waited for, or else reaped if it already has.
void end_forker(bool wait) {
    ::close(forker_socket);
    forker_socket = -1;
    int status = 0;
    retry_on_eintr([&] { return ::waitpid(forker_pid, &status, wait ? 0 : WNOHANG); });
    forker_pid = -1;
}

} // namespace

void start_decoding_forker() {
    int ends[2];
    if (forker_socket >= 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ends[0]);
        // It keeps nothing of this process's but its end and the standard descriptors.
        for (int fd = 3; fd < ends[1]; ++fd) {
            ::close(fd);
        }
        if (::syscall(SYS_close_range, static_cast<unsigned>(ends[1]) + 1, ~0U, 0U) != 0) {
            for (int fd = ends[1] + 1; fd < 1024; ++fd) {
                ::close(fd);
            }
        }
        serve_decodings(ends[1]);
    }
    ::close(ends[1]);
    if (child < 0) {
        ::close(ends[0]);
        return;
    }
    forker_socket = ends[0];
    forker_pid = child;
}

void stop_decoding_forker() {
    if (forker_socket >= 0) {
        end_forker(true);
    }
}

Failure decode_in_own_process(NativeFile spool_file, NativeFile out_file, MailFacts& facts,
                              Decoding decoding) {
    const int spool = static_cast<int>(spool_file);
    const int out = static_cast<int>(out_file);
    int status = 0;
    std::string said;
    if (forker_socket >= 0 && send_request(forker_socket, spool, out, decoding)) {
        std::array<char, 8> header{};
        std::uint32_t told = 0;
        const bool answered = read_exactly(forker_socket, header.data(), header.size());
        if (answered) {
            std::memcpy(&status, header.data(), 4);
            std::memcpy(&told, header.data() + 4, 4);
            said.resize(told);
        }
        if (!answered || !read_exactly(forker_socket, said.data(), said.size())) {
            // Its decoding may still be writing into out: this mail waits for a later run.
            end_forker(false);
            return because("lost the decoding of the mail (its forking process ended)");
        }
        return decoding_outcome(status, said, facts);
    }
    if (forker_socket >= 0) {
        end_forker(false); // gone before it took the request
    }
    if (Failure failure = fork_decoding(spool, out, decoding, -1, status, said)) {
        return failure;
    }
    return decoding_outcome(status, said, facts);
}

std::optional<std::int64_t> file_size_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(limit.rlim_cur);
}

std::string formrow_beside(std::string_view started_as) {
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

FormrowRun run_formrow(const Folder& folder_of_run, const std::string& program, NativeFile lock) {
    const int folder = static_cast<int>(folder_of_run.handle);
    const int lock_fd = static_cast<int>(lock);
    const auto not_stored = [](Failure why) { return FormrowRun{RowOutcome::not_stored, why}; };
    int channel[2];
    if (::pipe2(channel, O_CLOEXEC) != 0) {
        return not_stored(because("cannot start formrow", errno));
    }
    const std::vector<std::string> environment = environment_with_channel(channel[1]);
    std::vector<char*> envp;
    for (const std::string& entry : environment) {
        envp.push_back(const_cast<char*>(entry.c_str()));
    }
    envp.push_back(nullptr);
    char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
    // Started by vfork, whose cost does not grow with this process (a fork copies its page
    // tables, and formrow-fetch's grow with a long run). The child shares this process's memory
    // until it execs: it makes system calls only. No signal may reach a handler of this process
    // in it, so all are blocked until the handlers are reset there.
    sigset_t all;
    sigset_t before;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    const pid_t child = ::vfork();
    if (child == 0) {
        restore_signals_for_child();
        reset_handled_signals();
        for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
            ::signal(signal, SIG_IGN); // stays so through exec: formrow runs to its end
        }
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
        // The write end and the folder's lock alone go over to formrow.
        if (::fchdir(folder) == 0 && close_at_exec_all_but({channel[1], lock_fd})) {
            ::execvpe(program.c_str(), argv, envp.data());
        }
        ::_exit(127);
    }
    const int error = errno;
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (child < 0) {
        ::close(channel[0]);
        ::close(channel[1]);
        return not_stored(because("cannot start formrow", error));
    }
    ::close(channel[1]);
    const std::string said = read_to_end(channel[0]);
    ::close(channel[0]);
    int status = 0;
    const pid_t waited = retry_on_eintr([&] { return ::waitpid(child, &status, 0); });
    if (const std::optional<FormrowRun> told = outcome_told(folder_of_run, said)) {
        return *told;
    }
    if (waited >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 127) {
        return not_stored(because("cannot run " + program));
    }
    if (waited < 0) {
        return {RowOutcome::unknown, because("lost formrow", errno)};
    }
    if (!WIFEXITED(status)) {
        return {RowOutcome::unknown,
                because("formrow was stopped by signal " + std::to_string(WTERMSIG(status)) +
                        " before it told whether the row is stored")};
    }
    return {RowOutcome::unknown,
            because("formrow ended with " + std::to_string(WEXITSTATUS(status)) +
                    " and did not tell whether the row is stored")};
}

} // namespace formrow::deliver
