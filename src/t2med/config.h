#pragma once
// The T2med station configuration: one JSON object in t2med.config.json at
// config::T2medConfigPath(). The Authorization value and the API key are kept
// only sealed by platform::Protect on disk; the password is never stored.

#include <filesystem>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/json.h"
#include "net/http.h"
#include "t2med/values.h"

namespace orvo::t2med {

// Keys and values as the APS and the setup steps delivered them; unknown keys
// are carried along by every load and save.
using Config = json;

// The keys whose values are sealed at rest, in the order they are handled.
inline constexpr const char* kSensitiveKeys[] = {"auth", "apiKey"};

// Reads the file afresh, with sealed values opened. Absent when there is no
// readable file or its JSON is not an object (logged); JSON null gives an
// empty configuration. A value that cannot be opened stays sealed.
std::optional<Config> loadConfig();

// Seals the secrets of a copy, writes it atomically with mode 0600 and then
// restricts the file to the agent's user. A sealing failure writes nothing.
Result<> saveConfig(const Config& cfg);

// Resets the certificate pins, then removes the file. True when a file was
// removed.
bool DeleteConfig();

// True once the terminal is fully set up: host, auth, apiKey and
// waitingRoomId are all truthy.
bool SetupExists();
inline bool CheckSetup() {
  return SetupExists();
}

// The configured APS address as lower-case "host:port", or empty.
std::string ConfiguredApsHostPort();

// "https://<host>:<port>/aps/rest" of a configuration.
std::string baseURL(const Config& cfg);

// Content-Type, Authorization and X-API-Key of a configuration; the last two
// are sent even when empty.
http::Headers apsHeaders(const Config& cfg);

// Applies the seal to a copy (used by saveConfig; exposed for tests).
Result<Config> protectConfig(const Config& cfg);

}  // namespace orvo::t2med
