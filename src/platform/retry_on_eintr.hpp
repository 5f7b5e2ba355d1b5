// POSIX: a call that a signal interrupted before it did anything (-1 with EINTR) is made
// again; every other result, failures included, is handed back as it is.
#pragma once

#include <cerrno>

namespace formrow::platform {

template <typename Call> auto retry_on_eintr(Call call) {
    decltype(call()) result;
    do {
        result = call();
    } while (result == -1 && errno == EINTR);
    return result;
}

} // namespace formrow::platform
