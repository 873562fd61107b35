#include "net/server.h"


#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/logx.h"
#include "net/request_parser.h"
#include "net/wire.h"
#include "platform/socket.h"

namespace orvo::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

namespace {
const logx::Logger kLog("http");

// What a connection is waiting for. The reaper ends a connection whose head
// or body does not arrive in time; a running handler has no deadline.
enum class Phase { Head, Body, Handler };

struct ConnInfo {
  int fd = -1;
  Phase phase = Phase::Head;
  SteadyClock::time_point deadline;
  bool closed = false;  // shut down from outside, or being closed by its own thread
  bool loopback = false;
  bool counted = false;  // holds room under the caps
  std::string host;      // peer address, for the per-peer count
  std::thread thread;
};
}  // namespace

struct HttpServer::State {
  ServerOptions options;
  Handler handler;
  Admission admit;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  int listenFd = -1;  // valid until the destructor closes the acceptor
  int boundPort = 0;

  std::mutex mu;
  std::condition_variable_any cv;
  std::map<uint64_t, ConnInfo> conns;
  std::map<std::string, size_t, std::less<>> remoteByHost;
  size_t loopbackCount = 0;
  size_t remoteCount = 0;
  std::vector<std::thread> finished;  // threads of ended connections, not yet joined
  uint64_t nextId = 0;
  std::atomic<bool> shuttingDown{false};  // written under mu, read anywhere
  bool reaperStop = false;
  // When the reaper wakes next; an earlier deadline has to wake it sooner.
  SteadyClock::time_point reaperWake = SteadyClock::time_point::max();
  std::stop_source requestStop;  // fired when the shutdown begins
  std::thread reaper;
  size_t bodyHeld = 0;  // request body bytes held under the budget

  // Takes n more bytes of the body budget, waiting for room until the
  // deadline; false when none came in time or the server shuts down.
  bool AcquireBody(size_t n, SteadyClock::time_point deadline) {
    std::unique_lock lk(mu);
    return cv.wait_until(lk, deadline, [&] {
      return shuttingDown || n <= options.maxBodyBytesHeld - std::min(options.maxBodyBytesHeld, bodyHeld);
    }) && !shuttingDown && (bodyHeld += n, true);
  }

  void ReleaseBody(size_t n) {
    if (n == 0) return;
    std::lock_guard lk(mu);
    bodyHeld -= n;
    cv.notify_all();
  }

  // Shuts a socket down from another thread: the blocking read or write on it
  // returns at once. Called with mu held.
  void Kill(ConnInfo& c) {
    if (!c.closed) {
      Release(c);
      platform::ShutdownSocket(c.fd);
      c.closed = true;
    }
  }

  void ReaperLoop() {
    std::unique_lock lk(mu);
    while (!reaperStop) {
      auto now = SteadyClock::now();
      auto next = now + std::chrono::hours(1);
      for (auto& [id, c] : conns) {
        if (c.phase == Phase::Handler || c.closed) continue;
        if (c.deadline <= now) Kill(c);
        else next = std::min(next, c.deadline);
      }
      reaperWake = next;
      cv.wait_until(lk, next);
    }
  }

  // Enters a phase with a fresh deadline; false when the connection should
  // end instead (shut down from outside, or no new request during shutdown).
  bool EnterPhase(uint64_t id, Phase p) {
    std::lock_guard lk(mu);
    auto& c = conns.at(id);
    if (c.closed) return false;
    c.phase = p;
    if (p == Phase::Handler) return true;
    if (p == Phase::Head && shuttingDown) return false;
    c.deadline = SteadyClock::now() + (p == Phase::Head ? options.readHeaderTimeout : options.bodyIdleTimeout);
    // Deadlines mostly grow, so the reaper rarely needs waking: only when it
    // sleeps past this one (e.g. nothing was waiting before).
    if (c.deadline < reaperWake) cv.notify_all();
    return true;
  }

  // Room for one more connection from this peer; called with mu held.
  bool HasRoom(bool loopback, std::string_view host) const {
    if (loopback) return loopbackCount < options.maxConnections;
    if (remoteCount >= options.maxConnections) return false;
    auto it = remoteByHost.find(host);
    return it == remoteByHost.end() || it->second < options.maxConnectionsPerPeer;
  }

  // The room of a connection is given back before its peer can see it
  // closed, so a caller that saw the close finds the room free.
  void Release(ConnInfo& c) {
    if (c.counted) Count(c, -1);
    c.counted = false;
  }

  void Count(const ConnInfo& c, int delta) {
    if (c.loopback) {
      loopbackCount += delta;
      return;
    }
    remoteCount += delta;
    auto it = remoteByHost.try_emplace(c.host, 0).first;
    it->second += delta;
    if (it->second == 0) remoteByHost.erase(it);
  }

  // Ends a connection on its own thread: forgets the descriptor before
  // closing it, so a shutdown from another thread never hits a descriptor
  // number that was reused meanwhile, then hands the thread over for joining.
  void Close(uint64_t id, tcp::socket& sock) noexcept {
    {
      std::lock_guard lk(mu);
      auto& c = conns.at(id);
      Release(c);
      c.closed = true;
    }
    boost::system::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_send, ignored);
    sock.close(ignored);
    std::lock_guard lk(mu);
    auto node = conns.extract(id);
    finished.push_back(std::move(node.mapped().thread));
    cv.notify_all();
  }

  void JoinFinished() {
    std::vector<std::thread> done;
    {
      std::lock_guard lk(mu);
      done.swap(finished);
    }
    for (auto& t : done) t.join();
  }

  bool ShuttingDown() const { return shuttingDown; }

  // Stops new requests and wakes the blocking accept, which refuses new
  // connections from then on; the acceptor itself is closed by the
  // destructor, after Serve has returned. Called with mu held.
  void BeginShutdown() {
    if (shuttingDown) return;
    shuttingDown = true;
    requestStop.request_stop();
    platform::ShutdownSocket(listenFd);
  }
};

namespace {

std::string HostText(const asio::ip::address& addr) {
  std::string ip = addr.to_string();
  if (!addr.is_v6()) return ip;
  // Appended piece by piece: GCC's -O3 takes "[" + ip + "]" for an overlapping copy.
  std::string out;
  out.reserve(ip.size() + 2);
  out.append("[").append(ip).append("]");
  return out;
}

asio::ip::address Unmapped(asio::ip::address addr) {
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  return addr;
}

// The Date field of this second, formatted once per second and thread.
const std::string& CurrentHTTPDate() {
  thread_local int64_t second = -1;
  thread_local std::string text;
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  if (now != second) {
    text = FormatHTTPDate(now);
    second = now;
  }
  return text;
}

class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(tcp::socket& sock, bool head, bool keepAlive) : sock_(sock), head_(head), keepAlive_(keepAlive) {}

  Headers& header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  int status() const override { return status_ == 0 ? 200 : status_; }

  bool Write(std::string_view data) override {
    if (status_ == 0) WriteHeader(200);
    if (failed_) return false;
    if (!streaming_) {
      buffer_.append(data);
      return true;
    }
    return SendBody(data);
  }

  bool Flush() override {
    if (status_ == 0) WriteHeader(200);
    if (failed_) return false;
    if (!streaming_) {
      streaming_ = true;
      chunked_ = !header_.Has("Content-Length") && BodyAllowed();
      if (!Send(BuildHead(std::nullopt), {})) return false;
      std::string pending = std::move(buffer_);
      buffer_.clear();
      if (!pending.empty()) return SendBody(pending);
    }
    return !failed_;
  }

  // Completes the response; false when the connection cannot be reused.
  bool Finish() {
    if (status_ == 0) WriteHeader(200);
    if (failed_) return false;
    if (!streaming_) {
      // A HEAD answer keeps the length the handler announced.
      bool announced = head_ && header_.Has("Content-Length");
      std::string head = BuildHead(announced ? std::nullopt : std::optional<size_t>(buffer_.size()));
      // Head and body leave in one write.
      Send(head, !head_ && BodyAllowed() ? std::string_view(buffer_) : std::string_view());
      return !failed_ && keepAlive_;
    }
    if (chunked_ && !head_) Send("0\r\n\r\n", {});
    return !failed_ && keepAlive_ && !rawWithoutLength_;
  }

  bool PeerGone() override {
    if (failed_) return true;
    // A stream's peer sends nothing more; an end of its sending side or an
    // error means it has left.
    return platform::PeerHasLeft(sock_.native_handle());
  }

  // The connection closes after this response.
  void CloseAfter() { keepAlive_ = false; }
  bool failed() const { return failed_; }

 private:
  bool BodyAllowed() const { return status_ >= 200 && status_ != 204 && status_ != 304; }

  // Framing fields are the server's own; a handler's are left out, except a
  // Content-Length it announces for a raw stream or a HEAD answer.
  std::string BuildHead(std::optional<size_t> length) {
    ResponseHead head(status_);
    bool hasDate = false;
    for (const auto& [name, value] : header_.fields()) {
      if (EqualsIgnoreCase(name, "Transfer-Encoding") || EqualsIgnoreCase(name, "Connection")) continue;
      if (EqualsIgnoreCase(name, "Content-Length") && (length || !BodyAllowed())) continue;
      hasDate = hasDate || EqualsIgnoreCase(name, "Date");
      if (!head.Add(name, value)) kLog.Warn("response header dropped", logx::Meta{{"field", name.substr(0, 64)}});
    }
    if (!hasDate) head.Add("Date", CurrentHTTPDate());
    if (BodyAllowed()) {
      if (length) head.Add("Content-Length", std::to_string(*length));
      else if (chunked_) head.Add("Transfer-Encoding", "chunked");
      else if (!header_.Has("Content-Length")) rawWithoutLength_ = true;
    }
    if (!keepAlive_ || rawWithoutLength_) head.Add("Connection", "close");
    return std::move(head).Finish();
  }

  bool SendBody(std::string_view data) {
    if (head_ || !BodyAllowed() || data.empty()) return !failed_;
    if (!chunked_) return Send(data, {});
    char size[24];
    int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    std::array<asio::const_buffer, 3> parts{asio::buffer(size, static_cast<size_t>(n)),
                                            asio::buffer(data.data(), data.size()), asio::buffer("\r\n", 2)};
    return WriteAll(parts);
  }

  bool Send(std::string_view a, std::string_view b) {
    std::array<asio::const_buffer, 2> parts{asio::buffer(a.data(), a.size()), asio::buffer(b.data(), b.size())};
    return WriteAll(parts);
  }

  template <class Buffers>
  bool WriteAll(const Buffers& b) {
    boost::system::error_code ec;
    asio::write(sock_, b, ec);
    if (ec) failed_ = true;
    return !failed_;
  }

  tcp::socket& sock_;
  bool head_;
  bool keepAlive_;
  Headers header_;
  int status_ = 0;
  std::string buffer_;
  bool streaming_ = false;
  bool chunked_ = false;
  bool rawWithoutLength_ = false;
  bool failed_ = false;
};

// After an answer that left request bytes unread, the sending side is closed
// and what still arrives is read away for a moment, so the peer gets to read
// the answer instead of a reset.
void Linger(tcp::socket& sock) {
  boost::system::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_send, ignored);
  constexpr size_t kMaxDrain = 1u << 20;
  platform::DrainSocket(sock.native_handle(), std::chrono::seconds(1), kMaxDrain);
}

void Refuse(tcp::socket& sock, int status) {
  ConnWriter w(sock, false, false);
  WriteText(w, status, std::to_string(status) + " " + std::string(StatusText(status)));
  w.Finish();
  Linger(sock);
}

// Runs a handler or the admission; whatever it throws becomes a 500 when no
// answer has left yet.
template <class Fn>
void RunCaught(const Request& req, ConnWriter& w, Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    kLog.Error("handler failed", logx::Meta{{"error", e.what()}, {"path", req.path.substr(0, 256)}});
    if (w.status() == 200 && !w.failed()) {
      w.header().Clear();
      WriteText(w, 500, "Internal Server Error");
    }
  }
}

bool IsParseError(const boost::system::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// The share of the body budget one request holds, given back when the
// request is done.
class BodyShare {
 public:
  explicit BodyShare(HttpServer::State& st) : st_(st) {}
  ~BodyShare() { st_.ReleaseBody(held_); }
  BodyShare(const BodyShare&) = delete;
  BodyShare& operator=(const BodyShare&) = delete;

  // Makes sure the budget covers want bytes.
  bool Cover(size_t want) {
    if (want <= held_) return true;
    auto deadline = SteadyClock::now() + st_.options.bodyIdleTimeout;
    if (!st_.AcquireBody(want - held_, deadline)) return false;
    held_ = want;
    return true;
  }

 private:
  HttpServer::State& st_;
  size_t held_ = 0;
};

// One read from the socket adds at most this much to a body: the read itself
// and what the head's read may already have buffered.
constexpr size_t kBodyStep = 128u << 10;

// Reads the rest of the body, within the route's limit and the budget of
// bytes held across connections. False when the connection is done with.
bool ReadBody(HttpServer::State& st, uint64_t id, tcp::socket& sock, beast::flat_buffer& buf,
              RequestParser& parser, BodyShare& share) {
  boost::system::error_code ec;
  const Request& req = parser.request();
  if (beast::iequals(req.headers.Get("Expect"), "100-continue")) {
    asio::write(sock, asio::buffer("HTTP/1.1 100 Continue\r\n\r\n", 25), ec);
    if (ec) return false;
  }
  while (!parser.is_done()) {
    if (!share.Cover(std::min(parser.bodyLimit(), req.body.size() + kBodyStep))) {
      Refuse(sock, 503);
      return false;
    }
    if (!st.EnterPhase(id, Phase::Body)) return false;
    bhttp::read_some(sock, buf, parser, ec);
    if (ec) {
      if (IsParseError(ec)) Refuse(sock, parser.Refusal(ec));
      return false;
    }
  }
  return true;
}

void ServeRequests(HttpServer::State& st, uint64_t id, tcp::socket& sock, const std::string& peer) {
  beast::flat_buffer buf;
  for (;;) {
    if (!st.EnterPhase(id, Phase::Head)) return;
    BodyShare share(st);
    RequestParser parser(st.options);
    boost::system::error_code ec;
    bhttp::read_header(sock, buf, parser, ec);
    if (ec) {
      if (IsParseError(ec)) Refuse(sock, parser.Refusal(ec));
      return;
    }
    Request& req = parser.request();
    req.remoteAddr = peer;
    req.shutdown = st.requestStop.get_token();
    ConnWriter w(sock, req.method == "HEAD", parser.keep_alive() && !st.ShuttingDown());

    std::optional<size_t> bodyLimit = st.options.maxBodyBytes;
    if (st.admit) {
      bodyLimit.reset();
      RunCaught(req, w, [&] { bodyLimit = st.admit(req, w); });
    }
    if (!bodyLimit) {
      // Answered from the head alone: the body is never read.
      w.CloseAfter();
      w.Finish();
      if (!parser.is_done()) Linger(sock);
      return;
    }
    if (!parser.is_done()) {
      size_t limit = std::min({*bodyLimit, st.options.maxBodyBytes, st.options.maxBodyBytesHeld});
      // A body the route cannot take is refused before a byte of it is read.
      if (limit == 0 || parser.content_length().value_or(0) > limit) return Refuse(sock, 413);
      parser.SetBodyLimit(limit);
      if (!ReadBody(st, id, sock, buf, parser, share)) return;
    }
    if (!st.EnterPhase(id, Phase::Handler)) return;
    RunCaught(req, w, [&] { st.handler(req, w); });
    if (!w.Finish()) return;
  }
}

// Nothing a caller sends, and nothing a handler throws, leaves this function.
void ServeConnection(HttpServer::State* st, uint64_t id, tcp::socket sock, std::string peer) {
  try {
    ServeRequests(*st, id, sock, peer);
  } catch (const std::exception& e) {
    kLog.Error("connection failed", logx::Meta{{"error", e.what()}, {"peer", peer}});
  } catch (...) {
    kLog.Error("connection failed", logx::Meta{{"peer", peer}});
  }
  st->Close(id, sock);
}

}  // namespace

Result<std::unique_ptr<HttpServer>> HttpServer::Create(const ServerOptions& options, Handler handler,
                                                       Admission admit) {
  auto st = std::make_shared<State>();
  st->options = options;
  st->handler = std::move(handler);
  st->admit = std::move(admit);
  boost::system::error_code ec;
  auto open = [&](const std::string& host) {
    ec.clear();
    st->acceptor = tcp::acceptor(st->ioc);
    auto addr = asio::ip::make_address(host, ec);
    if (ec) return;
    tcp::endpoint ep(addr, static_cast<unsigned short>(options.port));
    st->acceptor.open(ep.protocol(), ec);
    if (ec) return;
    if (addr.is_v6()) st->acceptor.set_option(asio::ip::v6_only(false), ec);
    st->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    st->acceptor.bind(ep, ec);
    if (ec) return;
    st->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  };
  open(options.host);
  if (ec && options.host == "::" && ec != asio::error::address_in_use && ec != asio::error::access_denied)
    open("0.0.0.0");
  if (ec) {
    ErrorCode code = ec == asio::error::access_denied ? ErrorCode::PermissionDenied : ErrorCode::Unavailable;
    return Fail(code, "listen tcp :" + std::to_string(options.port) + ": " + ec.message());
  }
  st->listenFd = st->acceptor.native_handle();
  st->boundPort = st->acceptor.local_endpoint().port();
  st->reaper = std::thread([s = st.get()] { s->ReaperLoop(); });
  return std::unique_ptr<HttpServer>(new HttpServer(st));
}

HttpServer::~HttpServer() {
  State& st = *state_;
  {
    std::unique_lock lk(st.mu);
    st.BeginShutdown();
    for (auto& [id, c] : st.conns) st.Kill(c);
    // Every connection ends once its socket is dead, unless a handler is
    // still busy; it is waited for, so nothing outlives the server.
    st.cv.wait(lk, [&] { return st.conns.empty(); });
    st.reaperStop = true;
    st.cv.notify_all();
  }
  if (st.reaper.joinable()) st.reaper.join();
  st.JoinFinished();
  boost::system::error_code ignored;
  st.acceptor.close(ignored);
}

int HttpServer::port() const { return state_->boundPort; }

size_t HttpServer::bodyBytesHeld() const {
  std::lock_guard lk(state_->mu);
  return state_->bodyHeld;
}

size_t HttpServer::liveConnections() const {
  std::lock_guard lk(state_->mu);
  return state_->conns.size();
}

Result<> HttpServer::Serve() {
  State& st = *state_;
  for (;;) {
    boost::system::error_code ec;
    tcp::socket sock(st.ioc);
    st.acceptor.accept(sock, ec);
    st.JoinFinished();
    if (st.ShuttingDown()) break;
    if (ec) {
      if (ec == asio::error::connection_aborted || ec == asio::error::interrupted) continue;
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
        // Out of descriptors: back off briefly instead of spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      return Fail(ErrorCode::Unavailable, "accept: " + ec.message());
    }
    auto ep = sock.remote_endpoint(ec);
    if (ec) continue;  // already gone
    auto addr = Unmapped(ep.address());
    ConnInfo info;
    info.loopback = addr.is_loopback();
    info.host = HostText(addr);
    std::string peer = info.host + ":" + std::to_string(ep.port());
    sock.set_option(tcp::no_delay(true), ec);

    std::lock_guard lk(st.mu);
    if (!st.HasRoom(info.loopback, info.host)) {
      sock.close(ec);
      continue;
    }
    uint64_t id = st.nextId++;
    info.fd = sock.native_handle();
    info.deadline = SteadyClock::now() + st.options.readHeaderTimeout;
    // The thread starts under the lock, so it cannot end before it is
    // recorded.
    try {
      info.thread = std::thread(ServeConnection, &st, id, std::move(sock), std::move(peer));
    } catch (const std::system_error& e) {
      kLog.Error("connection thread not started", logx::Meta{{"error", e.what()}});
      continue;
    }
    st.Count(info, +1);
    info.counted = true;
    st.conns.emplace(id, std::move(info));
  }
  return {};
}

Result<> HttpServer::Shutdown() {
  State& st = *state_;
  std::unique_lock lk(st.mu);
  st.BeginShutdown();
  for (auto& [id, c] : st.conns)
    if (c.phase == Phase::Head) st.Kill(c);
  auto deadline = SteadyClock::now() + st.options.shutdownGrace;
  bool drained = st.cv.wait_until(lk, deadline, [&] { return st.conns.empty(); });
  if (!drained) {
    for (auto& [id, c] : st.conns) st.Kill(c);
    return Fail(ErrorCode::DeadlineExceeded, "context deadline exceeded");
  }
  lk.unlock();
  st.JoinFinished();
  return {};
}

}  // namespace orvo::http
