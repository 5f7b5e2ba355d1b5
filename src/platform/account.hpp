// This account as /etc/passwd holds it, read as a file: a static program asks no name service
// (its modules, loaded at run time, are another system's and may crash it, and an account of
// LDAP or systemd's DynamicUser is in none of the files). POSIX only.
#pragma once

#include <string>

namespace formrow::platform {

struct AccountEntry {
    std::string name; // empty when /etc/passwd holds no line of this account
    std::string home; // an absolute path, or empty
};

// The line of the account this process runs as (its effective uid).
AccountEntry this_account();

} // namespace formrow::platform
