/*
 * Writes JSON replies and puts two checks before a handler that reads JSON. JSONRoute() runs the
 * guard on the caller first, then CheckJSONBounds() on the raw text, and only then the handler,
 * which can parse with DecodeJSON(). The bounds check does not judge syntax, so malformed JSON
 * within the bounds still gets as far as the parser.
 */
#include "httpapi/json_io.h"

#include <fmt/format.h>

#include "httpapi/guard.h"

namespace orvo::httpapi {

namespace {
template <class J>
void Write(http::ResponseWriter& w, int status, const J& body) {
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  if (body.is_null()) return;
  std::string text = DumpJSON(body);
  text += '\n';
  w.Write(text);
}
}  // namespace

void WriteJSON(http::ResponseWriter& w, int status, const json& body) { Write(w, status, body); }
void WriteJSON(http::ResponseWriter& w, int status, const ordered_json& body) { Write(w, status, body); }

void MethodNotAllowed(http::ResponseWriter& w) { WriteJSON(w, 405, json{{"error", "Method Not Allowed"}}); }

Result<> CheckJSONBounds(std::string_view body) {
  size_t depth = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '"') {
      // A string is skipped whole, so brackets inside it do not count as nesting. A backslash
      // takes the next byte with it, so an escaped quote does not end the string.
      size_t start = ++i;
      while (i < body.size() && body[i] != '"') i += body[i] == '\\' ? 2 : 1;
      if (i - start > kMaxJSONField)
        return Fail(ErrorCode::InvalidArgument,
                    fmt::format("Ein Feld ist zu lang (hoechstens {} Bytes).", kMaxJSONField));
    } else if (c == '[' || c == '{') {
      // The 32nd open bracket passes, the 33rd fails.
      if (++depth > kMaxJSONDepth)
        return Fail(ErrorCode::InvalidArgument,
                    fmt::format("Zu tief verschachtelt (hoechstens {} Ebenen).", kMaxJSONDepth));
    } else if ((c == ']' || c == '}') && depth > 0) {
      // depth is unsigned; without the test above, a surplus closing bracket would wrap it round
      // to a huge value.
      --depth;
    }
  }
  return {};
}

http::Route JSONRoute(http::Handler next, size_t maxBody) {
  return Guard(
      [next = std::move(next)](const http::Request& req, http::ResponseWriter& w) {
        if (auto ok = CheckJSONBounds(req.body); !ok)
          return WriteJSON(w, 400, json{{"error", "bad request"}, {"detail", ok.error().message}});
        next(req, w);
      },
      maxBody);
}

Result<> DecodeJSON(const http::Request& req, json& target) {
  if (req.body.empty()) return {};
  std::string_view body(req.body);
  if (body.size() > kMaxJSONBody) body = body.substr(0, kMaxJSONBody);
  try {
    // When parse throws, nothing has been assigned and target keeps its old value.
    target = json::parse(body);
  } catch (const json::exception& e) {
    return Fail(ErrorCode::InvalidArgument, e.what());
  }
  return {};
}

}  // namespace orvo::httpapi
