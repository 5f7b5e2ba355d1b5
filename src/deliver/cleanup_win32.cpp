// Windows has no signals that end a program it could catch: a program is ended outright
// (TerminateProcess), and the system deletes the delivery's temporary files, which are marked
// for deletion from their start. Nothing here to set up or to clean up.
#include "deliver/cleanup.hpp"

namespace formrow::deliver {

bool start_from_known_state() {
    return true;
}

void restore_signals_for_child() {}

void set_cleanup_folder(const Folder&) {}

void set_cleanup_name(const char*) {}

void defer_ending(bool) {}

bool ending_requested() {
    return false;
}

} // namespace formrow::deliver
