/*
 * Runs an HttpServer on a thread of its own and passes its requests to a shared State, which
 * records each one, picks a reply and writes it. The queued replies, scripts, request log and
 * counters sit behind one mutex, and one condition variable announces arrivals, finished answers
 * and the stop. Separately, a bare socket server sends fixed bytes to its clients, for tests of a
 * peer that does not speak HTTP.
 */
#include "fake_cloud.h"

#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "net/server.h"

namespace orvo::testing {

CloudReply CloudReply::Json(int status, const json& body) {
  CloudReply r;
  r.status = status;
  r.body = DumpJSON(body);
  r.headers.Set("Content-Type", "application/json");
  return r;
}

CloudReply CloudReply::Text(int status, std::string body, std::string contentType) {
  CloudReply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.Set("Content-Type", contentType);
  return r;
}

struct FakeCloud::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopping = false;
  std::vector<CloudRequest> requests;
  size_t answered = 0;
  std::map<std::string, std::deque<CloudReply>> queued;
  std::map<std::string, Script> scripts;
  std::unique_ptr<http::HttpServer> server;
  std::thread serving;

  // The queued reply for req, or the script that answers it; with mu held.
  Script Pick(const CloudRequest& req) {
    std::string route = req.route();
    auto takeQueued = [&](const std::string& key, CloudReply* out) {
      auto it = queued.find(key);
      // A queue that ran empty stays in the map, so finding the key alone does not mean a reply is
      // left.
      if (it == queued.end() || it->second.empty()) return false;
      *out = std::move(it->second.front());
      it->second.pop_front();
      return true;
    };
    // The exact route first, then the longest matching "prefix*" route.
    std::vector<std::string> keys{route};
    std::string best;
    auto consider = [&](const std::string& key) {
      if (key.ends_with('*') &&
          route.starts_with(std::string_view(key).substr(0, key.size() - 1)) &&
          key.size() > best.size())
        best = key;
    };
    // Queues that ran empty do not compete, so a used-up long prefix does not hide a shorter one
    // that still has an answer.
    for (const auto& [key, q] : queued)
      if (!q.empty()) consider(key);
    for (const auto& [key, s] : scripts) consider(key);
    if (!best.empty()) keys.push_back(best);
    // Within one key a queued reply goes before the script, but the exact key is tried in full
    // first: its script wins over a reply queued for a prefix. Only the longest prefix is tried,
    // not shorter ones.
    for (const auto& key : keys) {
      CloudReply reply;
      if (takeQueued(key, &reply)) return [reply](const CloudRequest&) { return reply; };
      if (auto it = scripts.find(key); it != scripts.end()) return it->second;
    }
    return [](const CloudRequest&) { return CloudReply::Text(404, "404 page not found"); };
  }

  void Serve(const http::Request& in, http::ResponseWriter& w) {
    CloudRequest req{in.method, in.path, in.rawQuery, in.target, in.headers, in.body};
    Script script;
    {
      // Recording and picking share one lock, so queued replies are handed out in the order of the
      // request log. The notice goes out before the answer, so WaitForRequests can return while a
      // reply is still delayed.
      std::lock_guard lk(mu);
      requests.push_back(req);
      cv.notify_all();
      script = Pick(req);
    }
    // Scripts run without the lock, so they may look at the fake themselves.
    CloudReply reply = script(req);
    if (reply.delay.count() > 0) {
      std::unique_lock lk(mu);
      // Only stopping ends this wait early; notices about other requests wake it but do not
      // shorten the delay.
      cv.wait_for(lk, reply.delay, [&] { return stopping; });
    }
    for (const auto& [name, value] : reply.headers.fields()) w.header().Add(name, value);
    w.WriteHeader(reply.status);
    if (!reply.body.empty()) w.Write(reply.body);
    // Counted after the write, so Answered can lag behind the number of recorded requests.
    std::lock_guard lk(mu);
    ++answered;
    cv.notify_all();
  }
};

FakeCloud::FakeCloud() : state_(std::make_shared<State>()) {
  http::ServerOptions opts;
  opts.host = "127.0.0.1";
  opts.port = 0;
  opts.shutdownGrace = std::chrono::seconds(5);
  // State owns the server and the server owns this callback. A shared pointer here would form a
  // cycle that keeps both alive.
  std::weak_ptr<State> weak = state_;
  auto server =
      http::HttpServer::Create(opts, [weak](const http::Request& req, http::ResponseWriter& w) {
        if (auto st = weak.lock()) st->Serve(req, w);
      });
  if (!server) throw std::runtime_error("fake cloud: " + server.error().message);
  state_->server = std::move(*server);
  // The server is stored before the thread starts, and the plain pointer stays good because the
  // destructor joins the thread before it lets go of the state.
  state_->serving = std::thread([st = state_.get()] { (void)st->server->Serve(); });
}

// Setting stopping first wakes delayed replies, so Shutdown does not have to sit out their delays.
// The join comes last, once Serve has been told to end.
FakeCloud::~FakeCloud() {
  {
    std::lock_guard lk(state_->mu);
    state_->stopping = true;
    state_->cv.notify_all();
  }
  (void)state_->server->Shutdown();
  if (state_->serving.joinable()) state_->serving.join();
}

void FakeCloud::On(const std::string& route, Script script) {
  std::lock_guard lk(state_->mu);
  // A second call for the same route replaces the first script; queued replies are left alone.
  state_->scripts[route] = std::move(script);
}

void FakeCloud::On(const std::string& route, CloudReply reply) {
  On(route, [reply](const CloudRequest&) { return reply; });
}

void FakeCloud::Queue(const std::string& route, CloudReply reply) {
  std::lock_guard lk(state_->mu);
  state_->queued[route].push_back(std::move(reply));
}

std::vector<CloudRequest> FakeCloud::Requests() const {
  std::lock_guard lk(state_->mu);
  return state_->requests;
}

std::vector<CloudRequest> FakeCloud::Requests(const std::string& route) const {
  std::lock_guard lk(state_->mu);
  std::vector<CloudRequest> out;
  for (const auto& r : state_->requests)
    if (r.route() == route) out.push_back(r);
  return out;
}

bool FakeCloud::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_for(lk, timeout, [&] { return state_->requests.size() >= n; });
}

bool FakeCloud::WaitForRequests(const std::string& route, size_t n,
                                std::chrono::milliseconds timeout) const {
  std::unique_lock lk(state_->mu);
  // Tests the log before waiting, so requests that arrived earlier count too.
  return state_->cv.wait_for(lk, timeout, [&] {
    return static_cast<size_t>(std::ranges::count_if(
               state_->requests, [&](const CloudRequest& r) { return r.route() == route; })) >= n;
  });
}

size_t FakeCloud::Answered() const {
  std::lock_guard lk(state_->mu);
  return state_->answered;
}

int FakeCloud::port() const {
  return state_->server->port();
}
std::string FakeCloud::hostPort() const {
  return "127.0.0.1:" + std::to_string(port());
}
std::string FakeCloud::url(const std::string& path) const {
  return "http://" + hostPort() + path;
}

void FakeCloud::UseAsBackend(EnvGuard& env) const {
  env.Set("BACKEND_HOST", "127.0.0.1");
  env.Set("BACKEND_PORT", std::to_string(port()));
  // Removes a protocol left over in the environment, since this server speaks only plain HTTP.
  env.Unset("BACKEND_PROTOCOL");
}

RawBackend::RawBackend(std::string reply) : reply_(std::move(reply)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port is zero at bind, so the kernel picks a free one, and getsockname writes it back into
  // the address.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("raw backend: cannot listen");
  port_ = ntohs(a.sin_port);
  // One thread serves the connections one after another, so a client that sends nothing can hold
  // up the next for 5 seconds.
  thread_ = std::thread([this] {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;  // the listener was shut down
      pollfd p{c, POLLIN, 0};
      char buf[4096];
      // Reads at most one buffer and ignores what it says. A client still silent after 5000 ms
      // gets the reply anyway.
      if (::poll(&p, 1, 5000) > 0) (void)::recv(c, buf, sizeof buf, 0);
      (void)::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  });
}

RawBackend::~RawBackend() {
  ::shutdown(fd_, SHUT_RDWR);
  // The shutdown above makes the blocked accept fail, which ends the loop. The descriptor is
  // closed only after the join, so the thread cannot accept on a number that was given to another
  // file.
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
}

void RawBackend::UseAsBackend(EnvGuard& env) const {
  env.Set("BACKEND_HOST", "127.0.0.1");
  env.Set("BACKEND_PORT", std::to_string(port_));
  env.Unset("BACKEND_PROTOCOL");
}

}  // namespace orvo::testing
