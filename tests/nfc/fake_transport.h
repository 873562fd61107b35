#pragma once
// A reader the test controls: its name list, the card on it, whether it is
// gone, and every escape command the tap loop sends (the LED and buzzer
// patterns that the virtual reader cannot show).

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "nfc/transport.h"

namespace orvo::nfc::testing {

struct FakeReader {
  std::mutex mu;
  std::vector<std::string> readers = {"Fake Reader PICC"};
  std::optional<std::string> card;
  std::string readError;    // non-empty: ReadUID fails with it
  std::string escapeError;  // non-empty: OpenEscape fails with it
  bool refuseCommands = false;
  int transportsMade = 0;
  int failFactory = 0;  // the next n factory calls fail
  std::vector<std::vector<uint8_t>> commands;
  int openSessions = 0;

  void Put(std::string uid) {
    std::lock_guard lk(mu);
    card = std::move(uid);
  }
  void Remove() {
    std::lock_guard lk(mu);
    card.reset();
  }
  int OpenSessions() {
    std::lock_guard lk(mu);
    return openSessions;
  }
  std::vector<std::vector<uint8_t>> TakeCommands() {
    std::lock_guard lk(mu);
    return std::exchange(commands, {});
  }
};

class FakeSession final : public EscapeSession {
 public:
  explicit FakeSession(FakeReader& r) : r_(r) {}
  ~FakeSession() override { Close(); }
  void Close() override {
    if (closed_) return;
    closed_ = true;
    std::lock_guard lk(r_.mu);
    --r_.openSessions;
  }
  Result<> Send(std::span<const uint8_t> command) override {
    std::lock_guard lk(r_.mu);
    r_.commands.emplace_back(command.begin(), command.end());
    if (r_.refuseCommands) return Fail(ErrorCode::Unknown, "SCardControl: 0x80100001");
    return {};
  }

 private:
  FakeReader& r_;
  bool closed_ = false;
};

class FakeTransport final : public Transport {
 public:
  explicit FakeTransport(FakeReader& r) : r_(r) {}
  void Close() override {}
  Result<std::unique_ptr<EscapeSession>> OpenEscape(const std::string&) override {
    std::lock_guard lk(r_.mu);
    if (!r_.escapeError.empty()) return Fail(ErrorCode::Unknown, r_.escapeError);
    ++r_.openSessions;
    return std::unique_ptr<EscapeSession>(std::make_unique<FakeSession>(r_));
  }
  Result<std::optional<std::string>> ReadUID(const std::string&) override {
    std::lock_guard lk(r_.mu);
    if (!r_.readError.empty()) return Fail(ErrorCode::Unavailable, r_.readError);
    return r_.card;
  }
  Result<std::vector<std::string>> Readers() override {
    std::lock_guard lk(r_.mu);
    return r_.readers;
  }

 private:
  FakeReader& r_;
};

inline TransportFactory FakeFactory(FakeReader& r) {
  return [&r]() -> Result<std::unique_ptr<Transport>> {
    std::lock_guard lk(r.mu);
    ++r.transportsMade;
    if (r.failFactory > 0) {
      --r.failFactory;
      return Fail(ErrorCode::Unavailable, "SCardEstablishContext: SCARD_E_NO_SERVICE (0x8010001D)");
    }
    return std::unique_ptr<Transport>(std::make_unique<FakeTransport>(r));
  };
}

}  // namespace orvo::nfc::testing
