#include "fetch/login/sign_in.hpp"

#include "deliver/folder.hpp"
#include "fetch/imap/mailbox.hpp"
#include "fetch/login/https.hpp"
#include "fetch/login/oauth2.hpp"
#include "fetch/login/sign_in_system.hpp"
#include "fetch/settings/exit_status.hpp"
#include "fetch/settings/folder_settings.hpp"

#include <thread>
#include <variant>

namespace formrow::fetch {

std::string LoopbackListener::pasted_request() {
    while (std::optional<oauth2::PastedLines::Line> line = pasted_.next()) {
        if (!line->request.empty()) {
            last_pasted_ = true;
            return line->request;
        }
        if (refused_) {
            refused_(line->wrong);
        }
    }
    return {};
}

namespace {

using Clock = std::chrono::steady_clock;

// How long the person has to sign in in the browser.
constexpr auto sign_in_patience = std::chrono::minutes(5);

constexpr std::string_view signed_in_page =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>formrow-fetch</title></head>"
    "<body><p>formrow-fetch ist angemeldet. Dieses Fenster kann geschlossen werden.</p>"
    "<p>formrow-fetch is signed in. You may close this window.</p></body></html>";
constexpr std::string_view other_sign_in_page =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>formrow-fetch</title></head>"
    "<body><p>Diese Antwort geh&ouml;rt zu keiner Anmeldung, auf die formrow-fetch wartet.</p>"
    "<p>This answer belongs to no sign-in that formrow-fetch waits for.</p></body></html>";
constexpr std::string_view failed_page =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>formrow-fetch</title></head>"
    "<body><p>Die Anmeldung ist nicht gelungen; formrow-fetch sagt, warum.</p>"
    "<p>The sign-in failed; formrow-fetch says why.</p></body></html>";

struct Outcome {
    int status = fetch_done;
    std::string said;
};

// What the token address's answer means for a run or a sign-in.
Outcome outcome_of(const HttpsAnswer& answer, const oauth2::Tokens& tokens,
                   const std::string& folder_path) {
    if (!answer.failure.empty()) {
        return {answer.refused ? fetch_refused : fetch_later,
                "the provider cannot be reached: " + answer.failure};
    }
    if (tokens.error.empty()) {
        return {};
    }
    const std::string said =
        tokens.error + (tokens.error_description.empty() ? "" : ": " + tokens.error_description);
    if (tokens.error == "invalid_grant") {
        return {fetch_refused, "the sign-in is no longer valid: run formrow-fetch --sign-in " +
                                   folder_path + " again (the provider says " + said + ")"};
    }
    if (tokens.error == "invalid_client" || tokens.error == "unauthorized_client" ||
        tokens.error == "invalid_scope") {
        return {fetch_settings, "the provider refuses the settings' client_id or scope: " + said};
    }
    if (tokens.error == "access_denied") {
        return {fetch_refused, "the sign-in was refused: " + said};
    }
    return {fetch_later, "the provider answered " + std::to_string(answer.status) + ": " + said};
}

std::string token_form(const Settings& settings, const oauth2::Provider& provider,
                       std::string_view grant_type,
                       std::initializer_list<std::pair<std::string_view, std::string_view>> more) {
    std::string form = oauth2::form_encoded(
        {{"grant_type", grant_type}, {"client_id", settings.client_id}, {"scope", provider.scope}});
    if (!settings.client_secret.empty()) {
        form.append("&").append(oauth2::form_encoded({{"client_secret", settings.client_secret}}));
    }
    return form.append("&").append(oauth2::form_encoded(more));
}

// The settings of the folder, for a sign-in.
std::variant<Settings, std::string> settings_for_sign_in(const std::string& folder_path) {
    deliver::Folder folder;
    if (const deliver::Failure failure = deliver::open_folder(folder_path, folder)) {
        return failure.why;
    }
    auto read = settings_in(folder, system_password_store());
    deliver::close_folder(folder);
    if (auto* lines = std::get_if<std::vector<std::string>>(&read)) {
        std::string said;
        for (const std::string& line : *lines) {
            said += (said.empty() ? "" : "\n") + line;
        }
        return said;
    }
    const Settings& settings = std::get<Settings>(read);
    if (settings.login != Login::oauth2 || settings.provider == Provider::none) {
        return std::string(settings_file) +
               " names no provider to sign in to (login = oauth2 with provider = microsoft, "
               "google or other)";
    }
    return settings;
}

// The authorization code flow: the browser signs the person in and comes back to the loopback
// with the code, which is exchanged, with PKCE's verifier, for the tokens.
Outcome by_browser(const Settings& settings, const oauth2::Provider& provider,
                   const std::string& folder_path, std::string& grant) {
    LoopbackListener listener;
    const std::string verifier = oauth2::base64url(random_bytes(32));
    const std::string state = oauth2::base64url(random_bytes(16));
    if (listener.port() == 0 || verifier.size() < 43 || state.size() < 16) {
        return {fetch_later, "cannot listen on the loopback for the browser's answer"};
    }
    const std::string redirect_uri =
        "http://" + provider.redirect_host + ":" + std::to_string(listener.port()) + "/";
    const std::string address = oauth2::authorization_address(
        settings, provider, redirect_uri, state, oauth2::code_challenge(verifier));
    std::string why;
    const bool opened = open_in_browser(address, why);
    listener.read_pasted_addresses([](const std::string& refused) {
        tell("That line is refused: " + refused + ". Still waiting for the sign-in.", true);
    });
    tell((opened ? "Sign in to the mailbox " + settings.account +
                       " in the browser that opened. If none did, open this address:\n"
                 : "Open this address in a browser and sign in to the mailbox " + settings.account +
                       ":\n") +
             address +
             "\nA browser on another computer cannot come back to this one: there, after the "
             "sign-in, copy the address it shows (it begins with " +
             redirect_uri + "?code=) and paste it here, then Enter.",
         false);
    const auto deadline = Clock::now() + sign_in_patience;
    for (;;) {
        const std::string request = listener.next_request(deadline);
        if (request.empty()) {
            return {fetch_later, "no sign-in came back from the browser within 5 minutes"};
        }
        const oauth2::Redirect redirect = oauth2::redirect_of(request);
        if (!redirect.is_sign_in) {
            if (listener.last_was_pasted()) {
                tell("That address is refused: it holds no code of a sign-in. Still waiting for "
                     "the sign-in.",
                     true);
            }
            listener.answer("", false); // the browser asks for its icon, say
            continue;
        }
        if (redirect.state != state) {
            // Not this sign-in's answer (another program on this computer, an old tab): it is
            // refused, and the real one still awaited.
            if (listener.last_was_pasted()) {
                tell("That address is refused: it is another sign-in's (an older tab, or another "
                     "start of formrow-fetch --sign-in). Paste the address the browser shows "
                     "after signing in at the address above. Still waiting for the sign-in.",
                     true);
            }
            listener.answer(other_sign_in_page);
            continue;
        }
        if (!redirect.error.empty()) {
            listener.answer(failed_page);
            return {
                fetch_refused,
                "the sign-in was refused: " + redirect.error +
                    (redirect.error_description.empty() ? "" : ": " + redirect.error_description)};
        }
        const HttpsAnswer answer = post_form(provider.token,
                                             token_form(settings, provider, "authorization_code",
                                                        {{"code", redirect.code},
                                                         {"redirect_uri", redirect_uri},
                                                         {"code_verifier", verifier}}),
                                             settings.ca_certificates);
        const oauth2::Tokens tokens = oauth2::tokens_of(answer.body);
        const Outcome outcome = outcome_of(answer, tokens, folder_path);
        listener.answer(outcome.status == fetch_done ? signed_in_page : failed_page);
        grant = tokens.refresh_token;
        return outcome;
    }
}

// Microsoft's device code flow, for a computer without a browser: the address and the code
// are shown, the person signs in anywhere, and the token address is asked until it is done.
Outcome by_device_code(const Settings& settings, const oauth2::Provider& provider,
                       const std::string& folder_path, std::string& grant) {
    if (provider.device.empty()) {
        return {fetch_settings, "this provider allows no sign-in with a code for mail: sign in "
                                "with a browser (formrow-fetch --sign-in FOLDER)"};
    }
    const HttpsAnswer asked = post_form(
        provider.device,
        oauth2::form_encoded({{"client_id", settings.client_id}, {"scope", provider.scope}}),
        settings.ca_certificates);
    if (!asked.failure.empty()) {
        return {asked.refused ? fetch_refused : fetch_later,
                "the provider cannot be reached: " + asked.failure};
    }
    const oauth2::DeviceCode code = oauth2::device_code_of(asked.body);
    if (!code.error.empty()) {
        return {fetch_settings, "the provider gives no code: " + code.error};
    }
    tell(code.message.empty()
             ? "Open " + code.verification_uri + " and enter the code " + code.user_code +
                   ", then sign in to the mailbox " + settings.account + "."
             : code.message,
         false);
    auto interval = std::chrono::seconds(code.interval);
    const auto deadline = Clock::now() + std::chrono::seconds(code.expires_in);
    while (Clock::now() < deadline) {
        std::this_thread::sleep_for(interval);
        const HttpsAnswer answer =
            post_form(provider.token,
                      token_form(settings, provider, "urn:ietf:params:oauth:grant-type:device_code",
                                 {{"device_code", code.device_code}}),
                      settings.ca_certificates);
        const oauth2::Tokens tokens = oauth2::tokens_of(answer.body);
        if (answer.failure.empty() && tokens.error == "authorization_pending") {
            continue;
        }
        if (answer.failure.empty() && tokens.error == "slow_down") {
            interval += std::chrono::seconds(5);
            continue;
        }
        grant = tokens.refresh_token;
        return tokens.error == "expired_token"
                   ? Outcome{fetch_refused, "the code expired before the sign-in"}
                   : outcome_of(answer, tokens, folder_path);
    }
    return {fetch_refused, "the code expired before the sign-in"};
}

} // namespace

int sign_in(const std::string& folder_path, bool device) {
    const auto read = settings_for_sign_in(folder_path);
    if (const auto* why = std::get_if<std::string>(&read)) {
        tell("formrow-fetch --sign-in: " + *why, true);
        return fetch_settings;
    }
    const Settings& settings = std::get<Settings>(read);
    const oauth2::Provider provider = oauth2::provider_of(settings);
    std::string grant;
    const Outcome outcome = device ? by_device_code(settings, provider, folder_path, grant)
                                   : by_browser(settings, provider, folder_path, grant);
    if (outcome.status != fetch_done) {
        wipe(grant);
        tell("formrow-fetch --sign-in: " + outcome.said, true);
        return outcome.status;
    }
    if (grant.empty()) {
        tell("formrow-fetch --sign-in: the provider signed in but gave no lasting grant (no "
             "refresh token; for Microsoft the scope needs offline_access)",
             true);
        return fetch_settings;
    }
    std::string why;
    const std::string name = oauth2::grant_name(settings);
    const bool kept = save_grant(name, grant, why);
    wipe(grant);
    if (!kept) {
        tell("formrow-fetch --sign-in: signed in, but the grant cannot be kept: " + why, true);
        return grant_place(name).empty() ? fetch_settings : fetch_later; // no home: set it
    }
    // The mailbox tried at once with a token from the grant kept, as each run will.
    Secret token = access_token_of(settings, folder_path);
    std::string tried = token.fault;
    int status = token.status;
    if (tried.empty()) {
        Mailbox mailbox(settings, std::move(token.value));
        const MailboxFailure opened = mailbox.open();
        tried = opened.why;
        status = opened ? (opened.trouble == Trouble::refused   ? fetch_refused
                           : opened.trouble == Trouble::missing ? fetch_settings
                                                                : fetch_later)
                        : fetch_done;
    }
    if (status != fetch_done) {
        tell("formrow-fetch --sign-in: signed in (the grant is kept in " + grant_place(name) +
                 "), but the mailbox " + settings.server + " does not let it in: " + tried,
             true);
        return status;
    }
    tell("formrow-fetch is signed in to the mailbox " + settings.account + " at " +
             settings.server + ". The grant is kept in " + grant_place(name) +
             "; each run of formrow-fetch " + folder_path + " takes the mails from now on.",
         false);
    return fetch_done;
}

Secret access_token_of(const Settings& settings, const std::string& folder_path) {
    const std::string name = oauth2::grant_name(settings);
    std::string grant;
    std::string why;
    if (!load_grant(name, grant, why)) {
        return why.empty() ? Secret{{},
                                    "the login was refused: formrow-fetch is not signed in to " +
                                        settings.account + " yet: run formrow-fetch --sign-in " +
                                        folder_path,
                                    fetch_refused}
                           : Secret{{}, why, fetch_settings};
    }
    const oauth2::Provider provider = oauth2::provider_of(settings);
    const HttpsAnswer answer = post_form(
        provider.token, token_form(settings, provider, "refresh_token", {{"refresh_token", grant}}),
        settings.ca_certificates);
    wipe(grant);
    const oauth2::Tokens tokens = oauth2::tokens_of(answer.body);
    const Outcome outcome = outcome_of(answer, tokens, folder_path);
    if (outcome.status != fetch_done) {
        return {{},
                outcome.status == fetch_refused && outcome.said.starts_with("the sign-in")
                    ? "the login was refused: " + outcome.said
                    : outcome.said,
                outcome.status};
    }
    Secret token{tokens.access_token, {}};
    // A provider that renews the grant: the new one is kept, the old one may be spent already.
    if (!tokens.refresh_token.empty() && !save_grant(name, tokens.refresh_token, why)) {
        token.note = "the renewed sign-in cannot be kept (" + why +
                     "): the next run may need formrow-fetch --sign-in " + folder_path;
    }
    return token;
}

} // namespace formrow::fetch
