// How every step of a delivery fails: with a reason, which becomes the one line on standard
// error that the mail system logs beside the answer 75.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace formrow::deliver {

struct Failure {
    std::string why; // empty: the step succeeded
    // A file that decides what was taken (the record) is not the account's alone: only a person
    // can mend it (its rights), and trying again does not.
    bool others_may_change = false;
    explicit operator bool() const { return !why.empty(); }
};

// The reason, with the system's own words for error when there is one. A file that grows past
// a limit on the size of files (EFBIG: a mail system sets one for its deliveries) says which.
inline Failure because(std::string_view what, int error = 0) {
    Failure failure{std::string(what)};
    if (error != 0) {
        failure.why.append(": ").append(std::strerror(error));
    }
    if (error == EFBIG) {
        failure.why.append(" (the file-size limit that the mail system sets for deliveries is "
                           "too small: Postfix's mailbox_size_limit, Exim's file_size_limit)");
    }
    return failure;
}

} // namespace formrow::deliver
