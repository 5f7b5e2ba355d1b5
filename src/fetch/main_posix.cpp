// formrow-fetch FOLDER: takes the form mails from the office's IMAP mailbox that its settings
// (FOLDER/formrow-fetch.conf) name, and hands each to the delivery of formrow-deliver, which
// stores its row in FOLDER/tabelle.csv or keeps it aside. Started every few minutes by cron or
// a systemd timer. What the run did it writes to FOLDER/formrow-fetch.txt, anew each run, and
// to standard error when it did anything; the exit status says how it went (fetch_run.hpp).
#include "deliver/cleanup.hpp"
#include "deliver/folder.hpp"
#include "deliver/started_programs.hpp"
#include "fetch/fetch_run.hpp"
#include "fetch/secrets.hpp"
#include "fetch/settings.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <unistd.h>
#include <variant>

namespace formrow::fetch {
namespace {

constexpr std::string_view usage =
    "usage: formrow-fetch FOLDER  (the settings in FOLDER/formrow-fetch.conf)\n";

constexpr std::string_view help =
    "formrow-fetch FOLDER: takes the form mails from the IMAP mailbox that\n"
    "FOLDER/formrow-fetch.conf names (over TLS that checks the server's certificate) and\n"
    "hands each, in the order of arrival, to formrow-deliver's delivery: a registration's row\n"
    "into FOLDER/tabelle.csv, any other mail kept in FOLDER/nicht-eingetragen/, each mail once.\n"
    "A mail that cannot be stored now stays on the server for a later run. What the run did\n"
    "is in FOLDER/formrow-fetch.txt. For cron or a systemd timer, every few minutes.\n"
    "\n"
    "Exit status: 0 every new mail handed over; 75 mails left for a later run, or the server\n"
    "not reachable now; 77 the login refused, or the server's certificate does not check;\n"
    "78 the settings are wrong (formrow-fetch.txt names the line); 64 not one folder given.\n";

constexpr std::string_view fetch_lock_name = ".formrow-fetch.lock";
constexpr std::size_t settings_limit = 64 << 10;

std::string now_utc() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[32] = {};
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
    return text;
}

// The settings, or the lines that say what is wrong with them.
std::variant<Settings, std::vector<std::string>> settings_of(int folder) {
    std::optional<std::string> text;
    if (const deliver::Failure failure =
            deliver::read_folder_file(folder, settings_file, settings_limit, text)) {
        return std::vector<std::string>{failure.why};
    }
    if (!text) {
        return std::vector<std::string>{std::string(settings_file) + " is missing in the folder"};
    }
    auto read = read_settings(*text, PasswordStore::none);
    if (auto* faults = std::get_if<std::vector<SettingsFault>>(&read)) {
        std::vector<std::string> lines;
        for (const SettingsFault& fault : *faults) {
            lines.push_back(std::string(settings_file) +
                            (fault.line > 0 ? " line " + std::to_string(fault.line) : "") + ": " +
                            fault.what);
        }
        return lines;
    }
    return std::get<Settings>(read);
}

FetchRun run_in(int folder, const std::string& formrow) {
    auto settings = settings_of(folder);
    if (auto* lines = std::get_if<std::vector<std::string>>(&settings)) {
        return {fetch_settings, *lines, true};
    }
    const Settings& read = std::get<Settings>(settings);
    Secret secret = secret_of(read);
    if (!secret.fault.empty()) {
        return {fetch_settings, {secret.fault + "; nothing fetched"}, true};
    }
    return fetch_mails(folder, read, std::move(secret.value), formrow);
}

// The protocol, anew: written whole under another name, then put in place of the old one.
void write_protocol(int folder, const FetchRun& run) {
    std::string text = "formrow-fetch " FORMROW_VERSION ", " + now_utc() + "\r\n";
    for (const std::string& line : run.lines) {
        text.append(line).append("\r\n");
    }
    deliver::TemporaryFile file(folder);
    if (!file.create(true) && deliver::write_all(file.fd(), text)) {
        file.store_over(fetch_protocol_file);
    }
}

int fetch(const char* folder_path, const std::string& formrow) {
    const int folder = ::open(folder_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        std::fprintf(stderr, "formrow-fetch: %s is no folder: %s; nothing fetched\n", folder_path,
                     std::strerror(errno));
        return fetch_later;
    }
    deliver::set_cleanup_folder(folder);
    // One run at a time in a folder: a run that the scheduler starts while the last one still
    // works leaves the mails to it.
    const std::string lock_name(fetch_lock_name);
    const int lock = ::openat(folder, lock_name.c_str(),
                              O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        std::fprintf(stderr,
                     "formrow-fetch: another formrow-fetch runs in %s (or %s cannot be "
                     "had): nothing fetched\n",
                     folder_path, lock_name.c_str());
        return fetch_later;
    }
    const FetchRun run = run_in(folder, formrow);
    write_protocol(folder, run);
    if (run.anything || run.status != fetch_done) {
        for (const std::string& line : run.lines) {
            std::fprintf(stderr, "formrow-fetch: %s\n", line.c_str());
        }
    }
    ::close(lock);
    deliver::set_cleanup_folder(-1);
    ::close(folder);
    return run.status;
}

} // namespace
} // namespace formrow::fetch

int main(int argc, char** argv) {
    using namespace formrow;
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
    if (argc != 2) {
        std::fputs(fetch::usage.data(), stderr);
        return fetch::fetch_usage;
    }
    return fetch::fetch(argv[1], deliver::formrow_beside(argv[0]));
}
