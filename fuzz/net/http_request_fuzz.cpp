// Raw request bytes through the server's own parser with its real limits,
// the boundary checks, the guard, the CORS policy, the router, the UI file
// lookup and the JSON routes that stay on this machine (the kiosk heartbeat,
// the sync settings, the practice-software setup steps that need no server),
// each over the body it is sent, then the response head as the server would
// write it. Whatever arrives: nothing outside the UI folder is served, no
// header line is added by the input and no redirect leaves the server's
// origin. Routes that start programs or call other machines are left out.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "core/tasks.h"
#include "httpapi/guard.h"
#include "httpapi/json_io.h"
#include "httpapi/server.h"
#include "kiosk/tracker.h"
#include "net/parse.h"
#include "net/server.h"
#include "net/wire.h"
#include "sync/routes.h"
#include "t2med/routes.h"

namespace {

using orvo::http::Headers;
using orvo::http::Request;
using orvo::http::ResponseWriter;

struct Capture final : ResponseWriter {
  Headers h;
  int code = 0;
  std::string body;
  Headers& header() override { return h; }
  void WriteHeader(int s) override {
    if (!code) code = s;
  }
  bool Write(std::string_view d) override {
    if (!code) code = 200;
    body.append(d);
    return true;
  }
  bool Flush() override { return true; }
  int status() const override { return code ? code : 200; }
};

struct Fixture {
  std::filesystem::path root;
  std::unique_ptr<orvo::httpapi::Server> server;
  orvo::http::Handler handler;
  orvo::http::Admission admit;
  orvo::http::ServerOptions limits;  // the server's defaults
  orvo::kiosk::Tracker tracker;
  orvo::TaskGroup tasks;

  Fixture() {
    root = std::filesystem::temp_directory_path() / "orvo-fuzz-http";
    std::filesystem::create_directories(root / "ui/assets");
    std::ofstream(root / "ui/index.html") << "INDEX";
    std::ofstream(root / "ui/assets/app.js") << "APP";
    std::ofstream(root / "secret.txt") << "SECRET";
    server = std::make_unique<orvo::httpapi::Server>(3000, root / "ui");
    server->Mux().Handle("/health", [](const Request&, ResponseWriter& w) { w.Write("ok"); });
    server->Mux().Handle("/echo/", orvo::httpapi::Guard([](const Request& r, ResponseWriter& w) {
                           w.header().Set("X-Echo", r.path);
                           w.Write(std::to_string(r.body.size()));
                         }));
    // The state the routes write stays in the fuzzer's own folder.
    for (const char* var : {"ORVO_HOME", "LOCALAPPDATA", "PROGRAMDATA", "XDG_CONFIG_HOME"})
      setenv(var, (root / "state").c_str(), 1);
    for (const char* var : {"BACKEND_HOST", "T2MED_CONFIG_PATH", "ORVO_SYNC_CONFIG_PATH", "PROXY_SHARED_SECRET"})
      unsetenv(var);
    orvo::kiosk::Register(server->Mux(), tracker);
    orvo::sync::SetRouteExtensions({.reportSetupSnapshot = [] {}, .reload = [] {}});
    server->Mux().Handle("/sync/", orvo::httpapi::JSONRoute([](const Request& r, ResponseWriter& w) {
                           static const std::set<std::string> kLocal = {"/sync/config", "/sync/status",
                                                                        "/sync/setup-exists", "/sync/smb/status"};
                           if (kLocal.contains(r.path)) orvo::sync::handle(r, w);
                         }));
    server->Mux().Handle("/t2med/", orvo::httpapi::JSONRoute([this](const Request& r, ResponseWriter& w) {
                           static const std::set<std::string> kLocal = {
                               "/t2med/setup-exists", "/t2med/terminals", "/t2med/complete", "/t2med/structure",
                               "/t2med/waiting-room"};
                           if (kLocal.contains(r.path)) orvo::t2med::handle(r, w, tasks);
                         }));
    server->RegisterStaticAndSPA();
    handler = server->Handler();
    admit = server->Admission();
  }
};

// Every line of the head is the status line or "name: value" with a token
// name, and the head ends with exactly one blank line.
void CheckHead(const std::string& head, size_t fields) {
  size_t lines = 0, pos = 0;
  while (true) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) std::abort();
    if (end == pos) break;
    std::string_view line(head.data() + pos, end - pos);
    if (lines > 0) {
      size_t colon = line.find(": ");
      if (colon == std::string_view::npos || !orvo::http::ValidFieldName(line.substr(0, colon))) std::abort();
    }
    if (line.find('\r') != std::string_view::npos || line.find('\n') != std::string_view::npos) std::abort();
    ++lines;
    pos = end + 2;
  }
  if (pos + 2 != head.size() || lines > fields + 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fx;
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto req = orvo::http::ParseRequest(raw, fx.limits);
  if (!req) return 0;
  // Alternate the peer between the terminal and the practice network.
  req->remoteAddr = (size & 1) ? "127.0.0.1:1" : "192.168.1.5:1";
  Capture w;
  // The body limit the route names holds, as the server enforces it.
  if (auto limit = fx.admit(*req, w); limit && req->body.size() <= *limit) fx.handler(*req, w);
  if (w.body.find("SECRET") != std::string::npos) std::abort();
  std::string location = w.h.Get("Location");
  if (!location.empty() && (location[0] != '/' || location.starts_with("//") || location.starts_with("/\\")))
    std::abort();
  orvo::http::ResponseHead head(w.status());
  size_t added = 0;
  for (const auto& [name, value] : w.h.fields()) added += head.Add(name, value) ? 1 : 0;
  CheckHead(std::move(head).Finish(), added);
  return 0;
}
