// OAuth2 as formrow-fetch signs in to a mailbox of Microsoft 365 or Gmail itself (RFC 6749):
// once by the authorization code flow with PKCE and a redirect to the loopback (RFC 7636, RFC
// 8252), or Microsoft's device code flow (RFC 8628); then at each run a fresh access token from
// the grant (the refresh token). The pure parts: the providers' addresses, the texts of the
// requests, what the answers say. Text in, text out.
#pragma once

#include "fetch/settings/settings.hpp"

#include <deque>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace formrow::fetch::oauth2 {

// Where the provider signs in, and what formrow-fetch asks for.
struct Provider {
    std::string authorize; // the authorization address (opened in the browser)
    std::string token;     // the token address
    std::string device;    // the device code address ("" where the provider allows none for mail)
    std::string scope;     // IMAP, and a grant that renews itself
    // The redirect's host: Microsoft matches a registered "http://localhost" with any port,
    // Google and others take the loopback address itself.
    std::string redirect_host;
};
Provider provider_of(const Settings& settings);

// The name under which the grant is kept (grant_store.hpp): one per provider and account.
std::string grant_name(const Settings& settings);

// Bytes as base64url without padding (RFC 4648 section 5), as PKCE and the state are sent.
std::string base64url(std::string_view bytes);

// PKCE's challenge of a verifier: base64url of its SHA-256 ("S256").
std::string code_challenge(std::string_view verifier);

// name=value pairs as application/x-www-form-urlencoded.
std::string
form_encoded(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);
std::string url_decoded(std::string_view text);

// The address to open in the browser.
std::string authorization_address(const Settings& settings, const Provider& provider,
                                  std::string_view redirect_uri, std::string_view state,
                                  std::string_view challenge);

// What the token address answered: the tokens, or the error it named (OAuth2's error code:
// "invalid_grant" when the grant is revoked, expired or its password changed).
struct Tokens {
    std::string access_token;
    std::string refresh_token; // "" when the provider sends none (the grant stays)
    std::string error;         // "" when there is an access token
    std::string error_description;
    ~Tokens();
};
Tokens tokens_of(std::string_view json);

// What the device code address answered (RFC 8628 section 3.2).
struct DeviceCode {
    std::string device_code;
    std::string user_code;
    std::string verification_uri;
    std::string message; // the provider's own words for the person, where it sends them
    int interval = 5;
    int expires_in = 900;
    std::string error;
};
DeviceCode device_code_of(std::string_view json);

// The request that the browser sends to the loopback after the sign-in: its code and state,
// or the error the provider put there; is_sign_in false for any other request (a favicon).
struct Redirect {
    bool is_sign_in = false;
    std::string code;
    std::string state;
    std::string error;
    std::string error_description;
};
Redirect redirect_of(std::string_view request);

// The request that a pasted address stands for: the address the browser ended on
// ("http://127.0.0.1:PORT/?code=...&state=...", blanks around it) as the browser would have
// asked for it ("GET /?code=...&state=... HTTP/1.1"); empty for a line that is no such address.
std::string request_of_pasted(std::string_view line);

// The lines pasted at a sign-in, taken as they come, bounded: a line longer than
// pasted_line_limit is refused as a whole (what follows of it, up to its end, dropped), so that
// no paste takes memory by its size.
inline constexpr std::size_t pasted_line_limit = 8 * 1024;
class PastedLines {
public:
    // The bytes read since.
    void add(std::string_view bytes);
    // The next line pasted: the request it stands for (request_of_pasted), or, for a line that
    // stands for none, why it is refused (wrong); nullopt when no whole line is there yet.
    // Blank lines are left out.
    struct Line {
        std::string request;
        std::string wrong;
    };
    std::optional<Line> next();

private:
    std::string typed_;     // what is not a whole line yet, at most pasted_line_limit bytes
    bool too_long_ = false; // the line being read is past the limit: dropped to its end
    std::deque<Line> lines_;
};

} // namespace formrow::fetch::oauth2
