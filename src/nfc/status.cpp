#include "nfc/status.h"

#include <mutex>

namespace orvo::nfc {

void Status::set(std::string reader, bool present, std::string error) {
  std::unique_lock lk(mu_);
  s_.readerName = std::move(reader);
  s_.readerPresent = present;
  s_.lastError = std::move(error);
}

void Status::markTap() {
  auto now = clock_.Now();
  std::unique_lock lk(mu_);
  s_.lastTap = now;
}

StatusSnapshot Status::snapshot() const {
  std::shared_lock lk(mu_);
  return s_;
}

Status& State() {
  static Status kStatus;
  return kStatus;
}

}  // namespace orvo::nfc
