// The PC/SC transport over the platform's smart-card API (pcsc_api.h picks
// the calls of pcsc-lite or of winscard.dll).

#include <array>
#include <condition_variable>
#include <mutex>

#include "nfc/transport.h"
#include "pcsc_api.h"

namespace orvo::nfc {

namespace {

// A lock that one call may take and a later call (the session's Close) may
// give back, whichever thread runs it.
class Gate {
 public:
  void Acquire() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !held_; });
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lk(mu_);
      held_ = false;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

class GateHold {
 public:
  explicit GateHold(Gate& gate) : gate_(gate) { gate_.Acquire(); }
  ~GateHold() { gate_.Release(); }
  GateHold(const GateHold&) = delete;
  GateHold& operator=(const GateHold&) = delete;

 private:
  Gate& gate_;
};

uint32_t code32(LONG rc) {
  return static_cast<uint32_t>(rc);
}

class winscardTransport;  // NOLINT(readability-identifier-naming): the transport's established name

class winscardEscape final  // NOLINT(readability-identifier-naming): the escape session's established name
    : public EscapeSession {
 public:
  winscardEscape(Gate& owner, SCARDHANDLE card) : owner_(owner), card_(card) {}
  ~winscardEscape() override { Close(); }

  void Close() override {
    if (done_) return;
    done_ = true;
    SCardDisconnect(card_, SCARD_LEAVE_CARD);
    owner_.Release();
  }

  Result<> Send(std::span<const uint8_t> command) override {
    if (done_) return Fail(ErrorCode::InvalidArgument, "Escape-Sitzung ist bereits geschlossen");
    std::array<uint8_t, kEscapeAnswerBytes> answer{};
    DWORD returned = 0;
    LONG rc = SCardControl(card_, pcsc::kEscapeControlCode, command.data(),
                           static_cast<DWORD>(command.size()), answer.data(),
                           static_cast<DWORD>(answer.size()), &returned);
    if (rc != SCARD_S_SUCCESS) return Fail(scardError("SCardControl", code32(rc)));
    return {};
  }

 private:
  Gate& owner_;
  SCARDHANDLE card_;
  bool done_ = false;
};

class winscardTransport final
    : public Transport {  // NOLINT(readability-identifier-naming): established name
 public:
  explicit winscardTransport(SCARDCONTEXT ctx) : ctx_(ctx) {}
  ~winscardTransport() override { Close(); }

  void Close() override {
    GateHold hold(mu_);
    if (ctx_ != 0) SCardReleaseContext(ctx_);
    ctx_ = 0;
  }

  Result<std::vector<std::string>> Readers() override {
    GateHold hold(mu_);
    std::string raw;
    LONG rc = pcsc::listReaders(ctx_, raw);
    if (rc != SCARD_S_SUCCESS) return Fail(scardError("SCardListReaders", code32(rc)));
    return splitMultiString(raw);
  }

  Result<std::optional<std::string>> ReadUID(const std::string& reader) override {
    auto name = pcsc::readerArgument(reader);
    if (!name) return Fail(name.error());
    GateHold hold(mu_);
    SCARDHANDLE card = 0;
    DWORD active = 0;
    LONG rc = pcsc::connectReader(ctx_, *name, SCARD_SHARE_SHARED,
                                  SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &active);
    if (rc != SCARD_S_SUCCESS) {
      if (readerLevelCode(code32(rc))) return Fail(scardError("SCardConnect", code32(rc)));
      return std::optional<std::string>();  // no card, or one that cannot be read now
    }
    struct Disconnect {
      SCARDHANDLE card;
      ~Disconnect() { SCardDisconnect(card, SCARD_LEAVE_CARD); }
    } disconnect{card};

    SCARD_IO_REQUEST header{};
    header.dwProtocol = active;
    header.cbPciLength = sizeof(SCARD_IO_REQUEST);
    std::array<uint8_t, kUIDAnswerBytes> answer{};
    DWORD length = static_cast<DWORD>(answer.size());
    rc = SCardTransmit(card, &header, kUIDCommand, sizeof kUIDCommand, nullptr, answer.data(),
                       &length);
    if (rc != SCARD_S_SUCCESS) {
      if (readerLevelCode(code32(rc))) return Fail(scardError("SCardTransmit", code32(rc)));
      return std::optional<std::string>();
    }
    length = std::min<DWORD>(length, static_cast<DWORD>(answer.size()));
    return ParseUIDResponse(std::span<const uint8_t>(answer.data(), length));
  }

  Result<std::unique_ptr<EscapeSession>> OpenEscape(const std::string& reader) override {
    auto name = pcsc::readerArgument(reader);
    if (!name) return Fail(name.error());
    mu_.Acquire();
    SCARDHANDLE card = 0;
    DWORD active = 0;
    LONG rc = pcsc::connectReader(ctx_, *name, SCARD_SHARE_DIRECT, 0, &card, &active);
    if (rc != SCARD_S_SUCCESS) {
      mu_.Release();
      return Fail(scardError("SCardConnect(direct)", code32(rc)));
    }
    // The session keeps the lock until its Close.
    return std::unique_ptr<EscapeSession>(std::make_unique<winscardEscape>(mu_, card));
  }

 private:
  // Serialises every use of the context; an escape session holds it.
  Gate mu_;
  SCARDCONTEXT ctx_;
};

}  // namespace

Result<std::unique_ptr<Transport>> NewTransport() {
  SCARDCONTEXT ctx = 0;
  LONG rc = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx);
  if (rc != SCARD_S_SUCCESS) return Fail(scardError("SCardEstablishContext", code32(rc)));
  return std::unique_ptr<Transport>(std::make_unique<winscardTransport>(ctx));
}

}  // namespace orvo::nfc
