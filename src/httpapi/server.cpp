/*
 * Puts the boundary checks and the CORS policy in front of the route multiplexer and runs the
 * listener. A request meets Admission() first, on its head: boundary, then the route's own check.
 * Handler() then adds the CORS headers and passes it to the multiplexer. Both hold a pointer to
 * this Server, which must outlive every copy of them. Origins and Host names are compared with the
 * port actually bound, which ListenAndServe() stores once the listener exists.
 */
#include "httpapi/server.h"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "core/config.h"
#include "core/logx.h"
#include "core/settings.h"
#include "core/util.h"
#include "httpapi/boundary.h"
#include "httpapi/guard.h"
#include "httpapi/json_io.h"
#include "net/static_files.h"

namespace orvo::httpapi {

namespace fs = std::filesystem;

namespace {
const logx::Logger kLog("http");
}

Server::Server() : Server(settings::Port(), config::UIDir()) {}

Server::Server(int port, fs::path uiDir) : port_(port), uiDir_(std::move(uiDir)) { options_.port = port; }

int Server::servedPort() const {
  // Atomic because requests read it on other threads than the one that stores it. Zero means not
  // listening yet; with a configured port of 0 the bound port is the one callers really use.
  int bound = boundPort_.load();
  return bound != 0 ? bound : port_;
}

bool Server::originAllowed(std::string_view origin) const { return OriginIsAllowed(origin, servedPort()); }

void Server::applyCors(const http::Request& req, http::ResponseWriter& w) const {
  std::string origin = req.headers.Get("Origin");
  if (origin.empty() || !originAllowed(origin)) return;
  auto& h = w.header();
  // The origin is echoed, not answered with *, because browsers refuse the wildcard for requests
  // with credentials. Vary keeps a cache from handing this answer to another origin.
  h.Set("Access-Control-Allow-Origin", origin);
  h.Set("Access-Control-Allow-Credentials", "true");
  h.Set("Vary", "Origin");
  if (req.headers.Has("Access-Control-Request-Headers"))
    h.Set("Access-Control-Allow-Headers", req.headers.Get("Access-Control-Request-Headers"));
  h.Set("Access-Control-Allow-Methods", "GET,POST,PUT,PATCH,DELETE,OPTIONS");
}

bool Server::crossesBoundary(const http::Request& req, http::ResponseWriter& w) const {
  // A caller on this machine names the terminal; anything else is a page of
  // another site that had its name pointed at this machine.
  if (req.headers.Has("Host") && IsLoopbackAddress(req.remoteAddr) &&
      !HostIsTerminal(req.headers.Get("Host"), servedPort())) {
    http::WriteText(w, 421, "421 Misdirected Request");
    return true;
  }
  // A write from a page of another origin is refused before it can act;
  // programs send no Origin.
  if (IsWrite(req.method) && req.headers.Has("Origin") && !originAllowed(req.headers.Get("Origin"))) {
    // An Origin field that is present but empty ends here too, since OriginIsAllowed() is false
    // for empty text.
    WriteJSON(w, 403, json{{"error", "Forbidden"}, {"detail", "Anfragen fremder Webseiten sind nicht erlaubt."}});
    return true;
  }
  return false;
}

http::Admission Server::Admission() const {
  return [this](const http::Request& req, http::ResponseWriter& w) -> std::optional<size_t> {
    // nullopt means refused and already answered; a number admits the request and is the largest
    // body it may send.
    if (crossesBoundary(req, w)) return std::nullopt;
    // A preflight is answered by the CORS policy and never reaches a route.
    if (req.method == "OPTIONS") return 0;
    if (auto limit = mux_.Admit(req, w)) return limit;
    applyCors(req, w);
    return std::nullopt;
  };
}

http::Handler Server::Handler() const {
  return [this](const http::Request& req, http::ResponseWriter& w) {
    applyCors(req, w);
    // A preflight from a foreign origin also gets 204, but without the Allow headers, which the
    // browser takes as a refusal.
    if (req.method == "OPTIONS") {
      w.WriteHeader(204);
      return;
    }
    mux_.Serve(req, w);
  };
}

bool isAssetRequest(std::string_view path) {
  return path.starts_with("/videos/") || path.starts_with("/assets/");
}

void Server::RegisterStaticAndSPA() {
  std::error_code ec;
  // Only a warning: the handler looks at the disk on each request, so files that appear later are
  // served and until then the answer is 404.
  if (!fs::is_directory(uiDir_, ec)) kLog.Warn("UI directory not found", logx::Meta{{"uiDir", uiDir_.string()}});
  fs::path index = uiDir_ / "index.html";
  fs::path root = uiDir_;
  mux_.Handle("/", [root, index](const http::Request& req, http::ResponseWriter& w) {
    std::string clean = http::CleanPath(req.path);
    if (clean.find("..") != std::string::npos) return http::BadRequest(w);
    std::error_code ec;
    if (clean != "/") {
      // relative_path() drops the leading slash; joining an absolute path would replace root
      // instead of extending it.
      fs::path candidate = root / fs::path(clean).relative_path();
      if (fs::is_regular_file(candidate, ec)) {
        // A link inside the UI folder must not lead out of it.
        fs::path real = fs::weakly_canonical(candidate, ec);
        fs::path base = fs::weakly_canonical(root, ec);
        // With base /ui, a link to /etc/x gives ../etc/x and is refused. An empty result means
        // that no relative path exists, as between two drives.
        auto rel = real.lexically_relative(base);
        if (!rel.empty() && *rel.begin() != "..") return http::ServeFile(req, w, candidate);
        return http::NotFound(w);
      }
      // A missing script or video must be a 404; the index page in its place would reach the
      // browser as HTML. Other unknown paths fall through to the index, where the page's own
      // routing takes over.
      if (isAssetRequest(req.path)) return http::NotFound(w);
    }
    if (!fs::is_regular_file(index, ec)) return http::NotFound(w);
    http::ServeFile(req, w, index);
  });
}

Result<> Server::ListenAndServe(std::stop_token stop) {
  // Overwrites a port set through listenerOptions(); the constructor's port counts.
  options_.port = port_;
  auto created = http::HttpServer::Create(options_, Handler(), Admission());
  if (!created) return Fail(created.error());
  std::unique_ptr<http::HttpServer> srv = std::move(*created);
  boundPort_ = srv->port();
  kLog.Info(fmt::format("Service running on http://localhost:{}", port_));
  if (onListening_) onListening_(srv->port());

  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<Result<>> served;
  std::thread serving([&] {
    Result<> r = srv->Serve();
    std::lock_guard lk(mu);
    served = std::move(r);
    cv.notify_all();
  });
  std::unique_lock lk(mu);
  // Wakes when Serve() has ended by itself or when stop fires. If both happened, the result of
  // Serve() is the one returned.
  cv.wait(lk, stop, [&] { return served.has_value(); });
  if (served) {
    lk.unlock();
    serving.join();
    return *served;
  }
  // The serving thread needs mu to store its result, so holding the lock across the join would
  // deadlock. The join must come before the return, because the thread uses locals of this
  // function.
  lk.unlock();
  Result<> result = srv->Shutdown();
  serving.join();
  // Handlers still running past the grace are waited for when the server
  // goes; this is the moment to make them end.
  if (!result && onGraceExpired_) onGraceExpired_();
  return result;
}

}  // namespace orvo::httpapi
