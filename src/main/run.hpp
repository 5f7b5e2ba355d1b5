// One complete run: read "mail.txt", append its row to "tabelle.csv", write "prot.txt".
#pragma once

#include "platform/file_system.hpp"

#include <string_view>

namespace formrow {

// Exit statuses of a run.
inline constexpr int exit_done = 0;   // the row is stored, or there was no mail to process
inline constexpr int exit_failed = 1; // the mail could not be read or the row not stored

// The most bytes of "mail.txt" that a run reads, in one request.
inline constexpr int mail_read_limit = 50000;

// The mail text within the bytes read from "mail.txt": everything before the first zero
// byte, of at most mail_read_limit bytes.
std::string_view mail_text_of(std::string_view bytes_read);

// Performs the run in the working directory through fs and yields the exit status.
int process_saved_mail(platform::FileSystem& fs);

} // namespace formrow
