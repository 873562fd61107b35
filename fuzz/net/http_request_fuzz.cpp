// Raw request bytes through the parser, the router and the UI file lookup.
// Whatever arrives, nothing outside the UI folder may be served.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "httpapi/server.h"
#include "net/parse.h"

namespace {

struct Capture final : orvo::http::ResponseWriter {
  orvo::http::Headers h;
  int code = 0;
  std::string body;
  orvo::http::Headers& header() override { return h; }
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

  Fixture() {
    root = std::filesystem::temp_directory_path() / "orvo-fuzz-http";
    std::filesystem::create_directories(root / "ui/assets");
    std::ofstream(root / "ui/index.html") << "INDEX";
    std::ofstream(root / "ui/assets/app.js") << "APP";
    std::ofstream(root / "secret.txt") << "SECRET";
    server = std::make_unique<orvo::httpapi::Server>(3000, root / "ui");
    server->Mux().Handle("/health", [](const orvo::http::Request&, orvo::http::ResponseWriter& w) { w.Write("ok"); });
    server->RegisterStaticAndSPA();
    handler = server->Handler();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fx;
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto req = orvo::http::ParseRequest(raw, 8192, 1 << 20);
  if (!req) return 0;
  req->remoteAddr = "127.0.0.1:1";
  Capture w;
  fx.handler(*req, w);
  if (w.body.find("SECRET") != std::string::npos) std::abort();
  return 0;
}
