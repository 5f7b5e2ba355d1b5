// formrow-fetch signs in to a mailbox of Microsoft 365 or Gmail itself: once, by the person who
// may read the mailbox (formrow-fetch --sign-in FOLDER), which keeps the grant where the system
// keeps secrets (sign_in_system.hpp); then at each run a fresh access token from that grant,
// which is never written anywhere.
#pragma once

#include "fetch/login/secrets.hpp"
#include "fetch/settings/settings.hpp"

#include <string>

namespace formrow::fetch {

// formrow-fetch --sign-in [--device] FOLDER, with the folder's settings: the authorization code
// flow with PKCE, the browser coming back to the loopback (or, with device, Microsoft's device
// code flow); the grant kept, the mailbox tried with it. What happened is told to the person
// (sign_in_system.hpp); the exit status as a run's (fetch_run.hpp).
int sign_in(const std::string& folder_path, bool device);

// The access token of a run, from the grant kept by the sign-in; a grant that the provider
// renews is kept anew. A grant that the provider no longer honours (revoked, expired, a changed
// password) is refused (77) with "sign in again"; a provider that cannot be reached, 75.
Secret access_token_of(const Settings& settings, const std::string& folder_path);

} // namespace formrow::fetch
