/*
 * Checks and creates the terminal's enrollment by asking the backend about a token. Both handlers
 * post through PostWithToken and read the verdict from one boolean in a 200 reply. The check sends
 * the stored credential and, on a refusal, purges the terminal's identity; an unreachable or
 * failing backend leaves it alone. Registration sends the token from the request body, stores it
 * only after the backend confirmed it, and otherwise passes the backend's error on to the caller.
 */
#include "certapi/certapi.h"

#include <string>
#include <system_error>

#include "cloud/backend.h"
#include "cloud/cert.h"
#include "cloud/identity.h"
#include "core/json.h"
#include "core/logx.h"
#include "core/util.h"
#include "httpapi/guard.h"
#include "httpapi/json_io.h"

namespace orvo::certapi {

namespace {

const logx::Logger kLog("cert");

constexpr std::string_view kValidatePath = "/api/v1/certificate/validate";
constexpr std::string_view kTerminalPath = "/api/v1/certificate/terminal";

// Whether obj is an object whose member key is the boolean true.
bool MemberIsTrue(const json& obj, const char* key) {
  // A failed parse yields a discarded value, which is no object, so it ends here as false. The
  // string "true" and the number 1 count as false as well.
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

bool SetupExists(const Hooks& hooks) {
  // Calling an empty std::function throws std::bad_function_call, hence the test.
  return hooks.setupExists ? hooks.setupExists() : false;
}

// POSTs {} with the token as bearer credential. An empty base URL or a token
// that cannot stand in a header fails like an unreachable backend.
Result<http::ClientResponse> PostWithToken(const std::string& base, std::string_view path,
                                           const std::string& token) {
  // Built before the checks because their error messages quote it.
  std::string url = base + std::string(path);
  if (base.empty())
    return Fail(ErrorCode::Unavailable, "POST \"" + url + "\": backend not configured");
  if (!backend::ValidHeaderValue(token))
    return Fail(ErrorCode::InvalidArgument,
                "POST \"" + url + "\": invalid header field value for \"Authorization\"");
  http::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.body = "{}";
  req.headers.Set("Authorization", "Bearer " + token);
  req.headers.Set("Content-Type", "application/json");
  return backend::Client().Do(req);
}

void certExists(const Hooks& hooks, http::ResponseWriter& w) {
  auto answer = [&](bool exists, bool setup) {
    httpapi::WriteJSON(w, 200, json{{"exists", exists}, {"t2medSetup", setup}});
  };
  std::string token = cert::LoadToken();
  // Without a credential there is nothing to validate, so the backend is not asked.
  if (token.empty()) return answer(false, SetupExists(hooks));

  auto res = PostWithToken(backend::BaseURL(), kValidatePath, token);
  // Unreachable or failing: no answer about the credential, so the terminal
  // keeps its identity and works offline.
  if (!res || res->status >= 500) return answer(true, SetupExists(hooks));

  // A body that is not JSON counts as "valid" false.
  json reply = json::parse(res->body, nullptr, false);
  if (res->status == 200 && MemberIsTrue(reply, "valid")) return answer(true, SetupExists(hooks));

  // Left are replies below 500 that do not confirm the credential, such as a 401 or a 200 with
  // "valid" false. The purge includes the station configuration step, so setup is reported as
  // false without asking the hook.
  identity::Purge();
  answer(false, false);
}

std::string TransportDetail(const Error& err, const std::string& endpoint) {
  // libcurl words it "Connection refused", other runtimes "connection refused".
  if (util::ToLower(err.message).find("connection refused") != std::string::npos)
    return "Refused connection to " + endpoint +
           ". Check backend settings in orvo-agent.config.json and that the API is running.";
  // Covers PostWithToken's own failures too: a token with a line break is answered with 503 and
  // the invalid header text.
  return err.message;
}

void registerCertificate(const Hooks& hooks, const http::Request& req, http::ResponseWriter& w) {
  json body = json::object();
  (void)httpapi::DecodeJSON(req, body);
  // Stays empty when the body is no object or its token is missing or not a string; those cases
  // share the 400 below.
  std::string token;
  if (body.is_object()) {
    auto it = body.find("token");
    if (it != body.end() && it->is_string()) token = it->get<std::string>();
  }
  if (token.empty()) return httpapi::WriteJSON(w, 400, json{{"error", "Token is required"}});

  // PostWithToken would refuse an empty base as well; testing it here lets the reply name the
  // setting that is missing.
  std::string base = backend::BaseURL();
  if (base.empty()) {
    return httpapi::WriteJSON(
        w, 503,
        json{{"error", "Backend not configured"},
             {"detail",
              "BACKEND_HOST is not set. Place orvo-agent.config.json in the install root (or set "
              "ORVO_CONFIG_PROFILE=prod|dev)."}});
  }

  std::string endpoint = base + std::string(kTerminalPath);
  auto res = PostWithToken(base, kTerminalPath, token);
  if (!res) {
    return httpapi::WriteJSON(w, 503,
                              json{{"error", "Cannot reach backend"},
                                   {"detail", TransportDetail(res.error(), endpoint)}});
  }

  json reply = json::parse(res->body, nullptr, false);
  if (res->status == 200 && MemberIsTrue(reply, "registered")) {
    cert::SaveToken(token);
    if (hooks.onRegistered) hooks.onRegistered();
    return httpapi::WriteJSON(w, 200, json{{"message", "Terminal registered successfully"}});
  }

  json out{{"error", "Failed to register terminal"}};
  if (reply.is_object()) {
    // The backend's members win over the default: its own "error" replaces "Failed to register
    // terminal".
    for (const auto& [key, value] : reply.items()) out[key] = value;
  } else if (!res->body.empty()) {
    out["detail"] = res->body;
  }
  // A 409 goes through as it is; a 200 without "registered" true is no success and becomes 502.
  int status = res->status >= 400 ? res->status : 502;
  kLog.Warn("backend response", logx::Meta{{"status", status}});
  httpapi::WriteJSON(w, status, out);
}

}  // namespace

http::Handler CertExists(Hooks hooks) {
  return [hooks = std::move(hooks)](const http::Request& req, http::ResponseWriter& w) {
    if (req.method != "GET") return http::NotFound(w);
    certExists(hooks, w);
  };
}

http::Handler RegisterCertificate(Hooks hooks) {
  return [hooks = std::move(hooks)](const http::Request& req, http::ResponseWriter& w) {
    if (req.method == "GET") {
      w.header().Set("Allow", "POST");
      return httpapi::WriteJSON(w, 405,
                                json{{"error", "Method not allowed"},
                                     {"detail",
                                      "Use POST with JSON body { \"token\": \"<20-digit setup "
                                      "token>\" } from the kiosk app "
                                      "(Terminalschlüssel screen), not the browser address bar."}});
    }
    if (req.method != "POST") return http::NotFound(w);
    registerCertificate(hooks, req, w);
  };
}

void Register(http::Router& mux, Hooks hooks) {
  mux.Handle("/cert-exists", httpapi::Guard(CertExists(hooks)));
  // Moves the hooks, so the line above, which copies them, has to come first.
  mux.Handle("/register-certificate", httpapi::JSONRoute(RegisterCertificate(std::move(hooks)), httpapi::kSmallJSONBody));
}

}  // namespace orvo::certapi
