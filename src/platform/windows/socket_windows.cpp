/*
 * Stops a connection, checks whether its peer is gone, drains what it still sends, and resolves
 * host names to numeric addresses. The calls share no state, and none of them closes the socket it
 * is given.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/socket.h"

namespace orvo::platform {

namespace {
SOCKET socketOf(SocketHandle socket) { return static_cast<SOCKET>(socket); }
}  // namespace

void ShutdownSocket(SocketHandle socket) { ::shutdown(socketOf(socket), SD_BOTH); }

bool PeerHasLeft(SocketHandle socket) {
  // Windows reports no half-close: a readable socket that reads no byte (a
  // peek) has reached the end of its peer's sending.
  WSAPOLLFD p{socketOf(socket), POLLRDNORM, 0};
  // A zero timeout never blocks; no event and a failed poll both count as a peer still present.
  if (::WSAPoll(&p, 1, 0) <= 0) return false;
  if ((p.revents & (POLLHUP | POLLERR)) != 0) return true;
  char byte = 0;
  return (p.revents & POLLRDNORM) != 0 && ::recv(socketOf(socket), &byte, 1, MSG_PEEK) <= 0;
}

void DrainSocket(SocketHandle socket, std::chrono::milliseconds wait, std::size_t limit) {
  using Steady = std::chrono::steady_clock;
  auto until = Steady::now() + wait;
  char scratch[16384];
  std::size_t drained = 0;
  WSAPOLLFD p{socketOf(socket), POLLRDNORM, 0};
  // Tested only between reads, so the last one may pass the limit: with 20000, two full reads take
  // 32768 bytes.
  while (drained < limit) {
    // Recomputed each round, so wait bounds the whole drain and not each read.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Steady::now()).count();
    if (left <= 0 || ::WSAPoll(&p, 1, static_cast<INT>(left)) <= 0) break;
    int n = ::recv(socketOf(socket), scratch, sizeof scratch, 0);
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
}

Result<std::vector<std::string>> ResolveHostAddresses(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps the resolver from listing an address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0)
    return Fail(ErrorCode::Unavailable, "Could not resolve host: " + host);
  std::vector<std::string> out;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    char text[NI_MAXHOST] = {};
    if (::getnameinfo(ai->ai_addr, static_cast<socklen_t>(ai->ai_addrlen), text, sizeof text, nullptr, 0,
                      NI_NUMERICHOST) != 0)
      continue;
    std::string addr(text);
    bool seen = false;
    for (const auto& a : out) seen = seen || a == addr;
    if (!seen) out.push_back(std::move(addr));
  }
  ::freeaddrinfo(list);
  // Also reached when no entry could be turned into text.
  if (out.empty()) return Fail(ErrorCode::Unavailable, "Could not resolve host: " + host);
  return out;
}

}  // namespace orvo::platform
