// How every step of a delivery fails: with a reason, which becomes the one line on standard
// error that the mail system logs beside the answer 75.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

namespace formrow::deliver {

struct Failure {
    std::string why; // empty: the step succeeded
    explicit operator bool() const { return !why.empty(); }
};

// The reason, with the system's own words for error when there is one.
inline Failure because(std::string_view what, int error = 0) {
    Failure failure{std::string(what)};
    if (error != 0) {
        failure.why.append(": ").append(std::strerror(error));
    }
    return failure;
}

} // namespace formrow::deliver
