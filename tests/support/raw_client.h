#pragma once
// A bare TCP client on loopback for sending bytes the HTTP client would never send.

#include <chrono>
#include <string>
#include <string_view>

namespace orvo::testing {

class RawConnection {
 public:
  explicit RawConnection(int port, const char* ipv4 = "127.0.0.1");
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool ok() const { return fd_ >= 0; }
  bool Send(std::string_view bytes);
  // Reads until the peer closes or the timeout passes.
  std::string ReadAll(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Reads until the text contains needle or the timeout passes.
  std::string ReadUntil(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // True when the peer closed the connection within the timeout.
  bool WaitClosed(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
  std::string pending_;
};

// A free TCP port on loopback (bound and released).
int FreePort();

}  // namespace orvo::testing
