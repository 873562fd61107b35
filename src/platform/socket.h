#pragma once
// What the HTTP server and client need of sockets beyond Boost.Asio: calls on
// a socket's native handle from another thread, and the look-up of a host's
// addresses.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace orvo::platform {

// A socket's native handle (a descriptor on Linux, a SOCKET on Windows).
using SocketHandle = std::uint64_t;

// Ends both directions: a blocking read, write or accept on the socket in
// another thread returns at once.
void ShutdownSocket(SocketHandle socket);

// Whether the peer has left: it sends nothing more, or the socket failed.
bool PeerHasLeft(SocketHandle socket);

// Reads away what arrives, at most limit bytes and for at most wait; ends
// early when the peer stops sending.
void DrainSocket(SocketHandle socket, std::chrono::milliseconds wait, std::size_t limit);

// The numeric addresses of host, each once, in the resolver's order.
// Unavailable "Could not resolve host: <host>" when there are none.
Result<std::vector<std::string>> ResolveHostAddresses(const std::string& host);

}  // namespace orvo::platform
