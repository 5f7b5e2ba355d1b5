// The settings as the folder holds them, checked with the files they name.
#include "fetch/settings/folder_settings.hpp"

#include <optional>

namespace formrow::fetch {
namespace {

using deliver::Folder;

constexpr std::size_t settings_limit = 64 << 10;
constexpr std::size_t ca_file_limit = std::size_t{4} << 20;

} // namespace

std::string not_this_accounts_alone(const deliver::Folder& folder, std::string_view named,
                                    std::string_view file, std::string_view holding,
                                    const deliver::OthersMayChange& others, std::string_view mode) {
    return std::string(named) + " (" + std::string(holding) +
           ") is not this account's alone: " + others.who +
           "; it is not used, and nothing is sent (" +
           deliver::rights_remedy(folder, file, others.owner_wrong, mode) + ")";
}

std::variant<Settings, std::vector<std::string>> settings_in(const Folder& folder,
                                                             PasswordStore store) {
    std::optional<std::string> text;
    deliver::OthersMayChange others;
    if (const deliver::Failure failure =
            deliver::read_folder_file(folder, settings_file, settings_limit, text, &others)) {
        return std::vector<std::string>{failure.why};
    }
    if (!text) {
        return std::vector<std::string>{std::string(settings_file) + " is missing in the folder"};
    }
    // The settings say where the password goes (the server, its port, its authority, the
    // password's file, a command that runs as this account): no one else may change them.
    if (!others.who.empty()) {
        return std::vector<std::string>{not_this_accounts_alone(
            folder, settings_file, settings_file, "the settings, which say where the password goes",
            others, "640")};
    }
    auto read = read_settings(*text, store);
    if (auto* faults = std::get_if<std::vector<SettingsFault>>(&read)) {
        std::vector<std::string> lines;
        for (const SettingsFault& fault : *faults) {
            lines.push_back(std::string(settings_file) +
                            (fault.line > 0 ? " line " + std::to_string(fault.line) : "") + ": " +
                            fault.what);
        }
        return lines;
    }
    Settings& settings = std::get<Settings>(read);
    // The authorities that the server's certificate is checked against: read here, from the
    // file checked (a name relative to the folder), and handed to the connection as they are.
    if (!settings.ca_file.empty()) {
        std::optional<std::string> certificates;
        deliver::OthersMayChange ca_others;
        if (const deliver::Failure failure =
                deliver::read_folder_file(folder, settings.ca_file, ca_file_limit, certificates,
                                          &ca_others, deliver::Owners::account_or_root)) {
            return std::vector<std::string>{"ca_file " + settings.ca_file + ": " + failure.why};
        }
        if (!certificates) {
            return std::vector<std::string>{"ca_file " + settings.ca_file + " is not there"};
        }
        if (!ca_others.who.empty()) {
            return std::vector<std::string>{not_this_accounts_alone(
                folder, "ca_file " + settings.ca_file, settings.ca_file,
                "the authorities that the server's certificate is checked against", ca_others,
                "644")};
        }
        settings.ca_certificates = std::move(*certificates);
    }
    return settings;
}

} // namespace formrow::fetch
