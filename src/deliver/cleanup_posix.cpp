#include "deliver/cleanup.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sysexits.h>
#include <unistd.h>

namespace formrow::deliver {
namespace {

// Only async-signal-safe calls reach these from the handler.
volatile sig_atomic_t folder_for_cleanup = -1;
char temporary_for_cleanup[64] = {};
volatile sig_atomic_t ending_deferred = 0;
volatile sig_atomic_t ending_asked = 0;

constexpr int ending_signals[] = {SIGTERM, SIGINT, SIGHUP};

extern "C" void end_delivery(int) {
    if (temporary_for_cleanup[0] != '\0' && folder_for_cleanup >= 0) {
        ::unlinkat(folder_for_cleanup, temporary_for_cleanup, 0);
        temporary_for_cleanup[0] = '\0';
    }
    if (ending_deferred == 0) {
        ::_exit(EX_TEMPFAIL);
    }
    ending_asked = 1;
}

} // namespace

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
    struct sigaction ending {};
    ending.sa_handler = end_delivery;
    sigfillset(&ending.sa_mask);
    for (const int signal : ending_signals) {
        ::sigaction(signal, &ending, nullptr);
    }
    // Unblocked only now: a signal that was pending while blocked ends the delivery here,
    // before anything is in the folder.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    return input_open;
}

void restore_signals_for_child() {
    for (const int signal : {SIGPIPE, SIGXFSZ, SIGTERM, SIGINT, SIGHUP}) {
        std::signal(signal, SIG_DFL);
    }
}

bool close_at_exec_all_but(std::initializer_list<int> kept) {
#ifdef SYS_close_range
    // Linux 5.11 and later: all of them at once.
    if (::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) == 0) {
        for (const int fd : kept) {
            if (::fcntl(fd, F_SETFD, 0) != 0) {
                return false;
            }
        }
        return true;
    }
#endif
    // Else each one up to the limit of open descriptors (no memory is taken after fork).
    rlimit limit{};
    const long highest = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                             ? static_cast<long>(std::min<rlim_t>(limit.rlim_cur, 1 << 20))
                             : 1 << 20;
    for (long fd = 3; fd < highest; ++fd) {
        const bool keep = std::find(kept.begin(), kept.end(), static_cast<int>(fd)) != kept.end();
        ::fcntl(static_cast<int>(fd), F_SETFD, keep ? 0 : FD_CLOEXEC);
    }
    return true;
}

void set_cleanup_folder(const Folder& folder) {
    folder_for_cleanup = static_cast<int>(folder.handle);
}

void set_cleanup_name(const char* name) {
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    ::sigprocmask(SIG_BLOCK, &all, &before);
    std::strncpy(temporary_for_cleanup, name == nullptr ? "" : name,
                 sizeof temporary_for_cleanup - 1);
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
}

void defer_ending(bool deferred) {
    ending_deferred = deferred ? 1 : 0;
}

bool ending_requested() {
    return ending_asked != 0;
}

} // namespace formrow::deliver
