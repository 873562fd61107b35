#pragma once
// Trust-on-first-use pinning of the APS server certificate. The first TLS
// handshake with an address stores the SHA-256 of its leaf certificate in
// aps-pin.json next to the configuration; every later handshake with that
// address must present the same certificate or is aborted before a request
// byte is sent. One process-wide lock guards the pin file and the table of
// reported mismatches, inside the handshakes of every pinned client.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/terminal_error_report.h"

namespace orvo::t2med {

inline constexpr std::string_view kApsPinMismatch =
    "APS-Zertifikat hat sich geändert, nichts gesendet";
inline constexpr std::string_view kApsNoCertificate = "APS lieferte kein Zertifikat";

struct apsPin {  // NOLINT(readability-identifier-naming): named as the pin file's record
  std::string sha256;    // 64 lower-case hex digits
  std::string pinnedAt;  // ISO time of first contact
};

// Keyed by the dialled address, lower-case "host:port".
struct apsPinState {  // NOLINT(readability-identifier-naming): named as the pin file's record
  std::map<std::string, apsPin> Pins;
};

// aps-pin.json in the folder of the configuration file.
std::filesystem::path apsPinPath();

// A missing or unreadable file gives no pins. A file whose JSON does not
// parse (or has the wrong shape) is logged and gives no state at all, which
// refuses every APS connection until the pins are reset.
std::optional<apsPinState> loadApsPins();

// Writes the pin file atomically with mode 0600.
Result<> saveApsPins(const apsPinState& state);

// SHA-256 of the leaf certificate's DER bytes as 64 lower-case hex digits;
// fails with "APS lieferte kein Zertifikat" when there is none.
Result<std::string> certFingerprint(std::string_view leafDer);

// The check run inside the TLS handshake of every new connection to an APS or
// FHIR address. Pins on first contact, accepts the pinned certificate, and
// refuses anything else with "APS-Zertifikat hat sich geändert, nichts
// gesendet (<address>)".
Result<> verifyApsPin(std::string_view hostPort, std::string_view leafDer);

// Deletes the pin file and forgets the reported mismatches, so the next
// contact with any address is trusted again. Connections kept open from
// before are not used again (see apsPinGeneration), so the next request
// makes that first contact and is pinned.
void ResetApsPins();

// Counts the resets; a pinned client drops its kept connections when it sees
// the count change.
uint64_t apsPinGeneration();

}  // namespace orvo::t2med
