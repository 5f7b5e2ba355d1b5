/*
 * Builds the texts that an OAuth2 sign-in sends and reads those that come back; it does no network
 * work itself. provider_of settles addresses, scope and redirect host from the settings, and
 * authorization_address joins them with a state and the result of code_challenge into the address
 * for the browser. The browser's request to the loopback is read by redirect_of; an address pasted
 * instead is first rewritten by PastedLines and request_of_pasted into a request of the same
 * shape. JSON answers go through tokens_of and device_code_of, which report an unusable answer in
 * their error field.
 */
#include "fetch/login/oauth2.hpp"

#include "fetch/login/secrets.hpp"
#include "platform/sha256.hpp"

#include <nlohmann/json.hpp>

namespace formrow::fetch::oauth2 {
namespace {

// The providers' own addresses and scopes ("{tenant}" is the settings' tenant).
struct Known {
    // Written with fetch:: because plain Provider in this namespace is the struct of addresses,
    // not the settings' enumeration.
    fetch::Provider provider;
    std::string_view authorize;
    std::string_view token;
    std::string_view device;
    std::string_view scope;
    std::string_view redirect_host;
};
// A provider without a row here gets its addresses from the settings instead (the end of
// provider_of).
constexpr Known known[] = {
    {fetch::Provider::microsoft, "https://login.microsoftonline.com/{tenant}/oauth2/v2.0/authorize",
     "https://login.microsoftonline.com/{tenant}/oauth2/v2.0/token",
     "https://login.microsoftonline.com/{tenant}/oauth2/v2.0/devicecode",
     "https://outlook.office.com/IMAP.AccessAsUser.All offline_access", "localhost"},
    {fetch::Provider::google, "https://accounts.google.com/o/oauth2/v2/auth",
     "https://oauth2.googleapis.com/token", "", "https://mail.google.com/", "127.0.0.1"},
};

std::string with_tenant(std::string_view address, const std::string& tenant) {
    std::string text(address);
    // Only the first marker is replaced, and the 8 below is the length of "{tenant}", so the two
    // change together. An address without the marker, such as Google's, comes back as it is.
    if (const std::size_t at = text.find("{tenant}"); at != std::string::npos) {
        text.replace(at, 8, tenant);
    }
    return text;
}

std::string text_of(const nlohmann::json& object, const char* name) {
    // A missing name and a value of another type both read as "", so callers need only test for
    // empty.
    const auto found = object.find(name);
    return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

int number_of(const nlohmann::json& object, const char* name, int otherwise) {
    // A number sent as a string ("5") or with a fraction is no integer here and gives otherwise.
    const auto found = object.find(name);
    return found != object.end() && found->is_number_integer() ? found->get<int>() : otherwise;
}

// The JSON object of an answer, or an empty object when it is none.
nlohmann::json object_of(std::string_view json) {
    // The false turns exceptions off: broken text becomes a discarded value, which is no object
    // and so ends as the empty one.
    nlohmann::json parsed = nlohmann::json::parse(json, nullptr, false);
    return parsed.is_object() ? parsed : nlohmann::json::object();
}

} // namespace

Provider provider_of(const Settings& settings) {
    for (const Known& k : known) {
        if (k.provider == settings.provider) {
            // Filled by position in the order of Provider's fields. All five are strings, so a
            // swapped pair would still compile.
            return {with_tenant(k.authorize, settings.tenant),
                    with_tenant(k.token, settings.tenant), with_tenant(k.device, settings.tenant),
                    std::string(k.scope), std::string(k.redirect_host)};
        }
    }
    return {settings.authorize_url, settings.token_url, settings.device_url, settings.scope,
            "127.0.0.1"};
}

std::string grant_name(const Settings& settings) {
    // Picked by the enumeration's numeric value, so the order here must follow the enumeration's.
    // The name is the key of the stored grant: another spelling would no longer find a grant kept
    // under the old one.
    constexpr std::string_view names[] = {"", "microsoft", "google", "other"};
    std::string name =
        "formrow-fetch-oauth2:" + std::string(names[static_cast<int>(settings.provider)]) + ":" +
        settings.account;
    if (settings.provider == fetch::Provider::other) {
        name += "@" + settings.token_url; // another provider, another grant
    }
    return name;
}

std::string base64url(std::string_view bytes) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string text;
    for (std::size_t at = 0; at < bytes.size(); at += 3) {
        // The last group may hold only one or two bytes; the missing ones count as zero bits.
        const std::size_t have = std::min<std::size_t>(3, bytes.size() - at);
        std::uint32_t group = 0;
        for (std::size_t i = 0; i < 3; ++i) {
            group = (group << 8) | (i < have ? static_cast<unsigned char>(bytes[at + i]) : 0u);
        }
        // A group of n bytes gives n + 1 characters, and leaving out the rest is what omits the
        // padding. The single byte 0xFF makes the group 0xFF0000, whose top two sixes of bits are
        // 63 and 48: "_w".
        for (std::size_t i = 0; i <= have; ++i) {
            text += alphabet[(group >> (18 - 6 * i)) & 0x3F];
        }
    }
    return text;
}

std::string code_challenge(std::string_view verifier) {
    // The raw 32 bytes of the hash are encoded, not their hexadecimal text, which gives 43
    // characters.
    const platform::Sha256 hash = platform::sha256(verifier);
    return base64url(std::string_view(reinterpret_cast<const char*>(hash.data()), hash.size()));
}

std::string
form_encoded(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
    // Only the values are encoded; names go in as they are, so callers must pass names that need
    // no escaping. A blank becomes %20, not "+".
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string form;
    for (const auto& [name, value] : pairs) {
        form.append(form.empty() ? "" : "&").append(name).append("=");
        for (const char c : value) {
            // Unsigned, because a byte above 0x7F could be negative as a char and would then index
            // outside the hex table.
            const auto byte = static_cast<unsigned char>(c);
            if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                (byte >= '0' && byte <= '9') || c == '-' || c == '_' || c == '.' || c == '~') {
                form += c;
            } else {
                form += '%';
                form += hex[byte >> 4];
                form += hex[byte & 0x0F];
            }
        }
    }
    return form;
}

std::string url_decoded(std::string_view text) {
    const auto digit = [](char c) {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                      : -1;
    };
    std::string decoded;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '+') {
            // An escape is decoded only when two hex digits follow: "%2F" gives 2 * 16 + 15 = 47,
            // a slash. A cut or malformed one, such as "%4" at the end, is kept literally.
            decoded += ' ';
        } else if (text[at] == '%' && at + 2 < text.size() && digit(text[at + 1]) >= 0 &&
                   digit(text[at + 2]) >= 0) {
            decoded += static_cast<char>(digit(text[at + 1]) * 16 + digit(text[at + 2]));
            // Skips the two digits; the loop's own step passes the percent sign.
            at += 2;
        } else {
            decoded += text[at];
        }
    }
    return decoded;
}

std::string authorization_address(const Settings& settings, const Provider& provider,
                                  std::string_view redirect_uri, std::string_view state,
                                  std::string_view challenge) {
    // An address from the settings may already carry a query, which is then continued with "&"
    // instead of opened a second time.
    std::string address = provider.authorize +
                          (provider.authorize.find('?') == std::string::npos ? "?" : "&") +
                          form_encoded({{"client_id", settings.client_id},
                                        {"response_type", "code"},
                                        {"redirect_uri", redirect_uri},
                                        {"scope", provider.scope},
                                        {"state", state},
                                        {"code_challenge", challenge},
                                        {"code_challenge_method", "S256"}});
    // The person who signs in, where the settings name one: for a shared mailbox a member,
    // never the mailbox's own address (no one signs in as it).
    if (!settings.sign_in_as.empty()) {
        address += "&" + form_encoded({{"login_hint", settings.sign_in_as}});
    }
    if (settings.provider == fetch::Provider::google) {
        // A grant that lasts (a refresh token), asked for again at every sign-in.
        address += "&" + form_encoded({{"access_type", "offline"}, {"prompt", "consent"}});
    }
    return address;
}

// Zeroes both tokens whenever a Tokens goes out of scope. Declaring the destructor also leaves the
// type without an implicit move, so handing one on may copy it, and each copy wipes its own bytes.
Tokens::~Tokens() {
    wipe(access_token);
    wipe(refresh_token);
}

Tokens tokens_of(std::string_view json) {
    const nlohmann::json object = object_of(json);
    Tokens tokens;
    tokens.access_token = text_of(object, "access_token");
    tokens.refresh_token = text_of(object, "refresh_token");
    tokens.error = text_of(object, "error");
    tokens.error_description = text_of(object, "error_description");
    // Keeps the rule that an empty error means there is an access token. Text that is no JSON also
    // ends here, since its empty object yields neither.
    if (tokens.access_token.empty() && tokens.error.empty()) {
        tokens.error = "no_access_token";
        tokens.error_description = "the provider's answer holds no access token";
    }
    return tokens;
}

DeviceCode device_code_of(std::string_view json) {
    const nlohmann::json object = object_of(json);
    DeviceCode code;
    code.device_code = text_of(object, "device_code");
    code.user_code = text_of(object, "user_code");
    code.verification_uri = text_of(object, "verification_uri");
    code.message = text_of(object, "message");
    // At least one second, so that an interval of 0 or below cannot make the polling run without a
    // pause; a missing one gives 5.
    code.interval = std::max(1, number_of(object, "interval", 5));
    code.expires_in = number_of(object, "expires_in", 900);
    code.error = text_of(object, "error");
    // These three are what the sign-in cannot go on without; message may stay empty. An error the
    // provider named itself is kept.
    if (code.error.empty() &&
        (code.device_code.empty() || code.user_code.empty() || code.verification_uri.empty())) {
        code.error = "the provider's answer holds no device code";
    }
    return code;
}

std::string request_of_pasted(std::string_view line) {
    const std::size_t first = line.find_first_not_of(" \t\r");
    const std::size_t last = line.find_last_not_of(" \t\r");
    // Must come before the cut: for a blank line both positions are npos and the length would be
    // meaningless.
    if (first == std::string_view::npos) {
        return {};
    }
    line = line.substr(first, last + 1 - first);
    const std::size_t question = line.find('?');
    // The colon after the host is part of the test, so a longer host name that merely begins like
    // a loopback one does not pass. A blank inside is refused because redirect_of ends the target
    // at the first blank.
    if (!(line.starts_with("http://127.0.0.1:") || line.starts_with("http://localhost:") ||
          line.starts_with("http://[::1]:")) ||
        question == std::string_view::npos || line.find_first_of(" \t") != std::string_view::npos) {
        return {};
    }
    return "GET /" + std::string(line.substr(question)) + " HTTP/1.1\r\n\r\n";
}

// Takes pieces of any size: one call may bring part of a line or several lines, and typed_ and
// too_long_ carry the unfinished one over to the next call.
void PastedLines::add(std::string_view bytes) {
    for (;;) {
        const std::size_t end = bytes.find('\n');
        const std::string_view piece = bytes.substr(0, end);
        // typed_ never exceeds the limit, so the subtraction cannot wrap. With 8000 bytes held,
        // 192 more fit and a piece of 200 marks the line as too long; exactly 8192 bytes are still
        // accepted.
        if (!too_long_ && piece.size() > pasted_line_limit - typed_.size()) {
            too_long_ = true; // refused when it ends; nothing of it is kept meanwhile
            typed_.clear();
        } else if (!too_long_) {
            typed_.append(piece);
        }
        // Without a line end the piece stays in typed_ until more bytes come.
        if (end == std::string_view::npos) {
            return;
        }
        bytes.remove_prefix(end + 1);
        Line line;
        if (too_long_) {
            line.wrong = "it is longer than " + std::to_string(pasted_line_limit / 1024) +
                         " KB, which no address the browser ends on is";
        } else if (typed_.find_first_not_of(" \t\r") != std::string::npos) {
            line.request = request_of_pasted(typed_);
            if (line.request.empty()) {
                line.wrong = "it is not the address the browser ended on (http://127.0.0.1:PORT/"
                             "?code=..., or http://localhost:PORT/?code=...)";
            }
        }
        // Both are reset before the next line, or a refused line would also condemn the one after
        // it.
        typed_.clear();
        too_long_ = false;
        constexpr std::size_t most_waiting = 64;
        // A blank line has neither text and is left out. With 64 lines waiting, further ones are
        // dropped until next() takes some.
        if ((!line.request.empty() || !line.wrong.empty()) && lines_.size() < most_waiting) {
            lines_.push_back(std::move(line));
        }
    }
}

std::optional<PastedLines::Line> PastedLines::next() {
    if (lines_.empty()) {
        return std::nullopt;
    }
    // Moved out first, since pop_front destroys the element.
    Line line = std::move(lines_.front());
    lines_.pop_front();
    return line;
}

Redirect redirect_of(std::string_view request) {
    Redirect redirect;
    // Only the request line counts; headers are ignored, and a request without a line end is taken
    // whole.
    request = request.substr(0, request.find_first_of("\r\n"));
    if (!request.starts_with("GET /")) {
        return redirect;
    }
    // Drops "GET " but keeps the slash; the next step cuts off the HTTP version.
    std::string_view target = request.substr(4);
    target = target.substr(0, target.find(' '));
    const std::size_t question = target.find('?');
    if (question == std::string_view::npos) {
        return redirect;
    }
    std::string_view query = target.substr(question + 1);
    while (!query.empty()) {
        // Both bounds serve the last pair, which has no "&" after it: for "state=b" end is 7, and
        // all 7 characters are removed, so the loop ends.
        const std::size_t end = std::min(query.find('&'), query.size());
        const std::string_view pair = query.substr(0, end);
        query.remove_prefix(std::min(end + 1, query.size()));
        const std::size_t equals = pair.find('=');
        const std::string_view name = pair.substr(0, equals);
        // A name without "=" has an empty value. Names are compared undecoded, and when one is
        // repeated the last value stands.
        const std::string value =
            equals == std::string_view::npos ? "" : url_decoded(pair.substr(equals + 1));
        if (name == "code") {
            redirect.code = value;
        } else if (name == "state") {
            redirect.state = value;
        } else if (name == "error") {
            redirect.error = value;
        } else if (name == "error_description") {
            redirect.error_description = value;
        }
    }
    // A bare "code" or a state alone does not count as a sign-in. The state is only passed on
    // here, not compared with the one sent.
    redirect.is_sign_in = !redirect.code.empty() || !redirect.error.empty();
    return redirect;
}

} // namespace formrow::fetch::oauth2
