#include "fetch/secrets.hpp"

#include "platform/retry_on_eintr.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace formrow::fetch {
namespace {

using platform::retry_on_eintr;

Secret from_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return {{}, "password_file " + path + " cannot be read: " + std::strerror(errno)};
    }
    struct stat info {};
    Secret secret;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        secret.fault = "password_file " + path + " is no regular file";
    } else if (info.st_uid != ::geteuid()) {
        secret.fault = "password_file " + path + " belongs to another account";
    } else if ((info.st_mode & 077) != 0) {
        secret.fault = "password_file " + path +
                       " may be read by others: let the account alone read it (chmod 600)";
    } else {
        std::string text(static_cast<std::size_t>(std::min<off_t>(info.st_size, 4096)), '\0');
        const ssize_t got = ::pread(fd, text.data(), text.size(), 0);
        text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        secret.value = first_line(std::move(text));
        if (secret.value.empty()) {
            secret.fault = "password_file " + path + " holds no password";
        }
    }
    ::close(fd);
    return secret;
}

} // namespace

PasswordStore system_password_store() {
    return PasswordStore::none;
}

Secret stored_password(const Settings& settings) {
    return from_file(settings.password_file);
}

CommandOutput run_command(const std::vector<std::string>& words) {
    CommandOutput output;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        output.status = std::strerror(errno);
        return output;
    }
    std::vector<char*> argv;
    for (const std::string& word : words) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::dup2(out[1], STDOUT_FILENO) >= 0) {
            ::execvp(argv[0], argv.data());
        }
        ::_exit(127);
    }
    ::close(out[1]);
    std::array<char, 4096> buffer{};
    for (ssize_t got = 0; child > 0 && (got = retry_on_eintr([&] {
                                            return ::read(out[0], buffer.data(), buffer.size());
                                        })) > 0;) {
        output.printed.append(buffer.data(), static_cast<std::size_t>(got));
    }
    ::close(out[0]);
    int status = 0;
    if (child < 0 || retry_on_eintr([&] { return ::waitpid(child, &status, 0); }) < 0) {
        output.status = std::strerror(errno);
        return output;
    }
    output.started = true;
    output.succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    output.status = WIFEXITED(status) ? "status " + std::to_string(WEXITSTATUS(status))
                                      : "signal " + std::to_string(WTERMSIG(status));
    return output;
}

} // namespace formrow::fetch
