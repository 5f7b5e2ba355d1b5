// One complete run: read "mail.txt", append its row to "tabelle.csv", write "prot.txt".
#pragma once

#include "platform/file_system.hpp"

#include <string>

namespace formrow {

// Exit statuses of a run.
inline constexpr int exit_done = 0;   // the row is stored, or there was no mail to process
inline constexpr int exit_failed = 1; // the mail could not be read or the row not stored

struct RunOutcome {
    int status;           // the exit status
    std::string protocol; // the protocol lines, as written to "prot.txt" (or not, if it failed)
};

// Performs the run in the working directory through fs.
RunOutcome run_once(platform::FileSystem& fs);

// The same, yielding the exit status alone.
inline int process_saved_mail(platform::FileSystem& fs) {
    return run_once(fs).status;
}

} // namespace formrow
