#pragma once
// The one JSON writer of the agent: object members of maps in ascending key
// order (nlohmann::json keeps std::map order), records with a fixed member
// order as ordered_json, and <, >, & inside texts written as \u003c, \u003e,
// \u0026. Invalid UTF-8 in texts is replaced by U+FFFD instead of failing.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace orvo {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// indent < 0 gives the compact form; otherwise that many blanks per level.
std::string DumpJSON(const json& value, int indent = -1);
std::string DumpJSON(const ordered_json& value, int indent = -1);

// Escapes <, > and & in already serialized JSON text. These characters can
// only occur inside strings, so a plain replacement is exact.
std::string EscapeHTMLInJSON(std::string_view serialized);

}  // namespace orvo
