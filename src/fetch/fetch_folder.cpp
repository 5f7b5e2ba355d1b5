// The whole of a run of formrow-fetch in a folder, the same on every system.
#include "deliver/cleanup.hpp"
#include "deliver/folder.hpp"
#include "fetch/fetch_run.hpp"
#include "fetch/secrets.hpp"
#include "fetch/settings.hpp"

#include <ctime>
#include <variant>

namespace formrow::fetch {
namespace {

using deliver::Folder;

constexpr std::string_view fetch_lock_name = ".formrow-fetch.lock";
constexpr std::size_t settings_limit = 64 << 10;

std::string now_utc() {
    const std::time_t now = std::time(nullptr);
    const std::tm utc = *std::gmtime(&now); // one thread: its buffer is copied at once
    char text[32] = {};
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
    return text;
}

// The settings, or the lines that say what is wrong with them.
std::variant<Settings, std::vector<std::string>> settings_of(const Folder& folder) {
    std::optional<std::string> text;
    if (const deliver::Failure failure =
            deliver::read_folder_file(folder, settings_file, settings_limit, text)) {
        return std::vector<std::string>{failure.why};
    }
    if (!text) {
        return std::vector<std::string>{std::string(settings_file) + " is missing in the folder"};
    }
    auto read = read_settings(*text, system_password_store());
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

FetchRun run_in(const Folder& folder, const std::string& formrow) {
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
void write_protocol(const Folder& folder, const FetchRun& run) {
    std::string text = "formrow-fetch " FORMROW_VERSION ", " + now_utc() + "\r\n";
    for (const std::string& line : run.lines) {
        text.append(line).append("\r\n");
    }
    deliver::TemporaryFile file(folder);
    if (!file.create(true) && deliver::write_all(file.file(), text)) {
        file.store_over(fetch_protocol_file);
    }
}

} // namespace

FetchRun fetch_into(const std::string& folder_path, const std::string& formrow) {
    Folder folder;
    if (const deliver::Failure failure = deliver::open_folder(folder_path, folder)) {
        return {fetch_later, {failure.why + "; nothing fetched"}, true};
    }
    deliver::set_cleanup_folder(folder);
    // One run at a time in a folder: a run that the scheduler starts while the last one still
    // works leaves the mails to it.
    deliver::NativeFile lock = deliver::no_file;
    FetchRun run;
    if (!deliver::try_lock(folder, fetch_lock_name, lock)) {
        run = {fetch_later,
               {"another formrow-fetch runs in " + folder_path + " (or " +
                std::string(fetch_lock_name) + " cannot be had): nothing fetched"},
               true};
    } else {
        run = run_in(folder, formrow);
        write_protocol(folder, run);
        deliver::unlock_folder(lock);
    }
    deliver::set_cleanup_folder(Folder{});
    deliver::close_folder(folder);
    return run;
}

} // namespace formrow::fetch
