#pragma once
// The real smart-card service for the tests: pcscd with vsmartcard's virtual
// reader driver (two readers whose cards connect over TCP). A running pcscd
// is used as it is; otherwise the test starts its own in the foreground and
// ends it afterwards. Tests that stop and restart the service need their own.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "child_process.h"
#include "nfc/transport.h"
#include "temp_dir.h"

namespace orvo::nfc::testing {

inline constexpr const char* kPcscd = "/usr/sbin/pcscd";
inline constexpr const char* kFirstVirtualReader = "Virtual PCD 00 00";
inline constexpr const char* kSecondVirtualReader = "Virtual PCD 00 01";

class Pcscd {
 public:
  ~Pcscd() { Stop(); }

  // Both virtual readers are listed by a running service.
  static bool Ready() {
    auto t = NewTransport();
    if (!t) return false;
    auto names = (*t)->Readers();
    if (!names) return false;
    int virtualReaders = 0;
    for (const auto& n : *names) virtualReaders += n.starts_with("Virtual PCD") ? 1 : 0;
    return virtualReaders >= 2;
  }

  // Uses a running service or starts one; empty on success, else why not.
  std::string Ensure() {
    if (Ready()) return {};
    return Start();
  }

  // Starts a pcscd of this test; empty on success.
  std::string Start() {
    if (!std::filesystem::exists(kPcscd))
      return "pcscd is not installed; run scripts/install-deps as root (pcscd, vsmartcard-vpcd)";
    if (!std::filesystem::exists("/usr/lib/pcsc/drivers/serial/libifdvpcd.so"))
      return "the virtual reader driver is not installed; run scripts/install-deps as root "
             "(vsmartcard-vpcd)";
    child_ = std::make_unique<orvo::testing::ChildProcess>(
        kPcscd, std::vector<std::string>{"--foreground"}, std::map<std::string, std::string>{},
        out_.path());
    for (int i = 0; i < 500; ++i) {
      if (Ready()) return {};
      if (!child_->Running()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string why =
        "pcscd did not come up with the virtual readers: " + child_->Stdout() + child_->Stderr();
    Stop();
    return why;
  }

  // Ends the pcscd this test started.
  void Stop() {
    if (!child_) return;
    child_->Signal(SIGTERM);
    child_->Wait(std::chrono::seconds(10));
    child_.reset();
  }

  bool owned() const { return child_ != nullptr; }

 private:
  orvo::testing::TempDir out_;
  std::unique_ptr<orvo::testing::ChildProcess> child_;
};

}  // namespace orvo::nfc::testing
