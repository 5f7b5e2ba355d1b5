// The settings as a folder holds them: read from its formrow-fetch.conf and checked, with the
// files they name that decide where a secret goes.
#pragma once

#include "deliver/folder.hpp"
#include "fetch/settings/settings.hpp"

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace formrow::fetch {

// Why a file that decides where a secret goes (the settings, the password's file, the
// authorities to trust, the state of what may be done to mails on the server) is not used:
// named with what it holds, who else may change it, and the remedy with the file's whole path
// (chown to this account when its owner is another, chmod MODE; deliver::rights_remedy). file:
// its name in the folder or an absolute path; named: how the settings name it.
std::string not_this_accounts_alone(const deliver::Folder& folder, std::string_view named,
                                    std::string_view file, std::string_view holding,
                                    const deliver::OthersMayChange& others, std::string_view mode);

// The folder's settings (formrow-fetch.conf), checked; or the lines that say what is wrong with
// them. Settings that anyone but the account may change are refused whatever they say, and so
// is a ca_file that anyone but the account or root may change; the ca_file is read here. store:
// where the password is had when no line says (the system's, login/secrets.hpp).
std::variant<Settings, std::vector<std::string>> settings_in(const deliver::Folder& folder,
                                                             PasswordStore store);

} // namespace formrow::fetch
