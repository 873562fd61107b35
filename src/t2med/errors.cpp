/*
 * Judges APS replies and turns the resulting failures into text or a generic error. A failing
 * statusCode becomes a T2medError holding the texts gathered from the reply, which then travels
 * inside a Failure. Failure picks its message and its generic form by the alternative it holds.
 */
#include "t2med/errors.h"

#include <fmt/format.h>

#include "core/util.h"
#include "t2med/values.h"

namespace orvo::t2med {

std::string T2medError::message() const {
  return fmt::format("T2med {} failed (statusCode={}){}", Operation, StatusCode,
                     StatusText.empty() ? "" : ": " + StatusText);
}

std::string Failure::message() const {
  return std::visit(
      [](const auto& e) -> std::string {
        // Error has message as a field, the other two as a function, so the choice must be made at
        // compile time.
        if constexpr (std::is_same_v<std::decay_t<decltype(e)>, Error>)
          return e.message;
        else
          return e.message();
      },
      v_);
}

Error Failure::ToError() const {
  if (const auto* e = std::get_if<Error>(&v_)) return *e;
  // Keeps the transport code, so the caller can still tell whether a retry may help.
  if (const auto* t = transport()) return Error{t->code, t->Message};
  return Error{ErrorCode::InvalidArgument, message()};
}

std::string t2medResponseText(const json& reply) {
  std::string out;
  // The list order fixes the output order: statusText " Karte " and detail "defekt" give "Karte —
  // defekt".
  for (const char* key : {"statusText", "message", "meldung", "fehlermeldung", "fehlertext",
                          "beschreibung", "detail"}) {
    const json* v = member(reply, key);
    if (!v || !v->is_string()) continue;
    std::string_view text = util::Trim(v->get_ref<const std::string&>());
    if (text.empty()) continue;
    if (!out.empty()) out += " — ";
    out += text;
  }
  return out;
}

Outcome<> assertT2medOk(const json& reply, std::string_view operation) {
  const json* status = member(reply, "statusCode");
  if (!status) return {};
  std::int64_t code = toInt(status);
  if (code == 0 || code == 512) return {};
  return Unexpected(T2medError{code, t2medResponseText(reply), std::string(operation)});
}

}  // namespace orvo::t2med
