#include "fetch/settings/settings.hpp"

#include "fetch/imap/imap_protocol.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <functional>
#include <optional>
#include <set>

namespace formrow::fetch {
namespace {

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\r";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(blanks) + 1 - first);
}

template <typename Enum> struct Choice {
    std::string_view word;
    Enum value;
};

template <typename Enum, std::size_t n>
std::optional<std::string> choose(std::string_view value, const Choice<Enum> (&choices)[n],
                                  Enum& into) {
    for (const Choice<Enum>& choice : choices) {
        if (value == choice.word) {
            into = choice.value;
            return std::nullopt;
        }
    }
    std::string words;
    for (const Choice<Enum>& choice : choices) {
        words.append(words.empty() ? "" : ", ").append(choice.word);
    }
    return "is one of " + words + ", not " + std::string(value);
}

constexpr Choice<Security> securities[] = {{"imaps", Security::imaps},
                                           {"starttls", Security::starttls}};
constexpr Choice<Login> logins[] = {{"password", Login::password}, {"oauth2", Login::oauth2}};
constexpr Choice<Provider> providers[] = {
    {"microsoft", Provider::microsoft}, {"google", Provider::google}, {"other", Provider::other}};
constexpr Choice<SignIn> sign_ins[] = {{"person", SignIn::person},
                                       {"application", SignIn::application}};
constexpr Choice<AfterTaken> afters[] = {{"keep", AfterTaken::keep},
                                         {"mark-read", AfterTaken::mark_read},
                                         {"flag", AfterTaken::flag},
                                         {"move", AfterTaken::move},
                                         {"delete", AfterTaken::remove}};

// One line of the settings: its name, and what reads its value into the settings (a fault, or
// nullopt when it reads).
struct Line {
    std::string_view name;
    std::function<std::optional<std::string>(std::string_view, Settings&)> read;
};

std::optional<std::string> text_into(std::string_view value, std::string& into) {
    into = std::string(value);
    return std::nullopt;
}

// An address of an OAuth2 provider: HTTPS, so that the grant never goes over a connection
// without TLS.
std::optional<std::string> https_into(std::string_view value, std::string& into) {
    if (!value.starts_with("https://")) {
        return "is an https:// address, not " + std::string(value);
    }
    return text_into(value, into);
}

// A folder of the mailbox, named as the mail program shows it (UTF-8, as the file is saved).
std::optional<std::string> folder_into(std::string_view value, std::string& into) {
    if (!imap::modified_utf7(value)) {
        return "is no UTF-8 text: save " + std::string(settings_file) + " as UTF-8";
    }
    return text_into(value, into);
}

const Line lines[] = {
    {"server", [](std::string_view v, Settings& s) { return text_into(v, s.server); }},
    {"port",
     [](std::string_view v, Settings& s) -> std::optional<std::string> {
         int port = 0;
         const auto [end, error] = std::from_chars(v.data(), v.data() + v.size(), port);
         if (error != std::errc() || end != v.data() + v.size() || port < 1 || port > 65535) {
             return "is a port number from 1 to 65535, not " + std::string(v);
         }
         s.port = port;
         return std::nullopt;
     }},
    {"security", [](std::string_view v, Settings& s) { return choose(v, securities, s.security); }},
    {"account", [](std::string_view v, Settings& s) { return text_into(v, s.account); }},
    {"mailbox", [](std::string_view v, Settings& s) { return folder_into(v, s.mailbox); }},
    {"login", [](std::string_view v, Settings& s) { return choose(v, logins, s.login); }},
    {"password_file",
     [](std::string_view v, Settings& s) { return text_into(v, s.password_file); }},
    {"password_command",
     [](std::string_view v, Settings& s) { return text_into(v, s.password_command); }},
    {"token_command",
     [](std::string_view v, Settings& s) { return text_into(v, s.token_command); }},
    {"provider", [](std::string_view v, Settings& s) { return choose(v, providers, s.provider); }},
    {"client_id", [](std::string_view v, Settings& s) { return text_into(v, s.client_id); }},
    {"client_secret",
     [](std::string_view v, Settings& s) { return text_into(v, s.client_secret); }},
    {"tenant", [](std::string_view v, Settings& s) { return text_into(v, s.tenant); }},
    {"authorize_url",
     [](std::string_view v, Settings& s) { return https_into(v, s.authorize_url); }},
    {"token_url", [](std::string_view v, Settings& s) { return https_into(v, s.token_url); }},
    {"device_url", [](std::string_view v, Settings& s) { return https_into(v, s.device_url); }},
    {"scope", [](std::string_view v, Settings& s) { return text_into(v, s.scope); }},
    {"sign_in_as", [](std::string_view v, Settings& s) { return text_into(v, s.sign_in_as); }},
    {"sign_in", [](std::string_view v, Settings& s) { return choose(v, sign_ins, s.sign_in); }},
    {"certificate_file",
     [](std::string_view v, Settings& s) { return text_into(v, s.certificate_file); }},
    {"certificate_thumbprint",
     [](std::string_view v, Settings& s) -> std::optional<std::string> {
         std::string hex;
         for (const char c : v) {
             if (c == ' ' || c == ':') {
                 continue; // as Windows shows it, in pairs
             }
             if (!std::isxdigit(static_cast<unsigned char>(c))) {
                 return "is the certificate's SHA-1 thumbprint (40 hexadecimal digits), not " +
                        std::string(v);
             }
             hex += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         }
         if (hex.size() != 40) {
             return "is the certificate's SHA-1 thumbprint (40 hexadecimal digits), not " +
                    std::string(v);
         }
         return text_into(hex, s.certificate_thumbprint);
     }},
    {"client_secret_file",
     [](std::string_view v, Settings& s) { return text_into(v, s.client_secret_file); }},
    {"service_account_file",
     [](std::string_view v, Settings& s) { return text_into(v, s.service_account_file); }},
    {"after", [](std::string_view v, Settings& s) { return choose(v, afters, s.after); }},
    {"move_to", [](std::string_view v, Settings& s) { return folder_into(v, s.move_to); }},
    {"ca_file", [](std::string_view v, Settings& s) { return text_into(v, s.ca_file); }},
};

bool is_printable_text(std::string_view value) {
    return std::none_of(value.begin(), value.end(),
                        [](char c) { return static_cast<unsigned char>(c) < ' ' || c == 0x7F; });
}

} // namespace

std::variant<Settings, std::vector<SettingsFault>> read_settings(std::string_view text,
                                                                 PasswordStore store) {
    Settings settings;
    std::vector<SettingsFault> faults;
    std::set<std::string_view> seen;
    int number = 0;
    if (text.starts_with("\xEF\xBB\xBF")) {
        text.remove_prefix(3); // the mark that Windows' Notepad puts before UTF-8
    }
    for (std::size_t at = 0; at <= text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        ++number;
        line = trimmed(line.substr(0, line.find('#')));
        if (line.empty()) {
            continue;
        }
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            faults.push_back({number, "is no \"name = value\" line: " + std::string(line)});
            continue;
        }
        const std::string_view name = trimmed(line.substr(0, equals));
        const std::string_view value = trimmed(line.substr(equals + 1));
        const auto known = std::find_if(std::begin(lines), std::end(lines),
                                        [&](const Line& l) { return l.name == name; });
        if (known == std::end(lines)) {
            faults.push_back({number, "names no setting: " + std::string(name)});
        } else if (!seen.insert(known->name).second) {
            faults.push_back({number, std::string(name) + " is given a second time"});
        } else if (value.empty()) {
            faults.push_back({number, std::string(name) + " has no value"});
        } else if (!is_printable_text(value)) {
            faults.push_back({number, std::string(name) + " holds a control character"});
        } else if (const std::optional<std::string> fault = known->read(value, settings)) {
            faults.push_back({number, std::string(name) + " " + *fault});
        }
    }
    const auto missing = [&](std::string_view what) { faults.push_back({0, std::string(what)}); };
    if (settings.server.empty() && settings.provider == Provider::microsoft) {
        settings.server = "outlook.office365.com";
    } else if (settings.server.empty() && settings.provider == Provider::google) {
        settings.server = "imap.gmail.com";
    }
    if (settings.server.empty()) {
        missing("a server line is missing (server = imap.example.org)");
    }
    if (settings.account.empty()) {
        missing("an account line is missing (account = anmeldung@example.org)");
    }
    const bool own_oauth2 = settings.provider != Provider::none;
    if (settings.login == Login::oauth2 && settings.token_command.empty() == !own_oauth2) {
        missing("login = oauth2 needs a provider line (microsoft, google or other) or a "
                "token_command line, not both");
    }
    if (own_oauth2 && settings.login != Login::oauth2) {
        missing("provider is for login = oauth2");
    }
    const bool application = settings.sign_in == SignIn::application;
    const bool service_account = !settings.service_account_file.empty();
    const int proofs = (settings.certificate_file.empty() ? 0 : 1) +
                       (settings.certificate_thumbprint.empty() ? 0 : 1) +
                       (settings.client_secret_file.empty() ? 0 : 1) + (service_account ? 1 : 0);
    if (application && !own_oauth2) {
        missing("sign_in = application is for login = oauth2 with a provider");
    }
    if (!application && proofs > 0) {
        missing("certificate_file, certificate_thumbprint, client_secret_file and "
                "service_account_file are for sign_in = application");
    }
    if (own_oauth2 && settings.client_id.empty() && !(application && service_account)) {
        missing("provider needs a client_id line: the office's application registration");
    }
    if (settings.provider == Provider::google && !application && settings.client_secret.empty()) {
        missing("provider = google needs a client_secret line (from the desktop client)");
    }
    if (settings.provider == Provider::other && !application &&
        (settings.authorize_url.empty() || settings.token_url.empty() || settings.scope.empty())) {
        missing("provider = other needs authorize_url, token_url and scope lines");
    }
    if (settings.provider == Provider::other && application &&
        (settings.token_url.empty() || settings.scope.empty())) {
        missing("provider = other with sign_in = application needs token_url and scope lines");
    }
    if (application && proofs > 1) {
        missing("sign_in = application takes one of certificate_file, certificate_thumbprint, "
                "client_secret_file and service_account_file");
    }
    if (application && settings.provider == Provider::google && !service_account) {
        missing("provider = google with sign_in = application needs a service_account_file line "
                "(the service account's key, a JSON file)");
    }
    if (application && settings.provider == Provider::microsoft && service_account) {
        missing("service_account_file is Google's: Microsoft's application signs in with "
                "certificate_file, certificate_thumbprint or a client secret");
    }
    if (application && settings.provider == Provider::microsoft &&
        (settings.tenant == "organizations" || settings.tenant == "common")) {
        missing("provider = microsoft with sign_in = application needs a tenant line: the "
                "directory's ID or domain (an application signs in to one directory)");
    }
    if (application && proofs == 0 && store == PasswordStore::none) {
        missing("sign_in = application needs certificate_file, client_secret_file or "
                "service_account_file");
    }
    if (!settings.certificate_thumbprint.empty() && store == PasswordStore::none) {
        missing("certificate_thumbprint names a certificate of Windows' store; on Linux give "
                "certificate_file");
    }
    const bool other_addresses = !settings.authorize_url.empty() || !settings.token_url.empty() ||
                                 !settings.device_url.empty();
    if (other_addresses && settings.provider != Provider::other) {
        missing("authorize_url, token_url and device_url are for provider = other");
    }
    if (settings.login == Login::password && store == PasswordStore::none &&
        settings.password_file.empty() == settings.password_command.empty()) {
        missing("one of password_file and password_command is needed, not both");
    }
    if (settings.after == AfterTaken::move && settings.move_to.empty()) {
        missing("after = move needs a move_to line");
    }
    if (settings.after != AfterTaken::move && !settings.move_to.empty()) {
        missing("move_to is for after = move");
    }
    if (!faults.empty()) {
        return faults;
    }
    return settings;
}

std::vector<std::string> command_words(std::string_view command) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    bool quoted = false;
    for (std::size_t at = 0; at < command.size(); ++at) {
        const char c = command[at];
        if (quoted && c == '\\' && at + 1 < command.size()) {
            word += command[++at];
        } else if (c == '"') {
            quoted = !quoted;
            in_word = true;
        } else if (!quoted && (c == ' ' || c == '\t')) {
            if (in_word) {
                words.push_back(std::move(word));
                word.clear();
                in_word = false;
            }
        } else {
            word += c;
            in_word = true;
        }
    }
    if (in_word) {
        words.push_back(std::move(word));
    }
    return words;
}

} // namespace formrow::fetch
