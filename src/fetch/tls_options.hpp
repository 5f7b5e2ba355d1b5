// What every connection of formrow-fetch sets on libcurl: TLS that checks the certificate and
// the host name (against the system's store, or, in its place, the authorities of ca_file as
// the settings' check read them: no name is opened twice), and a socket that no program it
// starts inherits.
#pragma once

#include "fetch/socket.hpp"

#include <curl/curl.h>

#include <string>

namespace formrow::fetch {

inline int keep_socket_to_this_program(void* /*data*/, curl_socket_t socket,
                                       curlsocktype /*purpose*/) {
    keep_from_started_programs(static_cast<SocketHandle>(socket));
    return CURL_SOCKOPT_OK;
}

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
    curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, keep_socket_to_this_program);
}

} // namespace formrow::fetch
