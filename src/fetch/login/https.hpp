// A POST of a form over HTTPS, as OAuth2's token and device code addresses take it: TLS that
// checks the certificate and the name (against the system's store, or the authorities of
// ca_file: tls_options.hpp), no redirect followed, every wait bounded.
#pragma once

#include <string>

namespace formrow::fetch {

struct HttpsAnswer {
    long status = 0;      // the HTTP status; 0 when no answer came
    std::string body;     // what it answered
    std::string failure;  // why no answer came ("" when one did)
    bool refused = false; // the certificate did not check (else the address is away)
    ~HttpsAnswer();
};

HttpsAnswer post_form(const std::string& address, const std::string& form,
                      const std::string& ca_certificates);

} // namespace formrow::fetch
