#pragma once
// Reading the JSON state files of this module.

#include <expected>
#include <string>
#include <string_view>

#include "core/json.h"

namespace orvo::t2med {

// Parses a whole JSON text. The error names only the position, never the
// text around it, so a damaged file holding secrets cannot leak them into a
// log line.
std::expected<json, std::string> parseJSONText(std::string_view text);

}  // namespace orvo::t2med
