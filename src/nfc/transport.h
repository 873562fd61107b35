#pragma once
// The NFC reader as the tap loop sees it: a list of readers, the UID of the
// card on one of them, and an escape channel to the reader itself for its LED
// and buzzer. The PC/SC implementation is made by NewTransport; tests and
// other platforms can stand in another one through the factory.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace orvo::nfc {

class EscapeSession {
 public:
  virtual ~EscapeSession() = default;
  // Ends the session; a second call does nothing.
  virtual void Close() = 0;
  // Sends one escape command (never empty) to the reader.
  virtual Result<> Send(std::span<const uint8_t> command) = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Releases the smart-card context; always succeeds.
  virtual void Close() = 0;
  // A direct connection to the reader, held until the session's Close. While it
  // is open, no other call on this transport runs.
  virtual Result<std::unique_ptr<EscapeSession>> OpenEscape(const std::string& reader) = 0;
  // The UID of the card on reader, or nullopt when no card was read. An error
  // means that the reader or the smart-card service is gone.
  virtual Result<std::optional<std::string>> ReadUID(const std::string& reader) = 0;
  // The reader names in the order the smart-card service lists them.
  virtual Result<std::vector<std::string>> Readers() = 0;
};

using TransportFactory = std::function<Result<std::unique_ptr<Transport>>()>;

// The PC/SC transport on a new context of system scope.
Result<std::unique_ptr<Transport>> NewTransport();

// GET DATA for the card's UID.
inline constexpr uint8_t kUIDCommand[] = {0xFF, 0xCA, 0x00, 0x00, 0x00};
// Up to 256 data bytes and the two status bytes.
inline constexpr size_t kUIDAnswerBytes = 258;
// The reader's answer to an escape command; its content is not used.
inline constexpr size_t kEscapeAnswerBytes = 64;

// The UID of a GET DATA answer (at least 3 bytes, ending in 90 00) as upper-case
// hex without separators; nullopt for any other answer.
std::optional<std::string> ParseUIDResponse(std::span<const uint8_t> answer);

// A PC/SC result code as "NAME (0x%08X)" for the known codes, else "0x%08X".
std::string scardErrText(uint32_t code);

// Whether code says that the reader or the smart-card service is gone, not
// merely that no card is there.
bool readerLevelCode(uint32_t code);

// The pieces of a NUL-separated list (a PC/SC multi-string), empty ones skipped.
std::vector<std::string> splitMultiString(std::string_view buffer);

// "fn: text" of a failed PC/SC call, as an error value.
Error scardError(std::string_view fn, uint32_t code);

}  // namespace orvo::nfc
