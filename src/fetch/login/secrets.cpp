// The secret, whichever way the settings name it: a token always from its command, a password
// from its command or else from the system's way of keeping it.
#include "fetch/login/secrets.hpp"

#include "fetch/login/app_sign_in.hpp"
#include "fetch/login/sign_in.hpp"
#include "fetch/settings/folder_settings.hpp"

#include <algorithm>

namespace formrow::fetch {
namespace {

// The last line of what a command said on standard error, for the protocol.
std::string last_complaint(std::string_view complained) {
    // Trailing line ends and blanks are skipped first, or a final newline would make the last line
    // empty. For "warning\nfailed\n" the end is the "d", the newline before it is at 7, and
    // "failed" is cut out.
    const std::size_t end = complained.find_last_not_of("\r\n ");
    if (end == std::string_view::npos) {
        return {};
    }
    const std::size_t start = complained.rfind('\n', end);
    return std::string(
        complained.substr(start == std::string_view::npos ? 0 : start + 1,
                          end + 1 - (start == std::string_view::npos ? 0 : start + 1)));
}

// Whether a token command failed because the provider no longer honours the grant (OAuth2's
// "invalid_grant": revoked, expired, a changed password), or said so with EX_NOPERM (77).
bool grant_refused(const CommandOutput& output) {
    // Both outputs are searched, since a command may print the provider's answer on either.
    return output.exit_status == fetch_refused ||
           output.complained.find("invalid_grant") != std::string::npos ||
           output.printed.find("invalid_grant") != std::string::npos;
}

// The first line that a command prints on standard output.
Secret from_command(const std::string& setting, const std::string& command, bool token) {
    const std::vector<std::string> words = command_words(command);
    if (words.empty()) {
        return {{}, setting + " names no command", fetch_settings};
    }
    // Only the command's first word is named, so its arguments do not show up in a message.
    const std::string named = setting + " (" + words[0] + ")";
    const CommandOutput output = run_command(words, command_patience);
    const std::string complaint = last_complaint(output.complained);
    const std::string said = complaint.empty() ? "" : " (it said: " + complaint + ")";
    // The order matters: succeeded is false in each of these cases too, so the special ones must
    // be told apart before the general failure below. What a later run may cure answers
    // fetch_later, what needs the settings changed fetch_settings.
    if (!output.started) {
        return {{},
                named + " cannot be run" + (output.status.empty() ? "" : ": " + output.status),
                fetch_settings};
    }
    if (output.ended) {
        return {{}, "ended by a signal while " + named + " ran", fetch_later};
    }
    if (output.timed_out) {
        return {{},
                named + " printed nothing within " + std::to_string(command_patience.count()) +
                    " s and was ended" + said,
                fetch_later};
    }
    if (!output.succeeded) {
        // Only a token can be refused this way; a password command that fails answers fetch_later
        // whatever it said.
        if (token && grant_refused(output)) {
            return {{},
                    "the login was refused: the sign-in is no longer valid, sign in again (" +
                        named + " ended with " + output.status + said + ")",
                    fetch_refused};
        }
        return {{}, named + " ended with " + output.status + said, fetch_later};
    }
    // Lines after the first are ignored. An empty first line is a fault even when the command
    // succeeded, with the constructor's status, fetch_settings.
    Secret secret{first_line(output.printed), {}};
    if (secret.value.empty()) {
        secret.fault = named + " printed nothing" + said;
    }
    return secret;
}

} // namespace

Secret secret_file(const deliver::Folder& folder, const std::string& setting,
                   const std::string& path, std::string_view holding, bool first_line_only) {
    std::optional<std::string> text;
    deliver::OthersMayChange others;
    const std::string named = setting + " " + path;
    if (const deliver::Failure failure = deliver::read_folder_file(
            folder, path, secret_file_limit, text, &others, deliver::Owners::account_or_root)) {
        return {{}, named + ": " + failure.why};
    }
    if (!text) {
        return {{}, named + " is not there"};
    }
    Secret secret;
    // The value is set only when neither test on other accounts' rights finds anything, so a fault
    // here comes with no value.
    if (!others.who.empty()) {
        secret.fault = not_this_accounts_alone(folder, named, path, holding, others, "600");
    } else if (others.others_read) {
        secret.fault = named + " may be read by others: let the account alone read it (" +
                       deliver::rights_commands(folder, path, false, "600") + ")";
    } else {
        secret.value = first_line_only ? first_line(*text) : *text;
        // With first_line_only a blank first line counts as nothing, even if text stands below it.
        if (secret.value.find_first_not_of(" \t\r\n") == std::string::npos) {
            secret.value.clear();
            secret.fault = named + " holds nothing";
        }
    }
    // The value is a copy by now, so the text read from the file can go.
    wipe(*text);
    return secret;
}

// Each Secret zeroes its own value when it ends, which covers the early returns of callers as
// well.
Secret::~Secret() {
    wipe(value);
}

// printed may hold the secret; from_command has copied its first line out before this runs.
CommandOutput::~CommandOutput() {
    wipe(printed);
}

// Written through a volatile pointer, because plain writes to a string about to be freed could be
// optimised away. The length stays the same: a caller that needs the text empty must clear it too.
void wipe(std::string& text) {
    volatile char* bytes = text.data();
    for (std::size_t i = 0; i < text.size(); ++i) {
        bytes[i] = '\0';
    }
}

// Removes one carriage return along with the newline, so "ab\r\ncd" gives "ab". Blanks stay, as
// they may belong to a password.
std::string first_line(std::string_view text) {
    text = text.substr(0, text.find('\n'));
    if (!text.empty() && text.back() == '\r') {
        text.remove_suffix(1);
    }
    return std::string(text);
}

// The first match wins, so the order is the precedence: an application's sign-in comes before a
// named provider, and that before token_command. Each OAuth2 case returns, so a login by token
// never falls back to a password.
Secret secret_of(const Settings& settings, const deliver::Folder& folder,
                 const std::string& folder_path) {
    if (settings.login == Login::oauth2 && settings.sign_in == SignIn::application) {
        return application_token(settings, folder);
    }
    if (settings.login == Login::oauth2 && settings.provider != Provider::none) {
        return access_token_of(settings, folder_path);
    }
    if (settings.login == Login::oauth2) {
        return from_command("token_command", settings.token_command, true);
    }
    if (!settings.password_command.empty()) {
        return from_command("password_command", settings.password_command, false);
    }
    return stored_password(settings, folder);
}

} // namespace formrow::fetch
