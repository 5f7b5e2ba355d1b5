/*
 * Obtains an access token by proving the application itself to the provider's token address. The
 * settings choose the proof: a service account's key, a certificate's key or a client secret; the
 * first two sign a short-lived JWT. Whichever it is becomes one form, posted once, and the answer
 * is either a token or a fault with an exit status. The JSON and refusal helpers in the app
 * namespace take plain values and touch neither files nor network; reading keys, signing and
 * posting happen around them.
 */
#include "fetch/login/app_sign_in.hpp"

#include "fetch/login/https.hpp"
#include "fetch/login/oauth2.hpp"
#include "fetch/login/sign_in_system.hpp"
#include "fetch/login/signing.hpp"

#include <nlohmann/json.hpp>

#include <ctime>

namespace formrow::fetch {
namespace app {

// Wipes the key in each object that goes. Declaring this destructor also leaves the type without
// an implicit move, so returning it through an optional copies the key, and the local's own copy
// is wiped here.
ServiceAccount::~ServiceAccount() {
    wipe(private_key);
}

std::optional<ServiceAccount> service_account_of(std::string_view json) {
    // With exceptions turned off, malformed text gives a discarded value, which is no object and
    // so fails the next check like an array or a bare number would.
    const nlohmann::json parsed = nlohmann::json::parse(json, nullptr, false);
    if (!parsed.is_object()) {
        return std::nullopt;
    }
    // A name that is absent or holds something other than a string reads as empty, where get on a
    // number would throw.
    const auto text = [&](const char* name) {
        const auto found = parsed.find(name);
        return found != parsed.end() && found->is_string() ? found->get<std::string>()
                                                           : std::string();
    };
    ServiceAccount account;
    account.client_email = text("client_email");
    account.private_key = text("private_key");
    account.private_key_id = text("private_key_id");
    account.token_uri = text("token_uri");
    // These two are what an assertion cannot do without. An empty private_key_id just leaves kid
    // out of the header, and an empty token_uri leaves the provider's own address in use.
    if (account.client_email.empty() || account.private_key.empty()) {
        return std::nullopt;
    }
    return account;
}

// kid and x5t are two ways to tell the provider which registered key signed. Each is left out when
// empty, since an empty name would match no key.
std::string header_json(std::string_view key_id, std::string_view thumbprint) {
    nlohmann::json header = {{"alg", "RS256"}, {"typ", "JWT"}};
    if (!key_id.empty()) {
        header["kid"] = std::string(key_id);
    }
    if (!thumbprint.empty()) {
        header["x5t"] = oauth2::base64url(thumbprint);
    }
    return header.dump();
}

// now is in seconds since 1970. With now = 1000, iat and nbf are 1000 and exp is 1300, so a clock
// that is off by more than the provider tolerates makes the assertion invalid. scope is a claim
// for the service account's grant; the client's assertion passes it empty, because there the form
// carries it.
std::string claims_json(std::string_view issuer, std::string_view subject,
                        std::string_view audience, std::string_view scope, std::int64_t now,
                        std::string_view jti) {
    nlohmann::json claims = {{"iss", std::string(issuer)},
                             {"sub", std::string(subject)},
                             {"aud", std::string(audience)},
                             {"iat", now},
                             {"nbf", now},
                             {"exp", now + assertion_seconds},
                             {"jti", std::string(jti)}};
    if (!scope.empty()) {
        claims["scope"] = std::string(scope);
    }
    return claims.dump();
}

// The signature covers exactly this text, so the same string must be signed and sent.
std::string signing_input(std::string_view header, std::string_view claims) {
    return oauth2::base64url(header) + "." + oauth2::base64url(claims);
}

// Looks for known codes and phrases, case-sensitively, in both the error and its description. The
// first match wins, so the order matters: the general invalid_client comes after the specific
// codes. An invalid_client whose description has AADSTS700016 is told as an unknown application,
// not as a wrong key.
Refusal refusal_of(std::string_view error, std::string_view description) {
    const auto says = [&](std::string_view words) {
        return description.find(words) != std::string_view::npos ||
               error.find(words) != std::string_view::npos;
    };
    // The provider's own words go into each message, as "error: description", or the error alone
    // when there is no description.
    const std::string told =
        std::string(error) + (description.empty() ? "" : ": " + std::string(description));
    const auto refused = [&](std::string why) {
        return Refusal{fetch_refused, "the application's sign-in was refused: " + why +
                                          " (the "
                                          "provider said " +
                                          told + ")"};
    };
    if (says("AADSTS65001") || says("AADSTS650051") || says("AADSTS650056") || says("consent")) {
        return refused("the tenant has not consented to the application's permission "
                       "(IMAP.AccessAsApp): an administrator grants admin consent");
    }
    if (says("AADSTS700024") || says("short-lived token") || says("iat and exp") ||
        says("not within its valid time range")) {
        return refused("the clock of this computer is off (the assertion's times are checked): "
                       "set the clock right");
    }
    if (says("AADSTS700016") || says("AADSTS7000112") || says("AADSTS90002") || says("disabled")) {
        return refused("the application is not known to the tenant, or is disabled there");
    }
    if (says("AADSTS700027") || says("AADSTS7000215") || says("AADSTS7000222") ||
        says("Invalid JWT Signature") || says("signature validation") || says("invalid_client")) {
        return refused("the key (the certificate, the service account's key or the client "
                       "secret) is not one the provider has registered for the application");
    }
    if (says("unauthorized_client") || says("Invalid email or User ID")) {
        return refused("the application may not reach this mailbox (Google: domain-wide "
                       "delegation of its client ID with the scope https://mail.google.com/; "
                       "the mailbox's address in the domain)");
    }
    // The one case here that is worth a later run; the others stay refused until somebody changes
    // something.
    if (says("temporarily_unavailable") || says("server_error")) {
        return {fetch_later, "the provider cannot give a token now (" + told + ")"};
    }
    return refused("the provider gives no token");
}

} // namespace app

namespace {

// The assertion of the application, signed: for a service account (the mailbox's address as
// its subject, the scope in it) or for a client (its ID as issuer and subject).
std::optional<std::string> signed_assertion(const SigningKey& key, std::string_view key_id,
                                            std::string_view issuer, std::string_view subject,
                                            std::string_view audience, std::string_view scope) {
    // The jti is fresh for each assertion, so that two made within the same second still differ.
    // Without random bytes no assertion is made.
    const std::string jti = oauth2::base64url(random_bytes(16));
    if (jti.empty()) {
        return std::nullopt;
    }
    // Kept in one variable because it is both signed and sent: building it again could give
    // another time and break the signature.
    const std::string input = app::signing_input(
        app::header_json(key_id, key.thumbprint()),
        app::claims_json(issuer, subject, audience, scope, std::time(nullptr), jti));
    const std::optional<std::string> signature = key.sign(input);
    if (!signature) {
        return std::nullopt;
    }
    return input + "." + oauth2::base64url(*signature);
}

// The key of the settings' certificate_file or certificate_thumbprint.
std::variant<SigningKey, std::string> certificate_key(const Settings& settings,
                                                      const deliver::Folder& folder) {
    // The thumbprint goes first: when both settings are filled, certificate_file is not read.
    if (!settings.certificate_thumbprint.empty()) {
        auto key = SigningKey::from_store(settings.certificate_thumbprint);
        if (auto* why = std::get_if<std::string>(&key)) {
            return "certificate_thumbprint " + settings.certificate_thumbprint + ": " + *why;
        }
        return key;
    }
    Secret pem = secret_file(folder, "certificate_file", settings.certificate_file,
                             "the application's certificate and private key", false);
    if (!pem.fault.empty()) {
        return pem.fault;
    }
    auto key = SigningKey::from_pem(pem.value);
    if (auto* why = std::get_if<std::string>(&key)) {
        return "certificate_file " + settings.certificate_file + ": " + *why;
    }
    // A PEM with a key alone loads without fault, but then the header would have neither x5t nor
    // kid, as the client's assertion passes no key ID. Stopping here names the file as the cause
    // instead of leaving the provider to refuse.
    if (std::get<SigningKey>(key).thumbprint().empty()) {
        return "certificate_file " + settings.certificate_file +
               ": it holds no certificate (PEM: BEGIN CERTIFICATE) beside its key, by which "
               "the provider knows which key it is";
    }
    return key;
}

} // namespace

// The service account goes before the certificate, and the certificate before the client secret,
// which is the fallback when neither is set. A failure comes back as an empty value with a fault;
// where no status is given, Secret's default stands.
Secret application_token(const Settings& settings, const deliver::Folder& folder) {
    const oauth2::Provider provider = oauth2::provider_of(settings);
    std::string token_url =
        settings.provider == Provider::other ? settings.token_url : provider.token;
    std::string scope = settings.provider == Provider::microsoft
                            ? "https://outlook.office365.com/.default"
                        : settings.provider == Provider::google ? "https://mail.google.com/"
                                                                : settings.scope;
    std::string form;
    if (!settings.service_account_file.empty()) {
        Secret file = secret_file(folder, "service_account_file", settings.service_account_file,
                                  "the service account's key", false);
        if (!file.fault.empty()) {
            return {{}, file.fault, file.status};
        }
        const std::optional<app::ServiceAccount> account = app::service_account_of(file.value);
        if (!account) {
            return {{},
                    "service_account_file " + settings.service_account_file +
                        " is no service account's key (its JSON with client_email and "
                        "private_key)"};
        }
        // Must be settled before the assertion is signed: token_url is also its audience, and an
        // assertion made for one address and posted to another would be refused. For a provider
        // other than Google the file's token_uri is not used.
        if (settings.provider == Provider::google && !account->token_uri.empty()) {
            if (!account->token_uri.starts_with("https://")) {
                return {{},
                        "service_account_file " + settings.service_account_file +
                            ": its token_uri is no https:// address"};
            }
            token_url = account->token_uri;
        }
        auto key = SigningKey::from_pem(account->private_key);
        if (auto* why = std::get_if<std::string>(&key)) {
            return {{}, "service_account_file " + settings.service_account_file + ": " + *why};
        }
        // The service account is the issuer and the mailbox's address the subject, so the token is
        // for that mailbox. The scope is signed into the assertion, and the form below has none.
        const std::optional<std::string> assertion =
            signed_assertion(std::get<SigningKey>(key), account->private_key_id,
                             account->client_email, settings.account, token_url, scope);
        if (!assertion) {
            return {{}, "the service account's assertion cannot be signed here", fetch_later};
        }
        form = oauth2::form_encoded({{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"},
                                     {"assertion", *assertion}});
    } else if (!settings.certificate_file.empty() || !settings.certificate_thumbprint.empty()) {
        auto key = certificate_key(settings, folder);
        if (auto* why = std::get_if<std::string>(&key)) {
            return {{}, *why};
        }
        // The client speaks for itself, so its ID is both issuer and subject. The key ID is empty
        // because the thumbprint names the certificate, and the scope is empty because the form
        // has it.
        const std::optional<std::string> assertion = signed_assertion(
            std::get<SigningKey>(key), {}, settings.client_id, settings.client_id, token_url, {});
        if (!assertion) {
            return {{}, "the application's assertion cannot be signed here", fetch_later};
        }
        form = oauth2::form_encoded(
            {{"grant_type", "client_credentials"},
             {"client_id", settings.client_id},
             {"scope", scope},
             {"client_assertion_type", "urn:ietf:params:oauth:client-assertion-type:jwt-bearer"},
             {"client_assertion", *assertion}});
    } else {
        Secret secret = stored_client_secret(settings, folder);
        if (!secret.fault.empty()) {
            return {{}, secret.fault, secret.status};
        }
        form = oauth2::form_encoded({{"grant_type", "client_credentials"},
                                     {"client_id", settings.client_id},
                                     {"scope", scope},
                                     {"client_secret", secret.value}});
    }
    const HttpsAnswer answer = post_form(token_url, form, settings.ca_certificates);
    // The form holds the client secret or a signed assertion. It is wiped before the answer is
    // looked at, so that each return below leaves none of it in this string.
    wipe(form);
    if (!answer.failure.empty()) {
        return {{},
                "the provider cannot be reached (" + token_url + "): " + answer.failure,
                answer.refused ? fetch_refused : fetch_later};
    }
    oauth2::Tokens tokens = oauth2::tokens_of(answer.body);
    if (tokens.access_token.empty()) {
        // Comes before the error is interpreted: a 503 may carry a page without any OAuth2 error,
        // which refusal_of would report as a refusal, though a later run may succeed.
        if (answer.status >= 500) {
            return {{},
                    "the provider answered " + std::to_string(answer.status) + " (" + token_url +
                        "): no token now",
                    fetch_later};
        }
        const app::Refusal refusal = app::refusal_of(tokens.error, tokens.error_description);
        return {{}, refusal.why, refusal.status};
    }
    Secret secret{std::move(tokens.access_token), {}};
    return secret;
}

} // namespace formrow::fetch
