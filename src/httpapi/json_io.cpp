#include "httpapi/json_io.h"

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

Result<> DecodeJSON(const http::Request& req, json& target) {
  if (req.body.empty()) return {};
  std::string_view body(req.body);
  if (body.size() > kMaxJSONBody) body = body.substr(0, kMaxJSONBody);
  try {
    target = json::parse(body);
  } catch (const json::exception& e) {
    return Fail(ErrorCode::InvalidArgument, e.what());
  }
  return {};
}

}  // namespace orvo::httpapi
