// The settings of formrow-fetch: which mailbox it takes the form mails from, and how it logs
// in. One small text file in the folder (formrow-fetch.conf), "name = value" lines, "#" starts
// a comment. The password never stands in it: it comes from a file only the account may read
// or from a command (Linux), or from the Windows Credential Manager; an OAuth2 token comes from
// a command. Pure: text in, settings or the faults of each line out.
#pragma once

#include "fetch/imap/mailbox_access.hpp"

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace formrow::fetch {

inline constexpr std::string_view settings_file = "formrow-fetch.conf";

// Who signs formrow-fetch in to the mailbox with OAuth2 itself (none: a token_command does).
enum class Provider { none, microsoft, google, other };
// As whom: a person, once, in a browser (a grant that a changed password ends), or the office's
// application itself at each run (Microsoft's client credentials, Google's service account with
// domain-wide delegation), with no person's grant to lapse.
enum class SignIn { person, application };

// The mailbox's server, account, folder and what becomes of a mail taken (MailboxAccess), and
// how the secret is had.
struct Settings : MailboxAccess {
    std::string password_file;    // Linux: a file that only the account may read
    std::string password_command; // a command that prints the password
    std::string token_command;    // OAuth2: a command that prints the access token
    // OAuth2 by formrow-fetch itself (oauth2.hpp): the provider and the office's application
    // registration with it; for "other" the provider's addresses and scope too.
    Provider provider = Provider::none;
    std::string client_id;
    std::string client_secret; // Google's desktop clients have one; it is no secret
    std::string tenant = "organizations";
    std::string authorize_url;
    std::string token_url;
    std::string device_url;
    std::string scope;
    std::string sign_in_as; // who signs in (the sign-in's login_hint): a member of a shared one
    // The application's sign-in: how it proves itself. A certificate and its private key in a
    // PEM file (Microsoft, other), or on Windows a certificate of the account's store by its
    // SHA-1 thumbprint; a client secret in a file (Linux; Windows: the Credential Manager);
    // Google's service account key (its JSON file). Each file only the account may read.
    SignIn sign_in = SignIn::person;
    std::string certificate_file;
    std::string certificate_thumbprint;
    std::string client_secret_file;
    std::string service_account_file;
    std::string ca_file; // certificates of authorities to trust in place of the system's;
                         // read into ca_certificates when the settings are checked (settings_in)
};

struct SettingsFault {
    int line; // 0: the file as a whole
    std::string what;
};

// How the password is had where no line says: on Windows from the Credential Manager, which
// needs no line; on Linux one of password_file and password_command must be given.
enum class PasswordStore { none, credential_manager };

std::variant<Settings, std::vector<SettingsFault>> read_settings(std::string_view text,
                                                                 PasswordStore store);

// The words of a command line: blanks separate them, double quotes keep blanks in one, a
// backslash in quotes keeps the next byte. No shell reads it.
std::vector<std::string> command_words(std::string_view command);

} // namespace formrow::fetch
