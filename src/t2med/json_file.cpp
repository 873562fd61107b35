/*
 * Parses JSON text and turns the parser's exceptions into error strings.
 */
#include "t2med/json_file.h"

namespace orvo::t2med {

std::expected<json, std::string> parseJSONText(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const json::parse_error& e) {
    // The exception's what() can quote input, so only the offset is used.
    return std::unexpected("invalid JSON at byte " + std::to_string(e.byte));
  } catch (const json::exception&) {
    return std::unexpected(std::string("invalid JSON"));
  }
}

}  // namespace orvo::t2med
