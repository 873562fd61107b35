// Raw request bytes through the server's own parser with its real limits,
// the guard, the CORS policy, the router and the UI file lookup, then the
// response head as the server would write it. Whatever arrives: nothing
// outside the UI folder is served, no header line is added by the input and
// no redirect leaves the server's origin.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "httpapi/guard.h"
#include "httpapi/server.h"
#include "net/parse.h"
#include "net/server.h"
#include "net/wire.h"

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
  if (fx.admit(*req, w)) fx.handler(*req, w);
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
