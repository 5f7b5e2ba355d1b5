// The office's application signs in to the mailbox itself, at each run, with no person's grant
// to lapse (a changed password, revoked sessions, a sign-in policy end those):
// - Microsoft 365: OAuth2's client credentials grant at the tenant's token address, the client
//   proven by a certificate (an assertion it signs, RFC 7523, naming the certificate by its
//   thumbprint, x5t) or a client secret; scope https://outlook.office365.com/.default.
// - Google Workspace: a service account with domain-wide delegation: an assertion signed with
//   its key, for the mailbox's address (sub), exchanged by the JWT bearer grant (RFC 7523);
//   scope https://mail.google.com/.
// - Another provider that speaks these grants: its token address and scope from the settings.
// The access token is kept in memory for the run alone; the key and the secret come from files
// only the account may read (or Windows' store and Credential Manager) and go nowhere but into
// the signature or the request.
#pragma once

#include "deliver/folder.hpp"
#include "fetch/login/secrets.hpp"
#include "fetch/settings/settings.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace formrow::fetch {

namespace app {

// A service account's key file as Google gives it (JSON).
struct ServiceAccount {
    std::string client_email;
    std::string private_key; // PEM
    std::string private_key_id;
    std::string token_uri;
    ~ServiceAccount();
};
std::optional<ServiceAccount> service_account_of(std::string_view json);

// How long an assertion is good for: a few minutes, as both providers ask.
inline constexpr std::int64_t assertion_seconds = 300;

// The assertion's parts as JSON, and what is signed: base64url of each, apart by ".".
std::string header_json(std::string_view key_id, std::string_view thumbprint);
std::string claims_json(std::string_view issuer, std::string_view subject,
                        std::string_view audience, std::string_view scope, std::int64_t now,
                        std::string_view jti);
std::string signing_input(std::string_view header, std::string_view claims);

// What a refusal of the token address means for the office, and the run's exit status: the
// tenant has not consented, the application may not reach the mailbox, the key or secret is
// not the one registered, the clock is off, the application is unknown or disabled.
struct Refusal {
    int status;
    std::string why;
};
Refusal refusal_of(std::string_view error, std::string_view description);

} // namespace app

// The access token of the application's sign-in of the settings, asked of the provider now.
Secret application_token(const Settings& settings, const deliver::Folder& folder);

} // namespace formrow::fetch
