// formrow-fetch FOLDER: takes the form mails from the office's IMAP mailbox that its settings
// (FOLDER/formrow-fetch.conf) name, and hands each to the delivery of formrow-deliver, which
// stores its row in FOLDER/tabelle.csv or keeps it aside. Started every few minutes by cron or
// a systemd timer. What the run did it writes to FOLDER/formrow-fetch.txt, anew each run, and
// to standard error when it did anything; the exit status says how it went (fetch_run.hpp).
#include "deliver/cleanup.hpp"
#include "deliver/started_programs.hpp"
#include "fetch/fetch_run.hpp"
#include "fetch/login/sign_in.hpp"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace formrow::fetch {
namespace {

constexpr std::string_view usage =
    "usage: formrow-fetch FOLDER  (the settings in FOLDER/formrow-fetch.conf)\n"
    "       formrow-fetch --sign-in [--device] FOLDER  (once, for login = oauth2 with a "
    "provider)\n"
    "       formrow-fetch --take FOLDER nicht-eingetragen/NAME  (a kept mail as a "
    "registration)\n";

constexpr std::string_view help =
    "formrow-fetch FOLDER: takes the form mails from the IMAP mailbox that\n"
    "FOLDER/formrow-fetch.conf names (over TLS that checks the server's certificate) and\n"
    "hands each, in the order of arrival, to formrow-deliver's delivery: a registration's row\n"
    "into FOLDER/tabelle.csv, any other mail kept in FOLDER/nicht-eingetragen/, each mail once.\n"
    "A mail that cannot be stored now stays on the server for a later run. What the run did\n"
    "is in FOLDER/formrow-fetch.txt. For cron or a systemd timer, every few minutes.\n"
    "\n"
    "With login = oauth2 and a provider (microsoft, google), it signs in itself: once,\n"
    "formrow-fetch --sign-in FOLDER opens the provider's page in a browser (or prints its\n"
    "address) and keeps the grant in ~/.local/share/formrow-fetch; --device signs in with a\n"
    "code on another device (Microsoft).\n"
    "\n"
    "--take FOLDER nicht-eingetragen/NAME stores the row of a mail kept aside that is a\n"
    "registration after all (a second booking, a form with a changed label), once.\n"
    "\n"
    "Exit status: 0 every new mail handed over; 75 mails left for a later run, or the server\n"
    "not reachable now; 77 the login refused, or the server's certificate does not check;\n"
    "78 the settings are wrong (formrow-fetch.txt names the line); 64 not one folder given.\n";

// Whether standard error is read as the run goes: a terminal, or a log file (the guide's
// crontab line appends to one), not a pipe that a mail system reads at the end.
bool follows_the_run() {
    struct stat info {};
    return ::isatty(STDERR_FILENO) == 1 ||
           (::fstat(STDERR_FILENO, &info) == 0 && S_ISREG(info.st_mode));
}

// Writes a line to standard error without waiting for whoever reads it: a pipe that nobody
// reads (full) loses the line; a file or a terminal takes it at once. Pieces of at most
// PIPE_BUF bytes, each only when poll says that it fits.
void say(const std::string& line) {
    std::string_view left = line;
    while (!left.empty()) {
        pollfd ready{STDERR_FILENO, POLLOUT, 0};
        if (::poll(&ready, 1, 0) != 1 || (ready.revents & POLLOUT) == 0) {
            return;
        }
        const ssize_t written =
            ::write(STDERR_FILENO, left.data(), std::min<std::size_t>(left.size(), PIPE_BUF));
        if (written <= 0) {
            return;
        }
        left.remove_prefix(static_cast<std::size_t>(written));
    }
}

int fetch(const std::string& folder_path, const std::string& formrow) {
    std::function<void(const std::string&)> progress;
    if (follows_the_run()) {
        progress = [](const std::string& line) { say("formrow-fetch: " + line + "\n"); };
    }
    const FetchRun run = fetch_into(folder_path, formrow, std::move(progress));
    if (run.anything || run.status != fetch_done) {
        for (const std::string& line : run.lines) {
            say("formrow-fetch: " + line + "\n");
        }
    }
    return run.status;
}

} // namespace
} // namespace formrow::fetch

int main(int argc, char** argv) {
    using namespace formrow;
    // The password or token is in this process's memory: no core dump may keep it.
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    deliver::start_from_known_state();
    if (argc == 2 && std::string_view(argv[1]) == "--help") {
        std::fputs(fetch::usage.data(), stdout);
        std::fputs(fetch::help.data(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 74;
    }
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        std::fputs("formrow-fetch " FORMROW_VERSION "\n", stdout);
        return std::fflush(stdout) == 0 ? 0 : 74;
    }
    if (argc >= 3 && std::string_view(argv[1]) == "--sign-in") {
        const bool device = argc == 4 && std::string_view(argv[2]) == "--device";
        if (argc == 3 || device) {
            return fetch::sign_in(argv[argc - 1], device);
        }
    }
    if (argc == 4 && std::string_view(argv[1]) == "--take") {
        const fetch::FetchRun run =
            fetch::take_into(argv[2], argv[3], deliver::formrow_beside(argv[0]));
        for (const std::string& line : run.lines) {
            std::fprintf(run.status == fetch::fetch_done ? stdout : stderr, "formrow-fetch: %s\n",
                         line.c_str());
        }
        return run.status;
    }
    if (argc != 2) {
        std::fputs(fetch::usage.data(), stderr);
        return fetch::fetch_usage;
    }
    // Before the settings and the password are read, while this process is small: each mail's
    // decoding is forked from a process that stays so however long the run.
    deliver::start_decoding_forker();
    const int status = fetch::fetch(argv[1], deliver::formrow_beside(argv[0]));
    deliver::stop_decoding_forker();
    return status;
}
