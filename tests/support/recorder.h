/*
 * Keeps what a handler writes in plain fields for a test to read, and builds the request to hand
 * to it.
 */
#pragma once
// An in-memory ResponseWriter for calling a handler directly.

#include <string>

#include "net/http.h"

namespace orvo::testing {

class Recorder final : public http::ResponseWriter {
 public:
  http::Headers& header() override { return headers; }
  void WriteHeader(int s) override {
    if (code == 0) code = s;
  }
  bool Write(std::string_view data) override {
    if (code == 0) code = 200;
    body.append(data);
    return true;
  }
  bool Flush() override {
    ++flushes;
    return true;
  }
  // code stays 0 until the handler answers, so a test can tell a silent handler from one that sent
  // 200.
  int status() const override { return code == 0 ? 200 : code; }

  http::Headers headers;
  int code = 0;
  std::string body;
  int flushes = 0;
};

// A request as the server would hand it over.
inline http::Request MakeRequest(std::string method, std::string path, std::string remote = "127.0.0.1:5555") {
  http::Request r;
  r.method = std::move(method);
  // target takes its copy before the query is cut off: "/a?b=1" gives target "/a?b=1", rawQuery
  // "b=1" and path "/a".
  r.target = path;
  auto q = path.find('?');
  if (q != std::string::npos) {
    r.rawQuery = path.substr(q + 1);
    path.resize(q);
  }
  r.path = std::move(path);
  r.remoteAddr = std::move(remote);
  return r;
}

}  // namespace orvo::testing
