// Uses each third-party library once, the way the agent does:
//   1. writes a zip (libzip, deflate through zlib) and reads it back;
//   2. fetches an HTTPS URL with libcurl over OpenSSL twice: refused without
//      the given CA file, verified and read with it;
//   3. answers one HTTP request with Boost.Beast on 127.0.0.1, writing the
//      port it listens on to <port file> first.
// windows_smoke <zip path> <https url> <ca file> <port file>
// Exits 0 when all three worked; prints what failed otherwise.
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <curl/curl.h>
#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <zip.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

const std::string kZipText = "Anmeldung Praxis: " + std::string(2000, 'x');

bool zip_round_trip(const std::string& path) {
  std::remove(path.c_str());
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_EXCL, &err);
  if (!z) return fmt::print("zip_open for writing failed: {}\n", err), false;
  zip_source_t* src = zip_source_buffer(z, kZipText.data(), kZipText.size(), 0);
  if (!src || zip_file_add(z, "daten/text.txt", src, ZIP_FL_ENC_UTF_8) < 0) {
    fmt::print("zip_file_add failed: {}\n", zip_strerror(z));
    zip_source_free(src);
    zip_discard(z);
    return false;
  }
  if (zip_close(z) != 0) return fmt::print("zip_close failed: {}\n", zip_strerror(z)), false;

  z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!z) return fmt::print("zip_open for reading failed: {}\n", err), false;
  zip_stat_t st;
  std::string back;
  bool ok = zip_stat(z, "daten/text.txt", 0, &st) == 0 && st.comp_method == ZIP_CM_DEFLATE &&
            st.comp_size < st.size;
  if (zip_file_t* f = ok ? zip_fopen(z, "daten/text.txt", 0) : nullptr) {
    back.resize(st.size);
    ok = zip_fread(f, back.data(), back.size()) == static_cast<zip_int64_t>(back.size());
    zip_fclose(f);
  }
  zip_discard(z);
  ok = ok && back == kZipText;
  const auto* bytes = reinterpret_cast<const Bytef*>(kZipText.data());
  ok = ok && crc32(0, bytes, static_cast<uInt>(kZipText.size())) == st.crc;
  fmt::print("zip: {}\n", ok ? "written, deflated and read back" : "read back differs");
  return ok;
}

size_t append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// GET url with libcurl; the CA file (empty: none) is the only trust anchor.
CURLcode https_get(const std::string& url, const std::string& ca_file, std::string& body) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  if (!ca_file.empty()) curl_easy_setopt(curl.get(), CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 60L);
  CURLcode rc = curl_easy_perform(curl.get());
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  return rc == CURLE_OK && status != 200 ? CURLE_HTTP_RETURNED_ERROR : rc;
}

// The server's certificate is refused without its CA and accepted with it.
bool https_checks(const std::string& url, const std::string& ca_file) {
  std::string body;
  CURLcode untrusted = https_get(url, "", body);
  if (untrusted == CURLE_OK) return fmt::print("https: accepted an unknown certificate\n"), false;
  body.clear();
  CURLcode rc = https_get(url, ca_file, body);
  bool ok = rc == CURLE_OK && !body.empty();
  fmt::print("https: without the CA \"{}\"; with it {} ({} bytes)\n", curl_easy_strerror(untrusted),
             curl_easy_strerror(rc), body.size());
  return ok;
}

bool serve_once(const std::string& port_file) {
  try {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    std::ofstream(port_file, std::ios::binary) << acceptor.local_endpoint().port() << '\n';
    asio::ip::tcp::socket socket = acceptor.accept();
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(socket, buffer, request);
    nlohmann::json versions = {{"curl", curl_version_info(CURLVERSION_NOW)->version},
                               {"openssl", OpenSSL_version(OPENSSL_VERSION)},
                               {"zlib", zlibVersion()},
                               {"libzip", zip_libzip_version()},
                               {"target", std::string(request.target())}};
    http::response<http::string_body> response{http::status::ok, request.version()};
    response.set(http::field::content_type, "application/json");
    response.body() = versions.dump();
    response.prepare_payload();
    http::write(socket, response);
    socket.shutdown(asio::ip::tcp::socket::shutdown_both);
    fmt::print("http: answered {}\n", std::string_view(request.target()));
    return true;
  } catch (const std::exception& e) {
    fmt::print("http: {}\n", e.what());
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    fmt::print("usage: windows_smoke <zip path> <https url> <ca file> <port file>\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IONBF, 0);  // its output shows even when it hangs
  curl_global_init(CURL_GLOBAL_DEFAULT);
  bool ok = zip_round_trip(argv[1]);
  ok = https_checks(argv[2], argv[3]) && ok;
  ok = serve_once(argv[4]) && ok;
  curl_global_cleanup();
  return ok ? 0 : 1;
}
