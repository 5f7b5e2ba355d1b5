// The connection's socket, as each system waits on it: libcurl hands it over once it has
// connected (TLS and all), and reads and writes it without blocking.
#pragma once

#include <cstdint>

namespace formrow::fetch {

// A socket as the system names it (an int on POSIX, a SOCKET on Windows).
using SocketHandle = std::uintptr_t;

// Waits at most milliseconds until the socket can be read (or written); false when it cannot
// by then. A socket closed by the server counts as readable.
bool wait_for_socket(SocketHandle socket, bool for_writing, int milliseconds);

// Ends both directions at once, so that nothing more is waited for on it (a server that
// trickles is not asked to log out).
void shut_socket(SocketHandle socket);

} // namespace formrow::fetch
