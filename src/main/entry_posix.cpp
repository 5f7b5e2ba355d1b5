// The Linux entry. Without arguments it runs, silently, as on Windows; --help and --version
// print and touch no file, and any other argument is a usage error that touches no file
// either (a typo must not append a row).
#include "main/names.hpp"
#include "main/run.hpp"
#include "platform/retry_on_eintr.hpp"

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string_view>
#include <sysexits.h>
#include <unistd.h>

namespace {

constexpr std::string_view help =
    "usage: formrow\n"
    "Reads the form mail mail.txt in the working directory, appends its answers as one row to\n"
    "tabelle.csv (created with its header row when absent) and writes what it did to\n"
    "prot.txt. Exit status 0 when the row is stored or there was no mail, 1 when the mail\n"
    "could not be read or the row not stored; prot.txt says which. See formrow(1).\n";

int print(std::string_view text) {
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
                   std::fflush(stdout) == 0
               ? EX_OK
               : EX_IOERR;
}

// The descriptor that the program which started this run named for its outcome, if any.
int outcome_channel() {
    const char* value = std::getenv(formrow::names::outcome_channel_variable);
    if (value == nullptr) {
        return -1;
    }
    const std::string_view text(value);
    int fd = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), fd);
    const bool whole = error == std::errc() && end == text.data() + text.size();
    return whole && fd > STDERR_FILENO && ::fcntl(fd, F_GETFD) != -1 ? fd : -1;
}

// Hands the run's protocol lines to that program. The row is stored or not by now; should it
// have gone away, the write fails and changes nothing.
void tell_outcome(int channel, std::string_view protocol) {
    while (!protocol.empty()) {
        const ssize_t put = formrow::platform::retry_on_eintr(
            [&] { return ::write(channel, protocol.data(), protocol.size()); });
        if (put <= 0) {
            break;
        }
        protocol.remove_prefix(static_cast<std::size_t>(put));
    }
    ::close(channel);
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--help") {
        return print(help);
    }
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        return print("formrow " FORMROW_VERSION "\n");
    }
    if (argc != 1) {
        std::fputs("usage: formrow  (no arguments; formrow --help says more)\n", stderr);
        return EX_USAGE;
    }
    // A file-size limit (mail systems set one for the commands they run) makes a write past it
    // fail like a full disk, which the run undoes and reports, instead of killing the run.
    std::signal(SIGXFSZ, SIG_IGN);
    const int channel = outcome_channel();
    if (channel >= 0) {
        std::signal(SIGPIPE, SIG_IGN); // a reader that went away is a failed write
    }
    const auto fs = formrow::platform::make_native_file_system();
    const formrow::RunOutcome outcome = formrow::run_once(*fs);
    if (channel >= 0) {
        tell_outcome(channel, outcome.protocol);
    }
    return outcome.status;
}
