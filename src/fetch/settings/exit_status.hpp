// What formrow-fetch answers its caller (the scheduler, a person, a script), whichever part of a
// run found it: the settings, the secret and sign-in, the mailbox, the delivery.
#pragma once

namespace formrow::fetch {

// The exit statuses of formrow-fetch.
inline constexpr int fetch_done = 0;      // every mail handed over (or none new)
inline constexpr int fetch_later = 75;    // mails left for a later run, or the server away
inline constexpr int fetch_refused = 77;  // the login refused, or the certificate does not check
inline constexpr int fetch_settings = 78; // the settings are wrong
inline constexpr int fetch_usage = 64;    // not exactly one folder given
inline constexpr int fetch_no_input = 66; // --take: no such mail kept aside
inline constexpr int fetch_data = 65;     // --take: a kept mail larger than a delivery reads

} // namespace formrow::fetch
