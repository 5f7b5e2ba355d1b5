// The secret, whichever way the settings name it: a token always from its command, a password
// from its command or else from the system's way of keeping it.
#include "fetch/secrets.hpp"

namespace formrow::fetch {
namespace {

// The first line that a command prints on standard output.
Secret from_command(const std::string& setting, const std::string& command) {
    const std::vector<std::string> words = command_words(command);
    if (words.empty()) {
        return {{}, setting + " names no command"};
    }
    const std::string named = setting + " (" + words[0] + ")";
    CommandOutput output = run_command(words);
    if (!output.started) {
        return {{}, named + " cannot be run" + (output.status.empty() ? "" : ": " + output.status)};
    }
    if (!output.succeeded) {
        return {{}, named + " ended with " + output.status};
    }
    Secret secret{first_line(std::move(output.printed)), {}};
    if (secret.value.empty()) {
        secret.fault = named + " printed nothing";
    }
    return secret;
}

} // namespace

std::string first_line(std::string text) {
    text = text.substr(0, text.find('\n'));
    if (!text.empty() && text.back() == '\r') {
        text.pop_back();
    }
    return text;
}

Secret secret_of(const Settings& settings) {
    if (settings.login == Login::oauth2) {
        return from_command("token_command", settings.token_command);
    }
    if (!settings.password_command.empty()) {
        return from_command("password_command", settings.password_command);
    }
    return stored_password(settings);
}

} // namespace formrow::fetch
