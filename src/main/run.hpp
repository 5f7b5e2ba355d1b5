// One complete run: read "mail.txt", append its row to "tabelle.csv", write "prot.txt".
#pragma once

#include "../platform/file_system.hpp"

namespace formrow {

// Exit statuses of a run.
inline constexpr int exit_done = 0;   // the row is stored, or there was no mail to process
inline constexpr int exit_failed = 1; // the mail could not be read or the row not stored

// Performs the run in the working directory through fs and yields the exit status.
int meld(fileio::FileSystem& fs);

} // namespace formrow
