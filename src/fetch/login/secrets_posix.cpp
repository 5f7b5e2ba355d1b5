#include "fetch/login/secrets.hpp"

#include "deliver/cleanup.hpp"
#include "platform/retry_on_eintr.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace formrow::fetch {
namespace {

using platform::retry_on_eintr;

} // namespace

const std::string_view text_line_end = "\n";
const std::string_view text_file_start = "";

Secret stored_client_secret(const Settings& settings, const deliver::Folder& folder) {
    return secret_file(folder, "client_secret_file", settings.client_secret_file,
                       "the application's client secret", true);
}

PasswordStore system_password_store() {
    return PasswordStore::none;
}

Secret stored_password(const Settings& settings, const deliver::Folder& folder) {
    return secret_file(folder, "password_file", settings.password_file, "the mailbox's password",
                       true);
}

CommandOutput run_command(const std::vector<std::string>& words, std::chrono::seconds patience) {
    CommandOutput output;
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        output.status = std::strerror(errno);
        return output;
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        output.status = std::strerror(errno);
        ::close(out[0]);
        ::close(out[1]);
        return output;
    }
    std::vector<char*> argv;
    for (const std::string& word : words) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    // In a process group of its own, so that ending it ends what it started too.
    int started[2];
    const bool can_tell = ::pipe2(started, O_CLOEXEC) == 0;
    const pid_t child = ::fork();
    if (child == 0) {
        ::setpgid(0, 0);
        deliver::restore_signals_for_child();
        if (::dup2(out[1], STDOUT_FILENO) >= 0 && ::dup2(err[1], STDERR_FILENO) >= 0 &&
            deliver::close_at_exec_all_but({})) {
            ::execvp(argv[0], argv.data());
        }
        const int error = errno;
        if (can_tell) {
            (void)!::write(started[1], &error, sizeof error);
        }
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    if (can_tell) {
        ::close(started[1]);
    }
    if (child < 0) {
        output.status = std::strerror(errno);
        ::close(out[0]);
        ::close(err[0]);
        if (can_tell) {
            ::close(started[0]);
        }
        return output;
    }
    int exec_error = 0;
    if (can_tell) {
        if (retry_on_eintr([&] { return ::read(started[0], &exec_error, sizeof exec_error); }) !=
            static_cast<ssize_t>(sizeof exec_error)) {
            exec_error = 0;
        }
        ::close(started[0]);
    }
    const auto deadline = std::chrono::steady_clock::now() + patience;
    std::array<char, 4096> buffer{};
    pollfd ends[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_ends = 2;
    while (open_ends > 0) {
        if (deliver::ending_requested()) {
            output.ended = true;
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            output.timed_out = output.printed.find('\n') == std::string::npos;
            break;
        }
        if (::poll(ends, 2, static_cast<int>(std::min<long long>(left.count(), 1000))) <= 0) {
            continue;
        }
        for (pollfd& end : ends) {
            if (end.fd < 0 || end.revents == 0) {
                continue;
            }
            const ssize_t got = ::read(end.fd, buffer.data(), buffer.size());
            if (got > 0) {
                std::string& into = &end == &ends[0] ? output.printed : output.complained;
                into.append(buffer.data(), static_cast<std::size_t>(got));
                if (&end == &ends[1] && into.size() > 4096) {
                    into.erase(0, into.size() - 4096);
                }
            } else if (got == 0 || errno != EINTR) {
                ::close(end.fd);
                end.fd = -1;
                --open_ends;
            }
        }
    }
    std::fill(buffer.begin(), buffer.end(), '\0');
    for (const pollfd& end : ends) {
        if (end.fd >= 0) {
            ::close(end.fd);
        }
    }
    int status = 0;
    if (open_ends > 0) {
        ::kill(-child, SIGKILL);
        ::kill(child, SIGKILL);
    } else {
        // Both ends closed: the command ends now, or has closed them and goes on; it is given
        // what is left of the time.
        while (retry_on_eintr([&] { return ::waitpid(child, &status, WNOHANG); }) == 0) {
            if (std::chrono::steady_clock::now() >= deadline || deliver::ending_requested()) {
                output.timed_out = output.printed.find('\n') == std::string::npos;
                output.ended = deliver::ending_requested();
                ::kill(-child, SIGKILL);
                ::kill(child, SIGKILL);
                break;
            }
            ::usleep(10000);
        }
    }
    if (retry_on_eintr([&] { return ::waitpid(child, &status, 0); }) < 0 && errno != ECHILD) {
        output.status = std::strerror(errno);
        return output;
    }
    if (exec_error != 0) {
        output.status = std::strerror(exec_error);
        return output;
    }
    output.started = true;
    if (output.timed_out || output.ended) {
        output.status = "no end in time";
        return output;
    }
    if (open_ends > 0 || (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL &&
                          output.printed.find('\n') != std::string::npos)) {
        // Ended by us at the deadline after it printed its line: the line counts.
        output.succeeded = true;
        output.status = "status 0";
        return output;
    }
    output.succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    output.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    output.status = WIFEXITED(status) ? "status " + std::to_string(WEXITSTATUS(status))
                                      : "signal " + std::to_string(WTERMSIG(status));
    return output;
}

} // namespace formrow::fetch
