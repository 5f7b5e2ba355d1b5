#include "process.hpp"

#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace formrow::testing {

struct Child::Native {
    pid_t pid = -1;
};

Child::Child(std::unique_ptr<Native> native) : native_(std::move(native)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() {
    if (native_ && native_->pid > 0) {
        wait();
    }
}

int Child::wait() {
    int status = 0;
    while (::waitpid(native_->pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    native_->pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Child::terminate() {
    if (native_->pid > 0) {
        ::kill(native_->pid, SIGTERM);
    }
}

void Child::signal(int number, bool whole_group) {
    if (native_->pid > 0) {
        ::kill(whole_group ? -native_->pid : native_->pid, number);
    }
}

namespace {

// In the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void become_program(const Launch& launch, char* const* argv, const char* output,
                                 const char* errors, const char* input, const char* directory) {
    const int out = ::open(output, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = errors[0] == '\0' ? out : ::open(errors, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) {
        ::_exit(126);
    }
    const int in = ::open(input, O_RDONLY);
    if (in < 0 || ::dup2(in, STDIN_FILENO) < 0) {
        ::_exit(126);
    }
    if (launch.file_size_limit) {
        ::signal(SIGXFSZ, SIG_IGN); // a write past the limit then fails instead of killing
        const rlimit limit{static_cast<rlim_t>(*launch.file_size_limit),
                           static_cast<rlim_t>(*launch.file_size_limit)};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            ::_exit(126);
        }
    }
    if (launch.own_process_group && ::setpgid(0, 0) != 0) {
        ::_exit(126);
    }
    if (launch.prepare) {
        launch.prepare();
    }
    if (launch.unprivileged) {
        constexpr gid_t nogroup = 65534;
        constexpr uid_t nobody = 65534;
        if (::setgroups(0, nullptr) != 0 || ::setgid(nogroup) != 0 || ::setuid(nobody) != 0) {
            ::_exit(126);
        }
    }
    if (::chdir(directory) != 0) {
        ::_exit(126);
    }
    ::execv(argv[0], argv);
    ::_exit(127);
}

} // namespace

Child start(const Launch& launch) {
    const std::string program = launch.program.string();
    const std::string output =
        launch.output.empty() ? std::string("/dev/null") : launch.output.string();
    const std::string errors = launch.errors.string();
    const std::string directory = launch.directory.string();
    const std::string input =
        launch.input.empty() ? std::string("/dev/null") : launch.input.string();
    std::vector<std::string> words{program};
    words.insert(words.end(), launch.arguments.begin(), launch.arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        become_program(launch, argv.data(), output.c_str(), errors.c_str(), input.c_str(),
                       directory.c_str());
    }
    auto native = std::make_unique<Child::Native>();
    native->pid = pid;
    return Child(std::move(native));
}

std::filesystem::path program_beside_tests(std::string_view stem) {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / stem;
}

} // namespace formrow::testing
