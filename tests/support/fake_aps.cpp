/*
 * Runs a small HTTP/1.1 server on a loopback port, over TLS or plain, for tests. The constructor
 * opens the port and starts an accept thread, which gives each connection a thread of its own; in
 * Tls mode that thread does the handshake, reads one request, sends the chosen reply and hangs up.
 * The mutex mu_ guards the recorded calls, the answers, the handler and the current certificate
 * with its context, since the test's thread and the connection threads share them. A parsed
 * request is recorded before its reply is chosen, so a test can wait for a call whose answer is
 * still held back.
 */
#include "fake_aps.h"

#include <arpa/inet.h>

#include <algorithm>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <mutex>
#include <stdexcept>

#include "core/util.h"
#include "net/http.h"

namespace orvo::testing {

namespace {

// The free function is a template argument, so the deleter has no state and a unique_ptr can be
// built from the raw pointer alone.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Turns a failed setup step into an exception that names the step, so a test stops at the cause.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("fake APS: ") + what + " failed");
}

// BIO_get_mem_data points into the BIO's own buffer, so the bytes are copied out before the BIO is
// freed.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

// One connection, plain or TLS.
struct Conn {
  int fd;
  SSL* ssl = nullptr;

  long read(char* buf, size_t n) {
    if (ssl) return SSL_read(ssl, buf, static_cast<int>(n));
    return ::recv(fd, buf, n, 0);
  }
  // One call may take only part of the data: if 4 of 10 bytes go out, the next round sends the
  // other 6. An error or a send timeout ends the loop with false.
  bool writeAll(std::string_view data) {
    while (!data.empty()) {
      long n = ssl ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                   : ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
};

// Reads one request: the head up to the blank line and a Content-Length body.
bool readRequest(Conn& c, ApsCall& call) {
  std::string raw;
  char buf[16384];
  size_t headEnd;
  // Searches the whole text again after each read, so a blank line split across two reads is still
  // found.
  while ((headEnd = raw.find("\r\n\r\n")) == std::string::npos) {
    long n = c.read(buf, sizeof buf);
    // The size is checked before the append, so the text can pass 1 MiB by at most one 16384-byte
    // buffer. A closed connection and a receive timeout also end here.
    if (n <= 0 || raw.size() > (1 << 20)) return false;
    raw.append(buf, static_cast<size_t>(n));
  }
  std::string_view head(raw.data(), headEnd);
  size_t lineEnd = head.find("\r\n");
  std::string_view requestLine = head.substr(0, lineEnd);
  // For "GET /x?a=1 HTTP/1.1" the spaces are at 3 and 10, so the path is the 6 characters from
  // index 4. With no space at all, sp1 + 1 wraps to 0 and the second search fails too, so checking
  // both afterwards is enough.
  size_t sp1 = requestLine.find(' ');
  size_t sp2 = requestLine.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return false;
  call.method = requestLine.substr(0, sp1);
  call.path = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  // The head ends before the blank line's CRLF, so a request without headers has no line end here.
  std::string_view rest = lineEnd == std::string_view::npos ? "" : head.substr(lineEnd + 2);
  while (!rest.empty()) {
    // The last header line has no CRLF left in head; npos then makes the line run to the end and
    // finishes the loop.
    size_t e = rest.find("\r\n");
    std::string_view line = rest.substr(0, e);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos)
      call.headers.Add(util::Trim(line.substr(0, colon)), util::Trim(line.substr(colon + 1)));
    rest = e == std::string_view::npos ? "" : rest.substr(e + 2);
  }
  size_t length = 0;
  std::string cl = call.headers.Get("Content-Length");
  // Text that does not start with a number leaves length at 0, so the loop below does not wait for
  // a body.
  std::from_chars(cl.data(), cl.data() + cl.size(), length);
  // The reads above may already have fetched part of the body. It starts after the 4 bytes of the
  // blank line, and the loop below fetches only what is missing.
  call.body = raw.substr(headEnd + 4);
  while (call.body.size() < length) {
    long n = c.read(buf, sizeof buf);
    if (n <= 0) return false;
    call.body.append(buf, static_cast<size_t>(n));
  }
  return true;
}

std::string responseText(const ApsReply& r) {
  return "HTTP/1.1 " + std::to_string(r.status) + " " + std::string(http::StatusText(r.status)) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(r.body.size()) +
         "\r\nConnection: close\r\n\r\n" + r.body;
}

}  // namespace

// Held by shared_ptr, so a connection keeps the context it started with while SwapCertificate
// installs another. SSL_CTX_free accepts null, which covers a failed SSL_CTX_new.
struct FakeAps::Context {
  SSL_CTX* ctx = nullptr;
  ~Context() { SSL_CTX_free(ctx); }
};

namespace {

std::shared_ptr<FakeAps::Context> makeContext(const TestCertificate& cert) {
  auto c = std::make_shared<FakeAps::Context>();
  c->ctx = SSL_CTX_new(TLS_server_method());
  check(c->ctx != nullptr, "SSL_CTX_new");
  BioPtr certBio(BIO_new_mem_buf(cert.certPem.data(), static_cast<int>(cert.certPem.size())));
  X509Ptr x509(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  BioPtr keyBio(BIO_new_mem_buf(cert.keyPem.data(), static_cast<int>(cert.keyPem.size())));
  PkeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  check(x509 && key, "reading the test certificate");
  // The context takes its own references, so x509 and key may be freed on return. With the
  // certificate set first, SSL_CTX_use_PrivateKey also fails when the key does not belong to it.
  check(SSL_CTX_use_certificate(c->ctx, x509.get()) == 1, "SSL_CTX_use_certificate");
  check(SSL_CTX_use_PrivateKey(c->ctx, key.get()) == 1, "SSL_CTX_use_PrivateKey");
  return c;
}

}  // namespace

TestCertificate TestCertificate::Generate(std::string_view commonName) {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(key != nullptr, "EVP_PKEY_Q_keygen");
  X509Ptr x(X509_new());
  check(x != nullptr, "X509_new");
  // X.509 versions count from zero, so 2 means version 3.
  X509_set_version(x.get(), 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // Clears the top bit, so 0xff becomes 0x7f and the DER form of the serial needs no extra leading
  // zero byte.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
  BN_free(bn);
  // Valid from one hour ago to seven days ahead, so a slightly slow clock does not find it not yet
  // valid.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 7 * 24 * 3600);
  X509_set_pubkey(x.get(), key.get());
  X509_NAME* name = X509_get_subject_name(x.get());
  std::string cn(commonName);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // The issuer is the subject itself, and the key that signs is the certificate's own. The names,
  // dates and key must be set before X509_sign, because the signature covers them.
  X509_set_issuer_name(x.get(), name);
  check(X509_sign(x.get(), key.get(), EVP_sha256()) > 0, "X509_sign");

  TestCertificate out;
  BioPtr certBio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(certBio.get(), x.get());
  out.certPem = bioText(certBio.get());
  BioPtr keyBio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  out.keyPem = bioText(keyBio.get());
  unsigned char* der = nullptr;
  // With a null pointer passed in, i2d_X509 allocates the buffer itself; it is copied into out.der
  // and must then be released with OPENSSL_free.
  int len = i2d_X509(x.get(), &der);
  check(len > 0, "i2d_X509");
  out.der.assign(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

std::string TestCertificate::Sha256Hex() const {
  return util::Sha256Hex(der).value();
}

FakeAps::FakeAps(Mode mode, TestCertificate cert) : mode_(mode), cert_(std::move(cert)) {
  // OpenSSL writes to the socket with write(): a client that hung up early
  // must not end the test program with SIGPIPE.
  static std::once_flag ignorePipe;
  std::call_once(ignorePipe, [] { std::signal(SIGPIPE, SIG_IGN); });
  ctx_ = makeContext(cert_);
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(listenFd_ >= 0, "socket");
  // The port stays zero, so the kernel picks a free one at bind; getsockname below reads which one
  // it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check(::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
  check(::listen(listenFd_, 64) == 0, "listen");
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, so the thread finds the socket and the context ready, and a check that throws
  // earlier leaves no running thread behind.
  thread_ = std::thread([this] { serve(); });
}

// The accept thread is joined first because it alone adds to connections_; after that the list can
// be walked without a lock. The joins wait for open connections, including a reply still on hold.
FakeAps::~FakeAps() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  for (auto& t : connections_) t.join();
  ::close(listenFd_);
}

std::string FakeAps::hostPort() const {
  return "127.0.0.1:" + std::to_string(port_);
}

void FakeAps::Answer(const std::string& path, ApsReply reply) {
  std::lock_guard lk(mu_);
  answers_[path] = std::move(reply);
}

void FakeAps::SetHandler(std::function<ApsReply(const ApsCall&)> handler) {
  std::lock_guard lk(mu_);
  handler_ = std::move(handler);
}

void FakeAps::SwapCertificate(TestCertificate cert) {
  // Built before the lock is taken: an unreadable certificate throws while the old one is still in
  // place, and running connections are not held up by the parsing.
  auto ctx = makeContext(cert);
  std::lock_guard lk(mu_);
  cert_ = std::move(cert);
  ctx_ = std::move(ctx);
}

TestCertificate FakeAps::certificate() const {
  std::lock_guard lk(mu_);
  return cert_;
}

std::vector<ApsCall> FakeAps::Calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

namespace {
std::string_view withoutQuery(std::string_view path) {
  // Turns "/a?x=1" into "/a". Without a question mark find returns npos, and substr keeps the
  // whole path.
  return path.substr(0, path.find('?'));
}
}  // namespace

std::vector<ApsCall> FakeAps::CallsTo(std::string_view path) const {
  std::lock_guard lk(mu_);
  std::vector<ApsCall> out;
  for (const auto& c : calls_)
    if (withoutQuery(c.path) == path) out.push_back(c);
  return out;
}

bool FakeAps::WaitForCalls(std::string_view path, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  // The condition is tested before the first wait, so calls that arrived earlier count as well.
  return callsCv_.wait_for(lk, timeout, [&] {
    return static_cast<size_t>(std::ranges::count_if(
               calls_, [&](const ApsCall& c) { return withoutQuery(c.path) == path; })) >= n;
  });
}

// Writes over entries of the same paths, so a test must call this first and Answer with its own
// replies afterwards.
void FakeAps::AnswerSelfCheckin() {
  const std::string base = "/aps/rest/selfcheckin/v1/";
  AnswerJson(base + "start/versionenabfragen", {{"statusCode", 0}, {"apsVersion", "25.4.0"}});
  AnswerJson(base + "start/stationanmelden", {{"statusCode", 0}, {"stationId", 4711}});
  AnswerJson(base + "einrichten/praxisstrukturabfragen",
             {{"statusCode", 0},
              {"arztrollen", {{{"arztrolleId", 11}, {"bezeichnung", "Dr. Schmidt"}}}},
              {"behandlungsorte", {{{"behandlungsortId", 21}, {"bezeichnung", "Praxis"}}}}});
  AnswerJson(base + "einrichten/terminalsabfragen",
             {{"statusCode", 0}, {"terminals", {{{"terminalId", "T-1"}, {"bezeichnung", "Empfang"}}}}});
  AnswerJson(base + "einrichten/wartebereicheabfragen",
             {{"statusCode", 0},
              {"wartebereiche",
               {{{"wartebereichId", 12}, {"beschreibung", "Wartezimmer 1"}}, {{"wartebereichId", 13}}}}});
  AnswerJson(base + "checkin/karteanfordern", {{"statusCode", 0}, {"sitzungHandle", "S-1"}});
  AnswerJson(base + "checkin/karteeinlesen",
             {{"statusCode", 0},
              {"kartendaten", {{"vorname", "Erika"}, {"nachname", "Mustermann"}, {"geburtsdatum", "1964-08-12"}}}});
  AnswerJson(base + "checkin/karteauswerfen", {{"statusCode", 0}});
  AnswerJson(base + "checkin/karteverarbeiten",
             {{"statusCode", 0},
              {"patientendaten",
               {{"vorname", "Erika"}, {"nachname", "Mustermann"}, {"geburtsdatum", "1964-08-12"}, {"nummer", "1001"}}}});
  AnswerJson(base + "checkin/wartebereicheintragerstellen", {{"statusCode", 0}, {"eintragId", 99}});
}

ApsReply FakeAps::replyFor(const ApsCall& call) {
  // The handler is copied under the lock but called after its release, so it may use methods such
  // as Calls or Answer without a deadlock.
  std::function<ApsReply(const ApsCall&)> handler;
  ApsReply reply{404, "{}", {}};
  {
    std::lock_guard lk(mu_);
    calls_.push_back(call);
    callsCv_.notify_all();
    if (!handler_) {
      auto it = answers_.find(std::string(withoutQuery(call.path)));
      if (it != answers_.end()) reply = it->second;
    } else {
      handler = handler_;
    }
  }
  if (handler) reply = handler(call);
  // Waits without the lock, so other connections are still answered. The valid check is needed
  // because waiting on a future without shared state is undefined.
  if (reply.hold.valid()) reply.hold.wait_for(std::chrono::seconds(30));
  return reply;
}

void FakeAps::serve() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    // Wakes at least every 50 ms, so stop_ is noticed even when no client connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // A client that stalls must not hang the test.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // Finished threads stay in the list until the destructor joins them.
    connections_.emplace_back([this, fd] {
      serveConnection(fd);
      ::close(fd);
    });
  }
}

// One request per connection, then close: every request of a client is a
// new connection with a new handshake.
void FakeAps::serveConnection(int fd) {
  Conn c{fd};
  std::shared_ptr<Context> ctx;
  if (mode_ == Mode::Tls) {
    {
      std::lock_guard lk(mu_);
      // Takes the context once, so a swap affects only handshakes that start later.
      ctx = ctx_;
    }
    c.ssl = SSL_new(ctx->ctx);
    SSL_set_fd(c.ssl, fd);
    // A client that refuses the certificate ends up here: the handshake is not counted and no call
    // is recorded. The caller closes the socket.
    if (SSL_accept(c.ssl) != 1) {
      ERR_clear_error();
      SSL_free(c.ssl);
      return;
    }
    ++handshakes_;
    if (SSL_session_reused(c.ssl)) ++resumed_;
  }
  if (mode_ == Mode::PlainHttp) {
    // Whatever arrived (a TLS client hello) is not HTTP: answer as a plain
    // HTTP server would.
    char buf[4096];
    // These bytes are not recorded as a call, so Calls stays empty in this mode.
    if (c.read(buf, sizeof buf) > 0) c.writeAll(responseText({400, "{}"}));
  } else if (ApsCall call; readRequest(c, call)) {
    c.writeAll(responseText(replyFor(call)));
  }
  if (c.ssl) {
    // Sends the close notice without waiting for the client's own; the caller closes the socket
    // afterwards.
    SSL_shutdown(c.ssl);
    SSL_free(c.ssl);
  }
  ERR_clear_error();
}

}  // namespace orvo::testing
