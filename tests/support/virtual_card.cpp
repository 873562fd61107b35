/*
 * Plays a smart card over a TCP connection to the virtual reader. Insert connects and starts a
 * thread in serve, which reads length-prefixed messages and answers them until the connection
 * ends. Remove shuts the socket down to end that thread, and the destructor calls it too.
 */
#include "virtual_card.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace orvo::testing {

namespace {

// An ATR that announces T=1: 3B 80 80 01 with its check byte.
const std::vector<uint8_t> kATR = {0x3B, 0x80, 0x80, 0x01, 0x01};
const std::vector<uint8_t> kGetUID = {0xFF, 0xCA, 0x00, 0x00, 0x00};

bool readFull(int fd, uint8_t* buf, size_t n) {
  while (n > 0) {
    // recv may deliver only part of a message, so the loop goes on until n bytes are there.
    ssize_t got = ::recv(fd, buf, n, 0);
    if (got <= 0) return false;
    buf += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool sendMessage(int fd, const std::vector<uint8_t>& msg) {
  // A 7-byte UID with its two status bytes makes 9 bytes and goes out behind 00 09. The prefix
  // holds at most 65535.
  std::vector<uint8_t> out = {static_cast<uint8_t>(msg.size() >> 8),
                              static_cast<uint8_t>(msg.size() & 0xff)};
  out.insert(out.end(), msg.begin(), msg.end());
  return ::send(fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
}

}  // namespace

VirtualCard::VirtualCard(std::vector<uint8_t> uid, int port) : uid_(std::move(uid)), port_(port) {}

bool VirtualCard::Insert(std::chrono::milliseconds timeout) {
  if (fd_ >= 0) return true;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Each attempt gets a new socket, and one attempt is made even with a zero timeout.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      fd_ = fd;
      thread_ = std::thread([this, fd] { serve(fd); });
      return true;
    }
    ::close(fd);
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void VirtualCard::Remove() {
  if (fd_ < 0) return;
  ::shutdown(fd_, SHUT_RDWR);
  // shutdown wakes a blocked recv, and the join comes before close so that serve never uses a
  // descriptor number that has been given to something else.
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  fd_ = -1;
}

void VirtualCard::serve(int fd) {
  for (;;) {
    uint8_t len[2];
    if (!readFull(fd, len, 2)) return;
    size_t n = (static_cast<size_t>(len[0]) << 8) | len[1];
    std::vector<uint8_t> msg(n);
    if (n > 0 && !readFull(fd, msg.data(), n)) return;
    if (n == 1) {
      // Power off, on and reset need no answer; the ATR does.
      if (msg[0] == 4 && !sendMessage(fd, kATR)) return;
      continue;
    }
    std::vector<uint8_t> answer;
    // The whole command must match; any other message, even an empty one, gets 6D 00.
    if (msg == kGetUID) {
      ++uidReads_;
      answer = uid_;
      answer.insert(answer.end(), {0x90, 0x00});
    } else {
      answer = {0x6D, 0x00};  // instruction not supported
    }
    if (!sendMessage(fd, answer)) return;
  }
}

}  // namespace orvo::testing
