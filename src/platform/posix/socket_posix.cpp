/*
 * Socket helpers for ending connections and for resolving host names. PeerHasLeft looks without
 * waiting or consuming data, while DrainSocket reads and discards input until the peer closes, an
 * error occurs, or the time or byte limit is reached.
 */
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include "platform/socket.h"

namespace orvo::platform {

namespace {
int fdOf(SocketHandle socket) { return static_cast<int>(socket); }
}  // namespace

void ShutdownSocket(SocketHandle socket) { ::shutdown(fdOf(socket), SHUT_RDWR); }

bool PeerHasLeft(SocketHandle socket) {
  pollfd p{fdOf(socket), POLLRDHUP, 0};
  // POLLHUP and POLLERR are reported even though they are not requested.
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void DrainSocket(SocketHandle socket, std::chrono::milliseconds wait, std::size_t limit) {
  using Steady = std::chrono::steady_clock;
  auto until = Steady::now() + wait;
  char scratch[16384];
  std::size_t drained = 0;
  pollfd p{fdOf(socket), POLLIN, 0};
  // The limit is checked between reads, so it can be overshot by less than one buffer: with 20000,
  // two full reads drain 32768 bytes.
  while (drained < limit) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Steady::now()).count();
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = ::recv(p.fd, scratch, sizeof scratch, 0);
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
}

Result<std::vector<std::string>> ResolveHostAddresses(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) return Fail(ErrorCode::Unavailable, "Could not resolve host: " + host);
  std::vector<std::string> out;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    char text[NI_MAXHOST] = {};
    if (getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    std::string addr(text);
    bool seen = false;
    // Keeps the resolver's order and drops repeats by their numeric text. An entry that cannot be
    // converted is skipped, and only an empty result is an error.
    for (const auto& a : out) seen = seen || a == addr;
    if (!seen) out.push_back(std::move(addr));
  }
  freeaddrinfo(list);
  if (out.empty()) return Fail(ErrorCode::Unavailable, "Could not resolve host: " + host);
  return out;
}

}  // namespace orvo::platform
