#include "fetch/mailbox.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <mutex>

namespace formrow::fetch {
namespace {

constexpr long connect_timeout_seconds = 30;
constexpr long stalled_seconds = 120; // a transfer that moves no byte that long has stalled

extern "C" std::size_t write_piece(char* bytes, std::size_t size, std::size_t count, void* target) {
    const auto& write = *static_cast<const std::function<bool(std::string_view)>*>(target);
    return write(std::string_view(bytes, size * count)) ? size * count : 0;
}

// Bytes of a URL path that stand as they are; every other byte is %XX.
std::string url_escaped(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string escaped;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
            (byte >= '0' && byte <= '9') || c == '-' || c == '_' || c == '.' || c == '~') {
            escaped += c;
        } else {
            escaped += '%';
            escaped += hex[byte >> 4];
            escaped += hex[byte & 0x0F];
        }
    }
    return escaped;
}

Trouble trouble_of(CURLcode code) {
    switch (code) {
    case CURLE_OK:
        return Trouble::none;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
        return Trouble::unreachable;
    case CURLE_LOGIN_DENIED:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_AUTH_ERROR:
        return Trouble::refused;
    default:
        return Trouble::failed;
    }
}

void start_library() {
    static std::once_flag started;
    std::call_once(started, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

} // namespace

struct Mailbox::Curl {
    CURL* handle = nullptr;
    char error[CURL_ERROR_SIZE] = {};
};

Mailbox::Mailbox(const Settings& settings, std::string secret)
    : settings_(settings), secret_(std::move(secret)), curl_(std::make_unique<Curl>()) {
    start_library();
    curl_->handle = curl_easy_init();
    CURL* const c = curl_->handle;
    if (c == nullptr) {
        return;
    }
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, curl_->error);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, connect_timeout_seconds);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, stalled_seconds);
    // The server's certificate and name are always checked, and TLS is never left out.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    if (!settings_.ca_file.empty()) {
        curl_easy_setopt(c, CURLOPT_CAINFO, settings_.ca_file.c_str());
    }
    curl_easy_setopt(c, CURLOPT_USERNAME, settings_.account.c_str());
    if (settings_.login == Login::oauth2) {
        curl_easy_setopt(c, CURLOPT_XOAUTH2_BEARER, secret_.c_str());
    } else {
        curl_easy_setopt(c, CURLOPT_PASSWORD, secret_.c_str());
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_piece);
}

Mailbox::~Mailbox() {
    if (curl_->handle != nullptr) {
        curl_easy_cleanup(curl_->handle);
    }
    std::fill(secret_.begin(), secret_.end(), '\0');
}

MailboxFailure Mailbox::perform(std::string_view url_path, std::string_view command,
                                const std::function<bool(std::string_view)>& write) {
    CURL* const c = curl_->handle;
    if (c == nullptr) {
        return {Trouble::failed, "libcurl could not be started"};
    }
    const std::string scheme = settings_.security == Security::imaps ? "imaps://" : "imap://";
    const std::string url = scheme + settings_.server + ":" +
                            std::to_string(settings_.port_in_use()) + "/" + std::string(url_path);
    const std::string request(command);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.empty() ? nullptr : request.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &write);
    curl_->error[0] = '\0';
    const CURLcode code = curl_easy_perform(c);
    if (code == CURLE_OK) {
        return {};
    }
    std::string why = curl_->error[0] != '\0' ? curl_->error : curl_easy_strerror(code);
    Trouble trouble = trouble_of(code);
    if (code == CURLE_LOGIN_DENIED && why.starts_with("Select failed")) {
        trouble = Trouble::failed; // the folder is not there: the login itself was fine
        why = "the mailbox folder " + settings_.mailbox + " cannot be selected";
    }
    return {trouble, why};
}

MailboxFailure Mailbox::command(std::string_view text, std::string* untagged) {
    std::string lines;
    const MailboxFailure failure =
        perform(url_escaped(settings_.mailbox), text, [&](std::string_view piece) {
            lines.append(piece);
            return true;
        });
    if (untagged != nullptr) {
        *untagged = std::move(lines);
    }
    if (failure.trouble == Trouble::failed) {
        return {Trouble::failed,
                std::string(text.substr(0, text.find(' ', 4))) + ": " + failure.why};
    }
    return failure;
}

MailboxFailure Mailbox::uid_validity(std::string& value) {
    // STATUS needs no selected folder: the URL names none.
    std::string untagged;
    const std::string text = "STATUS " + quoted_mailbox(settings_.mailbox) + " (UIDVALIDITY)";
    MailboxFailure failure = perform("", text, [&](std::string_view piece) {
        untagged.append(piece);
        return true;
    });
    if (failure) {
        return failure;
    }
    const std::size_t at = untagged.find("UIDVALIDITY ");
    const std::size_t start = at == std::string::npos ? at : at + 12;
    const std::size_t end = untagged.find_first_not_of("0123456789", start);
    value = start == std::string::npos ? std::string() : untagged.substr(start, end - start);
    if (value.empty()) {
        return {Trouble::failed, "the server names no UIDVALIDITY of " + settings_.mailbox};
    }
    return {};
}

MailboxFailure Mailbox::uids(std::vector<std::uint32_t>& found) {
    std::string untagged;
    MailboxFailure failure = command("UID SEARCH ALL", &untagged);
    found = searched_uids(untagged);
    return failure;
}

MailboxFailure Mailbox::is_read(std::uint32_t uid, bool& read) {
    std::string untagged;
    MailboxFailure failure = command("UID FETCH " + std::to_string(uid) + " FLAGS", &untagged);
    read = untagged.find("\\Seen") != std::string::npos;
    return failure;
}

MailboxFailure Mailbox::fetch(std::uint32_t uid,
                              const std::function<bool(std::string_view)>& write) {
    return perform(url_escaped(settings_.mailbox) + "/;UID=" + std::to_string(uid), "", write);
}

MailboxFailure Mailbox::restore_unread(std::uint32_t uid) {
    return command("UID STORE " + std::to_string(uid) + " -FLAGS.SILENT (\\Seen)");
}

MailboxFailure Mailbox::after_taken(std::uint32_t uid) {
    const std::string id = std::to_string(uid);
    switch (settings_.after) {
    case AfterTaken::keep:
        return {};
    case AfterTaken::mark_read:
        return command("UID STORE " + id + " +FLAGS.SILENT (\\Seen)");
    case AfterTaken::flag:
        return command("UID STORE " + id + " +FLAGS.SILENT (\\Flagged)");
    case AfterTaken::move: {
        const std::string target = quoted_mailbox(settings_.move_to);
        if (!command("UID MOVE " + id + " " + target)) {
            return {};
        }
        // A server without MOVE: a copy, then the mail itself deleted.
        if (MailboxFailure failure = command("UID COPY " + id + " " + target)) {
            return failure;
        }
        [[fallthrough]];
    }
    case AfterTaken::remove: {
        if (MailboxFailure failure = command("UID STORE " + id + " +FLAGS.SILENT (\\Deleted)")) {
            return failure;
        }
        return command("UID EXPUNGE " + id);
    }
    }
    return {};
}

std::string quoted_mailbox(std::string_view name) {
    std::string quoted = "\"";
    for (const char c : name) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted + "\"";
}

std::vector<std::uint32_t> searched_uids(std::string_view untagged) {
    std::vector<std::uint32_t> uids;
    for (std::size_t at = untagged.find("* SEARCH"); at != std::string_view::npos;
         at = untagged.find("* SEARCH", at + 1)) {
        const std::size_t end = std::min(untagged.find('\n', at), untagged.size());
        std::string_view numbers = untagged.substr(at + 8, end - at - 8);
        while (!numbers.empty()) {
            const std::size_t start = numbers.find_first_of("0123456789");
            if (start == std::string_view::npos) {
                break;
            }
            numbers.remove_prefix(start);
            std::uint32_t uid = 0;
            const auto [next, error] =
                std::from_chars(numbers.data(), numbers.data() + numbers.size(), uid);
            if (error == std::errc() && uid > 0) {
                uids.push_back(uid);
            }
            numbers.remove_prefix(static_cast<std::size_t>(next - numbers.data()));
            if (error != std::errc()) {
                break;
            }
        }
    }
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    return uids;
}

} // namespace formrow::fetch
