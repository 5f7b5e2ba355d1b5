/*
 * Waits on and shuts down a connected socket by way of poll and shutdown.
 */
#include "fetch/imap/socket.hpp"

#include "platform/retry_on_eintr.hpp"

#include <poll.h>
#include <sys/socket.h>

namespace formrow::fetch {

bool wait_for_socket(SocketHandle socket, bool for_writing, int milliseconds) {
    pollfd wanted{static_cast<int>(socket), static_cast<short>(for_writing ? POLLOUT : POLLIN), 0};
    // A timeout (0) and an error (-1) both give false; a hang-up or socket error counts as ready.
    return platform::retry_on_eintr([&] { return ::poll(&wanted, 1, milliseconds); }) > 0;
}

void shut_socket(SocketHandle socket) {
    ::shutdown(static_cast<int>(socket), SHUT_RDWR);
}

} // namespace formrow::fetch
