// The password or OAuth2 access token that the settings point to: never in the settings file
// and never on a command line. Linux: a file that only the account may read (refused
// otherwise), or what a command prints; Windows: the Credential Manager's entry
// "formrow-fetch:SERVER", or what a command prints. A token always comes from its command.
#pragma once

#include "fetch/settings.hpp"

#include <string>
#include <vector>

namespace formrow::fetch {

struct Secret {
    std::string value;
    std::string fault; // not empty: no secret, and why
};

Secret secret_of(const Settings& settings);

// Where the password is had when no line of the settings says: the system's own store.
PasswordStore system_password_store();

// Each system's part (secrets_posix.cpp, secrets_win32.cpp), for secret_of (secrets.cpp).

// The password of a settings file without password_command: from password_file (Linux) or the
// Credential Manager (Windows).
Secret stored_password(const Settings& settings);

// What a command of these words, run without a shell, printed on its standard output.
struct CommandOutput {
    bool started = false;
    bool succeeded = false; // it ended with status 0
    std::string status;     // how it ended otherwise, in words
    std::string printed;
};
CommandOutput run_command(const std::vector<std::string>& words);

// The first line of a text, without its line end.
std::string first_line(std::string text);

} // namespace formrow::fetch
