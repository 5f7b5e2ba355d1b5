// One run of formrow-fetch: every mail of the mailbox folder that it has not handed over yet,
// in the order of arrival, handed to the same delivery as formrow-deliver's (decoded, kept
// aside when no registration, recorded, its row by formrow, each mail once). A mail whose
// delivery answers "later" stays on the server for a later run; what becomes of a mail taken
// is the settings' (after), noted as still to do until the server has done it. Every line of
// what the run did goes to its protocol as it happens.
#pragma once

#include "deliver/folder.hpp"
#include "fetch/imap/mailbox.hpp"
#include "fetch/settings/exit_status.hpp"
#include "fetch/settings/settings.hpp"

#include <algorithm>
#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace formrow::fetch {

inline constexpr std::string_view fetch_protocol_file = "formrow-fetch.txt";

struct FetchRun {
    int status = fetch_done;
    std::vector<std::string> lines; // the protocol's lines, without line ends
    bool anything = false;          // a mail was fetched, or something failed
    // Each line as it is said, for a protocol that is written as the run goes.
    std::function<void(const std::string&)> on_line;
    // How far a long run is, now and then (see fetch_into).
    std::function<void(const std::string&)> on_progress;

    void say(std::string line) {
        if (on_line) {
            on_line(line);
        }
        lines.push_back(std::move(line));
    }
    // Ends the run with the status and the line that says why.
    // The run's status is the gravest of what went wrong: wrong settings (or a record that is
    // not the account's alone) over a refused login over mails left for later.
    void fail(int with, std::string line) {
        status = std::max(status, with);
        anything = true;
        say(std::move(line));
    }
};

// The run into the folder, with the mailbox logged in by secret.
void fetch_mails(const deliver::Folder& folder, const Settings& settings, std::string secret,
                 const std::string& formrow, FetchRun& run);

// The whole of a run of formrow-fetch in the folder of that path: one run at a time in a folder,
// the settings read and checked, the secret had, the mails fetched, the protocol written anew
// (formrow-fetch.txt) as the run goes. The run's status and lines (also those that no protocol
// could hold). progress, when given, hears how far a run with more than 100 mails to take is:
// every 100 mails or every 10 seconds, whichever comes later.
FetchRun fetch_into(const std::string& folder_path, const std::string& formrow,
                    std::function<void(const std::string&)> progress = {});

// formrow-fetch --take FOLDER nicht-eingetragen/NAME: a mail kept aside that the office judges
// a registration becomes its row, once (deliver::take_kept_mail); its one line says what
// became of it. Status 0 stored or taken before, 75 not now (the table held), 66 no such kept
// mail, 64 a name of no kept mail.
FetchRun take_into(const std::string& folder_path, std::string_view name,
                   const std::string& formrow);

} // namespace formrow::fetch
