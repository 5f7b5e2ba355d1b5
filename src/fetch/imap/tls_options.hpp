// What every connection of formrow-fetch sets on libcurl: TLS that checks the certificate and
// the host name (against the system's store, or, in its place, the authorities of ca_file as
// the settings' check read them: no name is opened twice). Its socket goes over to no program
// that formrow-fetch starts: each is handed its channel alone (close_at_exec_all_but on POSIX,
// create_process_inheriting_only on Windows).
#pragma once

#include <curl/curl.h>

#include <string>

namespace formrow::fetch {

// ca_certificates: the PEM text of the authorities to trust, empty for the system's store.
inline void set_checked_tls(CURL* c, const std::string& ca_certificates) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!ca_certificates.empty()) {
        curl_blob blob{const_cast<char*>(ca_certificates.data()), ca_certificates.size(),
                       CURL_BLOB_COPY};
        curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
        curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    }
}

} // namespace formrow::fetch
