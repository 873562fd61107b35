#pragma once
// Conversions of the loosely typed JSON values that the APS and the kiosk UI
// send (absent, null, boolean, number or text), and APS version numbers.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace orvo::t2med {

inline constexpr std::int64_t kDefaultApsPort = 16567;

// False for absent (nullptr) or null, false, the number 0 and empty text;
// true for everything else, objects and arrays included.
bool truthy(const json* v);
bool truthy(const json& v);

// Empty for absent or null; "true"/"false"; whole numbers as integers, other
// numbers in the shortest plain decimal form; text unchanged; anything else
// as compact JSON.
std::string asString(const json* v);
std::string asString(const json& v);

// Integers unchanged, other numbers cut to their integer part, text trimmed
// and read as a decimal integer (0 when that fails), anything else 0.
std::int64_t toInt(const json* v);
std::int64_t toInt(const json& v);

// The member key of an object, or nullptr.
const json* member(const json& obj, std::string_view key);
// A copy of the member key, or null.
json memberOrNull(const json& obj, std::string_view key);

// The configured port: 16567 when "port" is absent or not truthy.
std::int64_t portOf(const json& cfg);

struct Version {
  std::int64_t major = 0;
  std::int64_t minor = 0;
  std::int64_t patch = 0;
};

// "25.4" and "25.4.0" are the same version; every dot-separated part must be
// a decimal integer, else "Invalid version: <text>".
Result<Version> parseVersion(std::string_view text);

// 1, 0 or -1 by major, minor, patch; -1 when either text is invalid.
int compareVersions(std::string_view a, std::string_view b);

}  // namespace orvo::t2med
