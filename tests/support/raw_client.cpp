/*
 * Opens one IPv4 TCP connection, writes raw bytes to it and collects what comes back. The read
 * methods turn their timeout into a single deadline and loop over ReadSome, which tells data,
 * close, error and timeout apart by its result. Bytes that WaitClosed receives while waiting go to
 * pending_, and the next ReadAll or ReadUntil returns them first.
 */
#include "raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvo::testing {

RawConnection::RawConnection(int port, const char* ipv4) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ipv4, &a.sin_addr);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would
    // end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

namespace {
// Returns bytes read, 0 on close, -1 on error, -2 on timeout.
ssize_t ReadSome(int fd, std::string& out, std::chrono::steady_clock::time_point deadline) {
  // The cast drops fractions, so less than one millisecond left counts as a timeout.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return -2;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return -2;
  char buf[65536];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n > 0) out.append(buf, static_cast<size_t>(n));
  return n;
}
}  // namespace

std::string RawConnection::ReadAll(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string out = std::move(pending_);
  pending_.clear();
  while (ReadSome(fd_, out, deadline) > 0) {
  }
  return out;
}

std::string RawConnection::ReadUntil(std::string_view needle, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string out = std::move(pending_);
  pending_.clear();
  // The search runs before the first read, so a needle already in pending_ returns at once. Bytes
  // that arrived behind the needle are returned with it.
  while (out.find(needle) == std::string::npos && ReadSome(fd_, out, deadline) > 0) {
  }
  return out;
}

bool RawConnection::WaitClosed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    ssize_t n = ReadSome(fd_, pending_, deadline);
    if (n == 0) return true;
    if (n == -1) return true;  // reset by the peer
    if (n == -2) return false;
  }
}

int FreePort() {
  // The port in the address stays 0, so bind lets the kernel choose one and getsockname reads it
  // back.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace orvo::testing
