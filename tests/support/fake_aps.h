#pragma once
// A stand-in for T2med's application server: a real HTTPS server on a free
// loopback port with a certificate made at test time. It records every
// request, answers from the test's script and can switch to another
// certificate, so tests see exactly what a pinned client sent where.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/json.h"
#include "net/http.h"

namespace orvo::testing {

// A self-signed certificate (EC P-256) with its key, in PEM, and the
// certificate's DER bytes.
struct TestCertificate {
  std::string certPem;
  std::string keyPem;
  std::string der;

  static TestCertificate Generate(std::string_view commonName = "fake-aps");
  // SHA-256 of the DER bytes as 64 lower-case hex digits.
  std::string Sha256Hex() const;
};

struct ApsCall {
  std::string method;
  std::string path;  // with the query, as sent
  http::Headers headers;
  std::string body;
};

struct ApsReply {
  int status = 200;
  std::string body;  // sent as application/json
  // When valid, the reply waits until it is ready (at most 30 s): the test
  // decides when a slow APS answers.
  std::shared_future<void> hold;
};

class FakeAps {
 public:
  enum class Mode {
    Tls,        // HTTPS with the current certificate
    PlainHttp,  // plain HTTP: a TLS client meets a server that does not speak it
  };

  explicit FakeAps(Mode mode = Mode::Tls, TestCertificate cert = TestCertificate::Generate());
  ~FakeAps();
  FakeAps(const FakeAps&) = delete;
  FakeAps& operator=(const FakeAps&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string hostPort() const;

  // The reply for a path (compared without the query). Paths without an
  // answer get 404 with an empty object.
  void Answer(const std::string& path, ApsReply reply);
  void AnswerJson(const std::string& path, const json& body) {
    Answer(path, ApsReply{200, DumpJSON(body)});
  }
  // Replaces the table with a function of the request.
  void SetHandler(std::function<ApsReply(const ApsCall&)> handler);
  // Answers every setup and self-check-in path as a working APS 25.4.0
  // does (station 4711, session handle "S-1", patient Erika Mustermann);
  // tests replace single paths with Answer.
  void AnswerSelfCheckin();

  // Handshakes from now on present this certificate.
  void SwapCertificate(TestCertificate cert);
  TestCertificate certificate() const;

  std::vector<ApsCall> Calls() const;
  // The calls of one path (compared without the query), in arrival order.
  std::vector<ApsCall> CallsTo(std::string_view path) const;
  // Waits until n calls of path arrived; false after the timeout.
  bool WaitForCalls(std::string_view path, size_t n,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // TLS handshakes that completed on the server side.
  int Handshakes() const { return handshakes_.load(); }
  // Of those, the ones that resumed an earlier TLS session (and so carried
  // no certificate).
  int ResumedHandshakes() const { return resumed_.load(); }

  struct Context;

 private:
  void serve();
  void serveConnection(int fd);
  ApsReply replyFor(const ApsCall& call);

  Mode mode_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> handshakes_{0};
  std::atomic<int> resumed_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable callsCv_;
  TestCertificate cert_;
  std::shared_ptr<Context> ctx_;
  std::map<std::string, ApsReply> answers_;
  std::function<ApsReply(const ApsCall&)> handler_;
  std::vector<ApsCall> calls_;
  std::thread thread_;
  // One thread per connection, so a held reply does not stop the others.
  std::vector<std::thread> connections_;
};

}  // namespace orvo::testing
