/*
 * Posts one form over HTTPS with libcurl and returns the status and body, or why no answer came. A
 * callback gathers the body under a size limit, and the caller judges what the answer means.
 */
#include "fetch/login/https.hpp"

#include "fetch/imap/tls_options.hpp"

#include "fetch/login/secrets.hpp"

#include <curl/curl.h>

#include <mutex>

namespace formrow::fetch {
namespace {

constexpr long seconds_for_an_answer = 60;
constexpr std::size_t answer_limit = 1 << 20;

// Returning fewer bytes than were handed over makes libcurl end the transfer with an error, so an
// oversized body becomes a failure, not a cut-off answer.
extern "C" std::size_t keep_piece(char* bytes, std::size_t size, std::size_t count, void* into) {
    auto& body = *static_cast<std::string*>(into);
    if (body.size() + size * count > answer_limit) {
        return 0; // no token answer is this long
    }
    body.append(bytes, size * count);
    return size * count;
}

} // namespace

// The body may hold an access token.
HttpsAnswer::~HttpsAnswer() {
    wipe(body);
}

HttpsAnswer post_form(const std::string& address, const std::string& form,
                      const std::string& ca_certificates) {
    // The global setup must be done once, before the first handle, even when threads call
    // together.
    static std::once_flag started;
    std::call_once(started, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    HttpsAnswer answer;
    CURL* const c = curl_easy_init();
    if (c == nullptr) {
        answer.failure = "libcurl could not be started";
        return answer;
    }
    char error[CURL_ERROR_SIZE] = {};
    curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
    curl_easy_setopt(c, CURLOPT_URL, address.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, seconds_for_an_answer);
    set_checked_tls(c, ca_certificates);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    // libcurl keeps this pointer without copying, so form must stay unchanged until the transfer
    // ends.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, form.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(form.size()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, keep_piece);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer.body);
    const CURLcode code = curl_easy_perform(c);
    // A 400 or 500 is also CURLE_OK: failure stays empty and the caller reads status and body.
    if (code == CURLE_OK) {
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
    } else {
        answer.failure = error[0] != '\0' ? error : curl_easy_strerror(code);
        // Trouble with TLS or certificates is told apart from an unreachable server, which a later
        // run may reach.
        answer.refused = code == CURLE_PEER_FAILED_VERIFICATION ||
                         code == CURLE_SSL_CONNECT_ERROR || code == CURLE_SSL_CACERT_BADFILE ||
                         code == CURLE_SSL_ISSUER_ERROR;
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    return answer;
}

} // namespace formrow::fetch
