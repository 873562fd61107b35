#include "net/server.h"

#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "core/logx.h"
#include "net/parse.h"
#include "net/router.h"

namespace orvo::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

namespace {
const logx::Logger kLog("http");

enum class Phase { WaitingForHeader, Busy };

struct ConnInfo {
  int fd = -1;
  Phase phase = Phase::WaitingForHeader;
  SteadyClock::time_point headerDeadline;
  bool closed = false;  // its socket was shut down from outside
};
}  // namespace

struct HttpServer::State {
  ServerOptions options;
  Handler handler;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  int boundPort = 0;

  std::mutex mu;
  std::condition_variable_any cv;
  std::map<uint64_t, ConnInfo> conns;
  uint64_t nextId = 0;
  std::atomic<bool> shuttingDown{false};  // written under mu, read anywhere
  bool reaperStop = false;
  // When the reaper wakes next; an earlier deadline has to wake it sooner.
  SteadyClock::time_point reaperWake = SteadyClock::time_point::max();
  std::stop_source requestStop;  // fired when the shutdown begins
  std::thread reaper;

  // Shuts a socket down from another thread: the blocking read or write on it
  // returns at once. Called with mu held.
  static void Kill(ConnInfo& c) {
    if (!c.closed) {
      ::shutdown(c.fd, SHUT_RDWR);
      c.closed = true;
    }
  }

  void ReaperLoop() {
    std::unique_lock lk(mu);
    while (!reaperStop) {
      auto now = SteadyClock::now();
      auto next = now + std::chrono::hours(1);
      for (auto& [id, c] : conns) {
        if (c.phase != Phase::WaitingForHeader || c.closed) continue;
        if (c.headerDeadline <= now) Kill(c);
        else next = std::min(next, c.headerDeadline);
      }
      reaperWake = next;
      cv.wait_until(lk, next);
    }
  }

  // Returns false when the connection should end instead of reading on.
  bool EnterPhase(uint64_t id, Phase p) {
    std::lock_guard lk(mu);
    auto& c = conns[id];
    if (c.closed) return false;
    c.phase = p;
    if (p == Phase::WaitingForHeader) {
      if (shuttingDown) return false;
      c.headerDeadline = SteadyClock::now() + options.readHeaderTimeout;
      // Deadlines only grow, so the reaper rarely needs waking: only when it
      // sleeps past this one (e.g. nothing was waiting before).
      if (c.headerDeadline < reaperWake) cv.notify_all();
    }
    return true;
  }

  bool ShuttingDown() const { return shuttingDown; }
};

namespace {

std::string PeerAddress(const tcp::socket& s) {
  boost::system::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return {};
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(tcp::socket& sock, bool head, bool keepAlive)
      : sock_(sock), head_(head), keepAlive_(keepAlive) {}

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
      if (!SendHead(std::nullopt)) return false;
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
      if (!head_ && BodyAllowed() && !buffer_.empty()) {
        // Head and body leave in one write.
        auto res = BuildHead(buffer_.size());
        bhttp::response<bhttp::string_body> full(std::move(res.base()), std::move(buffer_));
        boost::system::error_code ec;
        bhttp::write(sock_, full, ec);
        if (ec) failed_ = true;
        return !failed_ && keepAlive_;
      }
      bool announced = head_ && header_.Has("Content-Length");
      if (!SendHead(announced ? std::nullopt : std::optional<size_t>(buffer_.size()))) return false;
      return keepAlive_;
    }
    if (chunked_ && !head_) WriteRaw(bhttp::make_chunk_last());
    return !failed_ && keepAlive_ && !rawWithoutLength_;
  }

  bool failed() const { return failed_; }

 private:
  bool BodyAllowed() const { return status_ >= 200 && status_ != 204 && status_ != 304; }

  bool SendHead(std::optional<size_t> length) {
    auto res = BuildHead(length);
    bhttp::response_serializer<bhttp::empty_body> sr(res);
    boost::system::error_code ec;
    bhttp::write_header(sock_, sr, ec);
    if (ec) failed_ = true;
    return !failed_;
  }

  bhttp::response<bhttp::empty_body> BuildHead(std::optional<size_t> length) {
    bhttp::response<bhttp::empty_body> res;
    res.version(11);
    res.result(static_cast<unsigned>(status_));
    std::string_view reason = StatusText(status_);
    if (!reason.empty()) res.reason(reason);
    for (const auto& [k, v] : header_.fields()) res.insert(k, v);
    if (!res.count(bhttp::field::date)) {
      res.set(bhttp::field::date,
              FormatHTTPDate(std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count()));
    }
    if (BodyAllowed()) {
      if (length) {
        res.content_length(*length);
      } else if (chunked_) {
        res.chunked(true);
      } else if (!header_.Has("Content-Length")) {
        rawWithoutLength_ = true;
      }
    } else {
      res.erase(bhttp::field::content_length);
    }
    res.keep_alive(keepAlive_ && !rawWithoutLength_);
    return res;
  }

  bool SendBody(std::string_view data) {
    if (head_ || !BodyAllowed() || data.empty()) return !failed_;
    if (chunked_) return WriteRaw(bhttp::make_chunk(asio::buffer(data.data(), data.size())));
    return WriteRaw(asio::buffer(data.data(), data.size()));
  }

  template <class Buffers>
  bool WriteRaw(const Buffers& b) {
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

void WriteSimple(tcp::socket& sock, int status, std::string_view text) {
  ConnWriter w(sock, false, false);
  WriteText(w, status, text);
  w.Finish();
}

void ServeConnection(std::shared_ptr<HttpServer::State> st, uint64_t id, tcp::socket sock) {
  beast::flat_buffer buf;
  std::string peer = PeerAddress(sock);
  for (;;) {
    if (!st->EnterPhase(id, Phase::WaitingForHeader)) break;
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<uint32_t>(st->options.maxHeaderBytes));
    parser.body_limit(st->options.maxBodyBytes);
    boost::system::error_code ec;
    bhttp::read_header(sock, buf, parser, ec);
    if (ec) {
      if (ec == bhttp::error::header_limit) WriteSimple(sock, 431, "431 Request Header Fields Too Large");
      else if (ec == bhttp::error::body_limit) WriteSimple(sock, 413, "413 Request Entity Too Large");
      else if (ec != bhttp::error::end_of_stream && ec != asio::error::eof && buf.size() > 0)
        WriteSimple(sock, 400, "400 Bad Request");
      break;
    }
    if (!st->EnterPhase(id, Phase::Busy)) break;
    auto& msg = parser.get();
    if (beast::iequals(msg[bhttp::field::expect], "100-continue")) {
      bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, 11};
      bhttp::write(sock, cont, ec);
      if (ec) break;
    }
    bhttp::read(sock, buf, parser, ec);
    if (ec == bhttp::error::body_limit) {
      WriteSimple(sock, 413, "413 Request Entity Too Large");
      break;
    }
    if (ec) {
      if (ec != asio::error::eof && ec != bhttp::error::end_of_stream) WriteSimple(sock, 400, "400 Bad Request");
      break;
    }
    msg = parser.release();
    Request req;
    req.method = std::string(msg.method_string());
    if (!SplitTarget(msg.target(), req)) {
      WriteSimple(sock, 400, "400 Bad Request");
      break;
    }
    for (const auto& f : msg) req.headers.Add(f.name_string(), f.value());
    req.body = std::move(msg.body());
    req.remoteAddr = peer;
    req.shutdown = st->requestStop.get_token();

    bool keepAlive = msg.keep_alive() && !st->ShuttingDown();
    ConnWriter w(sock, req.method == "HEAD", keepAlive);
    try {
      st->handler(req, w);
    } catch (const std::exception& e) {
      kLog.Error("handler failed", logx::Meta{{"error", e.what()}, {"path", req.path}});
      if (w.status() == 200 && !w.failed()) {
        w.header().Clear();
        WriteText(w, 500, "Internal Server Error");
      }
    }
    if (!w.Finish()) break;
  }
  {
    // Forget the descriptor before closing it, so a shutdown from another
    // thread can never hit a descriptor number that was reused meanwhile.
    std::lock_guard lk(st->mu);
    st->conns.erase(id);
    st->cv.notify_all();
  }
  boost::system::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_send, ignored);
  sock.close(ignored);
}

}  // namespace

Result<std::unique_ptr<HttpServer>> HttpServer::Create(const ServerOptions& options, Handler handler) {
  auto st = std::make_shared<State>();
  st->options = options;
  st->handler = std::move(handler);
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
  st->boundPort = st->acceptor.local_endpoint().port();
  st->reaper = std::thread([s = st.get()] { s->ReaperLoop(); });
  return std::unique_ptr<HttpServer>(new HttpServer(st));
}

HttpServer::~HttpServer() {
  {
    std::lock_guard lk(state_->mu);
    state_->reaperStop = true;
    state_->cv.notify_all();
  }
  if (state_->reaper.joinable()) state_->reaper.join();
}

int HttpServer::port() const { return state_->boundPort; }

size_t HttpServer::liveConnections() const {
  std::lock_guard lk(state_->mu);
  return state_->conns.size();
}

Result<> HttpServer::Serve() {
  auto st = state_;
  for (;;) {
    boost::system::error_code ec;
    tcp::socket sock(st->ioc);
    st->acceptor.accept(sock, ec);
    if (st->ShuttingDown()) break;
    if (ec) {
      if (ec == asio::error::connection_aborted || ec == asio::error::interrupted) continue;
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
        // Out of descriptors: back off briefly instead of spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      return Fail(ErrorCode::Unavailable, "accept: " + ec.message());
    }
    sock.set_option(tcp::no_delay(true), ec);
    std::unique_lock lk(st->mu);
    if (st->conns.size() >= st->options.maxConnections) {
      lk.unlock();
      sock.close(ec);
      continue;
    }
    uint64_t id = st->nextId++;
    auto& info = st->conns[id];
    info.fd = sock.native_handle();
    info.headerDeadline = SteadyClock::now() + st->options.readHeaderTimeout;
    lk.unlock();
    try {
      std::thread(ServeConnection, st, id, std::move(sock)).detach();
    } catch (const std::system_error&) {
      std::lock_guard relock(st->mu);
      st->conns.erase(id);
    }
  }
  boost::system::error_code ignored;
  st->acceptor.close(ignored);
  return {};
}

Result<> HttpServer::Shutdown() {
  auto st = state_;
  std::unique_lock lk(st->mu);
  if (!st->shuttingDown) {
    st->shuttingDown = true;
    st->requestStop.request_stop();
    // Wakes the blocking accept; the acceptor is closed by the serving thread.
    ::shutdown(st->acceptor.native_handle(), SHUT_RDWR);
  }
  for (auto& [id, c] : st->conns)
    if (c.phase == Phase::WaitingForHeader) State::Kill(c);
  auto deadline = SteadyClock::now() + st->options.shutdownGrace;
  bool drained = st->cv.wait_until(lk, deadline, [&] { return st->conns.empty(); });
  if (drained) return {};
  for (auto& [id, c] : st->conns) State::Kill(c);
  return Fail(ErrorCode::DeadlineExceeded, "context deadline exceeded");
}

}  // namespace orvo::http
