// Starting the real formrow program (built beside the tests) in a directory of its own.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace formrow::testing {

struct Launch {
    std::filesystem::path program;
    std::filesystem::path directory;     // the working directory of the run
    std::filesystem::path output;        // where its standard output and error go
    std::filesystem::path errors;        // POSIX only: where its standard error goes, if apart
    std::vector<std::string> arguments;  // POSIX only: the program's arguments
    std::filesystem::path input;         // POSIX only: what its standard input reads, if set
    std::optional<long> file_size_limit; // POSIX only: RLIMIT_FSIZE in bytes, SIGXFSZ ignored
    bool unprivileged = false;           // POSIX only: run as the user nobody
    bool own_process_group = false;      // POSIX only: the program leads a process group
    // POSIX only: runs in the started process just before its program, after its standard
    // input and output are in place (after fork: system calls only, no allocation).
    std::function<void()> prepare;
};

class Child {
public:
    struct Native;
    explicit Child(std::unique_ptr<Native> native);
    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    ~Child();

    // Waits for the program to end and yields its exit status (-1 if it did not exit).
    int wait();
    // Asks the program to end (POSIX: SIGTERM), as a system or service manager does.
    void terminate();
    // POSIX only: sends the signal to the program, or to the process group it leads
    // (Launch::own_process_group), as a mail system's timeout or a service manager does.
    void signal(int number, bool whole_group = false);

private:
    std::unique_ptr<Native> native_;
};

Child start(const Launch& launch);

// Runs the program to its end: its exit status.
inline int run(const Launch& launch) {
    return start(launch).wait();
}

// A program built into the same folder as the running test program ("formrow" gets the
// system's ending for programs).
std::filesystem::path program_beside_tests(std::string_view stem);

} // namespace formrow::testing
