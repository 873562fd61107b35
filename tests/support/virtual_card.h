#pragma once
// A contactless card for the virtual reader of pcscd (vsmartcard's vpcd):
// it connects to the reader's TCP port and answers GET DATA (FF CA 00 00 00)
// with its UID and 90 00. Every message is preceded by its length in two
// bytes, big-endian; a one-byte message is a control (0 off, 1 on, 2 reset,
// 4 send the ATR), a longer one an APDU. Closing the connection takes the
// card off the reader.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace orvo::testing {

class VirtualCard {
 public:
  // The first reader of vpcd listens on 35963, the second on 35964.
  static constexpr int kFirstReaderPort = 35963;
  static constexpr int kSecondReaderPort = 35964;

  explicit VirtualCard(std::vector<uint8_t> uid, int port = kFirstReaderPort);
  ~VirtualCard() { Remove(); }
  VirtualCard(const VirtualCard&) = delete;
  VirtualCard& operator=(const VirtualCard&) = delete;

  // Puts the card on the reader; false when the reader cannot be reached
  // within the timeout.
  bool Insert(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Takes it off again.
  void Remove();
  bool inserted() const { return fd_ >= 0; }
  // GET DATA commands answered so far.
  int uidReads() const { return uidReads_; }

 private:
  void serve(int fd);

  std::vector<uint8_t> uid_;
  int port_;
  int fd_ = -1;
  std::thread thread_;
  std::atomic<int> uidReads_{0};
};

}  // namespace orvo::testing
