/*
 * Answers a request with one file from disk. A request can leave early as a redirect for index
 * pages, as not found, as not modified, as an unsatisfiable range, or as a HEAD that stops after
 * the headers; what remains streams the body. The content type comes from the extension, with the
 * file's first bytes as fallback. The range result decides both the status and which bytes are
 * sent.
 */
#include "net/static_files.h"

#include <charconv>
#include <fstream>

#include "core/util.h"
#include "net/router.h"

namespace orvo::http {

namespace fs = std::filesystem;

// The returned view points at a string literal, so it outlives the filename passed in; ServeFile
// depends on this, as it passes a temporary string.
std::string_view ContentTypeForExtension(std::string_view filename) {
  size_t dot = filename.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext = util::ToLower(filename.substr(dot));
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".map", "application/json"},          {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},   {".svg", "image/svg+xml"},
      {".png", "image/png"},                 {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},               {".gif", "image/gif"},
      {".webp", "image/webp"},               {".ico", "image/vnd.microsoft.icon"},
      {".avif", "image/avif"},               {".woff", "font/woff"},
      {".woff2", "font/woff2"},              {".ttf", "font/ttf"},
      {".otf", "font/otf"},                  {".mp4", "video/mp4"},
      {".webm", "video/webm"},               {".ogg", "video/ogg"},
      {".mp3", "audio/mpeg"},                {".wav", "audio/wav"},
      {".pdf", "application/pdf"},           {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"},
  };
  for (const auto& [e, t] : kTypes)
    if (e == ext) return t;
  return {};
}

// Signatures at the very start are tested first, then HTML, then plain text versus binary. An
// empty head matches nothing and ends as plain text.
std::string_view SniffContentType(std::string_view head) {
  if (head.starts_with("%PDF-")) return "application/pdf";
  if (head.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (head.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) return "image/gif";
  std::string lower = util::ToLower(util::Trim(head.substr(0, 64)));
  if (lower.starts_with("<!doctype html") || lower.starts_with("<html")) return "text/html; charset=utf-8";
  // One control byte outside tab, LF, FF, CR and ESC marks the data as binary. Bytes from 0x80 up
  // pass, so UTF-8 text stays text; the unsigned type is needed for that, as a signed char would
  // make them negative and below 0x20.
  for (unsigned char c : head)
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) || c == 0x7f)
      return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

namespace {

// Parses a single "bytes=a-b" range against size; false when the header is
// not one satisfiable range (several ranges are ignored and served whole).
enum class RangeResult { None, Ok, Unsatisfiable };

// None makes the caller send the whole file with 200, and Unsatisfiable becomes a 416. With size
// 1000, "bytes=200-299" gives start 200 and len 100, while "bytes=900-" and "bytes=-100" both give
// start 900 and len 100.
RangeResult ParseRange(std::string_view h, uint64_t size, uint64_t* start, uint64_t* len) {
  if (!h.starts_with("bytes=")) return RangeResult::None;
  h.remove_prefix(6);
  if (h.find(',') != std::string_view::npos) return RangeResult::None;
  h = util::Trim(h);
  size_t dash = h.find('-');
  if (dash == std::string_view::npos) return RangeResult::None;
  std::string_view a = util::Trim(h.substr(0, dash)), b = util::Trim(h.substr(dash + 1));
  auto num = [](std::string_view s, uint64_t* v) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
    // The whole text must be digits: a sign, trailing characters or a number too large for 64 bits
    // fails, and the range is then ignored.
    return ec == std::errc() && p == s.data() + s.size() && !s.empty();
  };
  uint64_t x = 0, y = 0;
  if (a.empty()) {  // suffix range: the last y bytes
    if (!num(b, &y)) return RangeResult::None;
    if (y == 0) return RangeResult::Unsatisfiable;
    if (y > size) y = size;
    *start = size - y;
    *len = y;
    return RangeResult::Ok;
  }
  if (!num(a, &x)) return RangeResult::None;
  if (x >= size) return RangeResult::Unsatisfiable;
  if (b.empty()) {
    y = size - 1;
  } else {
    if (!num(b, &y) || y < x) return RangeResult::None;
    if (y >= size) y = size - 1;
  }
  *start = x;
  *len = y - x + 1;
  return RangeResult::Ok;
}

int64_t ModTimeSeconds(const fs::path& p) {
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  if (ec) return 0;
  auto sys = std::chrono::file_clock::to_sys(t);
  return std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
}

}  // namespace

void ServeFile(const Request& req, ResponseWriter& w, const fs::path& file) {
  constexpr std::string_view kIndex = "/index.html";
  // The redirect keeps the slash: "/docs/index.html" has 16 characters and the suffix 11, so the
  // first 6, "/docs/", remain.
  if (req.path.ends_with(kIndex)) {
    w.header().Set("Location",
                   LocalLocation(std::string_view(req.path).substr(0, req.path.size() - kIndex.size() + 1), req.rawQuery));
    w.WriteHeader(301);
    return;
  }
  std::ifstream in(file, std::ios::binary);
  std::error_code ec;
  uint64_t size = fs::file_size(file, ec);
  if (!in || ec) return NotFound(w);

  int64_t mtime = ModTimeSeconds(file);
  w.header().Set("Last-Modified", FormatHTTPDate(mtime));
  std::string ims = req.headers.Get("If-Modified-Since");
  int64_t since = 0;
  // HTTP dates carry whole seconds, which is why mtime is cut to seconds too; with a fraction left
  // in, an unchanged file would look newer than the date the client echoes.
  if ((req.method == "GET" || req.method == "HEAD") && !ims.empty() && ParseHTTPDate(ims, &since) &&
      mtime <= since) {
    w.header().Del("Content-Type");
    w.WriteHeader(304);
    return;
  }

  std::string_view type = ContentTypeForExtension(file.filename().string());
  if (type.empty()) {
    char head[512];
    in.read(head, sizeof head);
    type = SniffContentType(std::string_view(head, static_cast<size_t>(in.gcount())));
    // A file shorter than the buffer leaves the stream in a failed state, and seekg would do
    // nothing until that is cleared.
    in.clear();
    in.seekg(0);
  }
  w.header().Set("Content-Type", std::string(type));
  w.header().Set("Accept-Ranges", "bytes");

  uint64_t start = 0, len = size;
  int status = 200;
  switch (ParseRange(req.headers.Get("Range"), size, &start, &len)) {
    case RangeResult::None: break;
    case RangeResult::Unsatisfiable:
      w.header().Set("Content-Range", "bytes */" + std::to_string(size));
      return WriteText(w, 416, "invalid range: failed to overlap");
    case RangeResult::Ok:
      status = 206;
      w.header().Set("Content-Range", "bytes " + std::to_string(start) + "-" +
                                          std::to_string(start + len - 1) + "/" + std::to_string(size));
      break;
  }
  w.header().Set("Content-Length", std::to_string(len));
  w.WriteHeader(status);
  if (req.method == "HEAD") return;
  in.seekg(static_cast<std::streamoff>(start));
  std::string chunk(64 * 1024, '\0');
  while (len > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(len, chunk.size()));
    in.read(chunk.data(), static_cast<std::streamsize>(want));
    size_t got = static_cast<size_t>(in.gcount());
    // Nothing more can be read although len is not used up, as when the file shrank meanwhile;
    // without this exit the loop would never end.
    if (got == 0) break;
    if (!w.Write(std::string_view(chunk.data(), got)) || !w.Flush()) return;
    len -= got;
  }
}

}  // namespace orvo::http
