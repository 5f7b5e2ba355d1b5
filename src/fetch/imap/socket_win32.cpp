/*
 * Waits on and shuts down a connected Winsock socket.
 */
#include "fetch/imap/socket.hpp"

#include <winsock2.h>

namespace formrow::fetch {

bool wait_for_socket(SocketHandle socket, bool for_writing, int milliseconds) {
    WSAPOLLFD wanted{static_cast<SOCKET>(socket),
                     static_cast<SHORT>(for_writing ? POLLWRNORM : POLLRDNORM), 0};
    // A timeout (0) and SOCKET_ERROR (-1) both come out as false, so the caller cannot tell them
    // apart.
    return ::WSAPoll(&wanted, 1, milliseconds) > 0;
}

void shut_socket(SocketHandle socket) {
    ::shutdown(static_cast<SOCKET>(socket), SD_BOTH);
}

} // namespace formrow::fetch
