#include "net/client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "core/util.h"
#include "net/url.h"

namespace orvo::http {

namespace {
// Set once at process shutdown: every transfer still running ends (libcurl
// asks at least once a second) and new ones fail at once.
std::atomic<bool> gAbortTransfers{false};

int OnProgress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return gAbortTransfers.load(std::memory_order_relaxed) ? 1 : 0;
}
}  // namespace

void AbortAllTransfers() { gAbortTransfers.store(true); }

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  ClientResponse* res;
  size_t maxBytes;
  bool tooLarge = false;
  // Set by the first status line: the peer has answered this request.
  bool answered = false;
};

// A request body that libcurl reads through a callback, so that it has to ask
// before sending it a second time. libcurl sends a request again on a fresh
// connection when a kept connection turns out dead before any answer; for a
// request with a body the peer may already have acted on, that would make one
// call into two. A rewind is allowed before anything was read, and after the
// peer answered (a redirect or an authentication round), never in between:
// the transfer then fails and the caller decides about a retry.
struct BodySource {
  std::string_view data;
  const Transfer* transfer = nullptr;
  size_t pos = 0;
};

size_t ReadBody(char* buffer, size_t size, size_t n, void* user) {
  auto* src = static_cast<BodySource*>(user);
  size_t len = std::min(size * n, src->data.size() - src->pos);
  std::memcpy(buffer, src->data.data() + src->pos, len);
  src->pos += len;
  return len;
}

int SeekBody(void* user, curl_off_t offset, int origin) {
  auto* src = static_cast<BodySource*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > src->data.size())
    return CURL_SEEKFUNC_FAIL;
  if (src->pos != 0 && !src->transfer->answered) return CURL_SEEKFUNC_FAIL;
  src->pos = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->res->body.size() + len > t->maxBytes) {
    t->tooLarge = true;
    return 0;
  }
  t->res->body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new status line (after a redirect or a 100 Continue) starts a new header set.
    t->answered = true;
    t->res->headers.Clear();
    return len;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos)
    t->res->headers.Add(util::Trim(line.substr(0, colon)), util::Trim(line.substr(colon + 1)));
  return len;
}

using VerifyFn = std::function<bool(std::string_view)>;

int VerifyCallback(int /*preverified*/, X509_STORE_CTX* store) {
  // Chain errors are ignored: the pin of the leaf certificate decides.
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (!ssl) return 0;
  auto* fn = static_cast<const VerifyFn*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  if (!fn || !cert) return 0;
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  if (len <= 0) return 0;
  bool ok = false;
  try {
    ok = (*fn)(std::string_view(reinterpret_cast<const char*>(der), static_cast<size_t>(len)));
  } catch (...) {
    ok = false;
  }
  OPENSSL_free(der);
  return ok ? 1 : 0;
}

CURLcode OnSslContext(CURL*, void* sslctx, void* user) {
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  SSL_CTX_set_app_data(ctx, user);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, VerifyCallback);
  return CURLE_OK;
}

}  // namespace

struct HttpClient::Pool {
  std::mutex mu;
  std::vector<CURL*> idle;

  CURL* Take() {
    {
      std::lock_guard lk(mu);
      if (!idle.empty()) {
        CURL* c = idle.back();
        idle.pop_back();
        curl_easy_reset(c);
        return c;
      }
    }
    return curl_easy_init();
  }
  void Give(CURL* c) {
    std::lock_guard lk(mu);
    if (idle.size() < 64) idle.push_back(c);
    else curl_easy_cleanup(c);
  }
  ~Pool() {
    for (CURL* c : idle) curl_easy_cleanup(c);
  }
};

// libcurl (and the TLS library under it) is set up by the first transfer, not
// by making a client: an agent that sends nothing never loads that code.
HttpClient::HttpClient(ClientOptions options) : options_(std::move(options)), pool_(std::make_unique<Pool>()) {}

HttpClient::~HttpClient() = default;

Result<ClientResponse> HttpClient::Do(const ClientRequest& req) const {
  for (const auto& [k, v] : req.headers.fields()) {
    auto bad = [](std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; };
    if (bad(k) || bad(v) || k.find(':') != std::string::npos)
      return Fail(ErrorCode::InvalidArgument, "invalid header field value for \"" + k + "\"");
  }
  if (gAbortTransfers.load(std::memory_order_relaxed)) return Fail(ErrorCode::Unavailable, "shutting down");
  GlobalInit();
  CURL* c = pool_->Take();
  if (!c) return Fail(ErrorCode::Internal, "curl_easy_init failed");
  ClientResponse res;
  Transfer transfer{&res, options_.maxResponseBytes};
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  if (options_.connectTimeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connectTimeout.count()));
  if (options_.noProxy) curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, options_.followRedirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  if (options_.verifyPeer) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, OnSslContext);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, const_cast<VerifyFn*>(&options_.verifyPeer));
  }

  // The pinned address of the URL's host:port, as libcurl's own resolve entry.
  curl_slist* resolve = nullptr;
  if (!req.connectAddress.empty()) {
    auto parts = ParseURL(req.url);
    if (!parts || parts->host.starts_with('[')) {
      pool_->Give(c);
      return Fail(ErrorCode::InvalidArgument, "cannot pin the address of \"" + req.url + "\"");
    }
    std::string port = !parts->port.empty() ? parts->port : parts->scheme == "https" ? "443" : "80";
    std::string address = req.connectAddress.find(':') != std::string::npos ? "[" + req.connectAddress + "]"
                                                                             : req.connectAddress;
    resolve = curl_slist_append(resolve, (parts->host + ":" + port + ":" + address).c_str());
    curl_easy_setopt(c, CURLOPT_RESOLVE, resolve);
  }

  curl_mime* mime = nullptr;
  // Every body goes out through BodySource (see there); they must stay in
  // place until the transfer ends.
  std::vector<BodySource> sources;
  sources.reserve(std::max<size_t>(req.form.size(), 1));
  if (!req.form.empty()) {
    mime = curl_mime_init(c);
    for (const auto& p : req.form) {
      curl_mimepart* part = curl_mime_addpart(mime);
      curl_mime_name(part, p.name.c_str());
      BodySource& src = sources.emplace_back(BodySource{p.data, &transfer});
      curl_mime_data_cb(part, static_cast<curl_off_t>(p.data.size()), ReadBody, SeekBody,
                        nullptr, &src);
      if (!p.filename.empty()) curl_mime_filename(part, p.filename.c_str());
      if (!p.contentType.empty()) curl_mime_type(part, p.contentType.c_str());
    }
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime);
    if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (req.method == "GET" && req.body.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    BodySource& src = sources.emplace_back(BodySource{req.body, &transfer});
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(c, CURLOPT_READFUNCTION, ReadBody);
    curl_easy_setopt(c, CURLOPT_READDATA, &src);
    curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, SeekBody);
    curl_easy_setopt(c, CURLOPT_SEEKDATA, &src);
    if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  // libcurl adds Accept, Expect and a form Content-Type on its own; an empty
  // value removes a header the caller did not ask for.
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.headers.fields()) {
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    headers = curl_slist_append(headers, line.c_str());
  }
  for (const char* name : {"Accept", "Expect", "Content-Type"})
    if (!req.headers.Has(name) && !(req.form.size() && std::strcmp(name, "Content-Type") == 0))
      headers = curl_slist_append(headers, (std::string(name) + ":").c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);

  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  char* effective = nullptr;
  curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
  if (effective) res.effectiveUrl = effective;
  long osErrno = 0;
  curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &osErrno);

  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_MIMEPOST, nullptr);
  curl_easy_setopt(c, CURLOPT_RESOLVE, nullptr);
  curl_slist_free_all(resolve);
  curl_slist_free_all(headers);
  curl_mime_free(mime);
  pool_->Give(c);

  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    if (transfer.tooLarge) detail = "response body exceeds " + std::to_string(options_.maxResponseBytes) + " bytes";
    // The OS error is only meaningful for a failed connect; a pooled handle
    // keeps the one of an earlier transfer.
    if (osErrno != 0 && rc == CURLE_COULDNT_CONNECT) {
      std::string os = std::strerror(static_cast<int>(osErrno));
      if (detail.find(os) == std::string::npos) detail += ": " + os;
    }
    std::string method = req.method.empty() ? "GET" : req.method;
    std::string msg = method + " \"" + req.url + "\": " + detail;
    return Fail(rc == CURLE_OPERATION_TIMEDOUT ? ErrorCode::DeadlineExceeded : ErrorCode::Unavailable, msg);
  }
  res.status = static_cast<int>(status);
  return res;
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

}  // namespace orvo::http
