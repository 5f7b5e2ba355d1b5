// The password or OAuth2 access token that the settings point to: never in the settings file
// and never on a command line. Linux: a file that only the account may read (refused
// otherwise), or what a command prints; Windows: the Credential Manager's entry
// "formrow-fetch:SERVER", or what a command prints. A token always comes from its command.
#pragma once

#include "fetch/settings.hpp"

#include <string>

namespace formrow::fetch {

struct Secret {
    std::string value;
    std::string fault; // not empty: no secret, and why
};

Secret secret_of(const Settings& settings);

// Where the password is had when no line of the settings says: the system's own store.
PasswordStore system_password_store();

} // namespace formrow::fetch
