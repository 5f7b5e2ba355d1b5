// The signal state of a delivery, and what a signal that ends it must still clean up.
#pragma once

#include "deliver/folder.hpp"

#include <initializer_list>

namespace formrow::deliver {

// Puts the process in a known state whatever the mail system left in place: SIGCHLD at its
// default (so that a started program's exit status can be waited for), SIGPIPE ignored (a
// standard error that nobody reads gives a failed write, not a dead delivery), SIGXFSZ ignored
// (a file-size limit gives a failed write), no blocked signal, descriptors 0 to 2 open so that
// no file of ours takes their place, and SIGTERM, SIGINT and SIGHUP ending the delivery with
// 75 after removing its named temporary file. True if standard input was open.
bool start_from_known_state();

// What a started program gets: default dispositions for what this one changed.
void restore_signals_for_child();

#ifndef _WIN32
// In a child between fork and exec: every descriptor from 3 on is closed at the exec but those
// kept (the channel a program is handed), so that no socket, listener or file of this process
// goes over to the program, whoever opened it without O_CLOEXEC (a library). False when it
// cannot be made sure.
bool close_at_exec_all_but(std::initializer_list<int> kept);
#endif

// The folder in which a named temporary file may be left (one without a handle: none).
void set_cleanup_folder(const Folder& folder);

// The named temporary file in that folder that an ending signal removes; nullptr or "" for
// none. Changed with signals blocked, so that the handler never sees half a name.
void set_cleanup_name(const char* name);

// From the moment the row's pending line is written, an ending signal does not end the
// delivery: it goes on until formrow has ended and the record says what became of the row,
// and answers the truth, since ending in between would leave a row that the mail system does
// not know is stored.
void defer_ending(bool deferred);

// Whether an ending signal came while the ending was deferred: a program that delivers several
// mails stops after the one it was delivering.
bool ending_requested();

} // namespace formrow::deliver
