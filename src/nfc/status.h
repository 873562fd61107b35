#pragma once
// What the kiosk can learn about the NFC reader: which reader is in use, the
// last failure and the time of the last tap.

#include <optional>
#include <shared_mutex>
#include <string>

#include "core/clock.h"

namespace orvo::nfc {

struct StatusSnapshot {
  std::string readerName;
  bool readerPresent = false;
  std::string lastError;
  std::optional<Clock::time_point> lastTap;
};

class Status {
 public:
  explicit Status(const Clock& clock = SystemClock()) : clock_(clock) {}

  void set(std::string reader, bool present, std::string error);
  void markTap();
  StatusSnapshot snapshot() const;

 private:
  const Clock& clock_;
  mutable std::shared_mutex mu_;
  StatusSnapshot s_;
};

// The status record of the process.
Status& State();

}  // namespace orvo::nfc
