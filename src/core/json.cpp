/*
 * Serializes with nlohmann::json and then escapes HTML-sensitive characters in the finished text,
 * which still parses to the same values.
 */
#include "core/json.h"

namespace orvo {

std::string EscapeHTMLInJSON(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (char c : s) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

std::string DumpJSON(const json& value, int indent) {
  return EscapeHTMLInJSON(value.dump(indent, ' ', false, json::error_handler_t::replace));
}

std::string DumpJSON(const ordered_json& value, int indent) {
  return EscapeHTMLInJSON(value.dump(indent, ' ', false, ordered_json::error_handler_t::replace));
}

}  // namespace orvo
