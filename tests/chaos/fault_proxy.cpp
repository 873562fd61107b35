/*
 * Accepts TCP connections on a loopback port and copies bytes both ways between each client and
 * the target port, until one side ends or the chosen mode cuts the connection. The constructor
 * starts one accepting thread, which gives each accepted client its own thread running pipe.
 * Atomics carry the stop request, the mode and the reset count between threads, so a mode change
 * also reaches connections that are already open.
 */
#include "fault_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace orvo::chaos {

namespace {

// Closes with SO_LINGER 0, so the peer sees a connection reset.
void Reset(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// A send may take only part of the buffer, so the loop continues where it stopped. MSG_NOSIGNAL
// turns a closed peer into a false result instead of a SIGPIPE.
bool SendAll(int fd, const char* p, ssize_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, static_cast<size_t>(n), MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= w;
  }
  return true;
}

}  // namespace

FaultProxy::FaultProxy(int targetPort) : target_(targetPort) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // sin_port stays 0, so the kernel picks a free port and getsockname reads it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("fault proxy: cannot listen");
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// Joining the acceptor first means no connection can be added while the remaining ones are joined.
FaultProxy::~FaultProxy() {
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listenFd_);
  std::lock_guard lk(mu_);
  for (auto& c : conns_)
    if (c->thread.joinable()) c->thread.join();
}

void FaultProxy::acceptLoop() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lk(mu_);
    // Joins the connections that ended.
    for (auto it = conns_.begin(); it != conns_.end();) {
      if ((*it)->done) {
        (*it)->thread.join();
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
    auto conn = std::make_unique<Conn>();
    // Conn lives on the heap, so self stays valid when the unique_ptr moves into the list.
    Conn* self = conn.get();
    conn->thread = std::thread([this, client, self] { pipe(client, self); });
    conns_.push_back(std::move(conn));
  }
}

void FaultProxy::pipe(int client, Conn* self) {
  int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(target_));
  if (up < 0 || ::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (up >= 0) ::close(up);
    Reset(client);
    self->done = true;
    return;
  }
  char buf[16384];
  bool open = true;
  while (open && !stop_) {
    pollfd p[2] = {{client, POLLIN, 0}, {up, POLLIN, 0}};
    if (::poll(p, 2, 200) <= 0) continue;
    for (int i = 0; i < 2 && open; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int from = i == 0 ? client : up, to = i == 0 ? up : client;
      ResetMode m = mode_.load();
      // Decided before recv, so the waiting bytes are never forwarded. AfterReply looks at the
      // target's side, by which time the request has already gone through.
      if ((i == 0 && m == ResetMode::BeforeRequest) || (i == 1 && m == ResetMode::AfterReply)) {
        ++resets_;
        Reset(client);
        Reset(up);
        self->done = true;
        return;
      }
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0 || !SendAll(to, buf, n)) open = false;
    }
  }
  ::close(client);
  ::close(up);
  self->done = true;
}

}  // namespace orvo::chaos
