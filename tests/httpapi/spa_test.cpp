/*
 * Runs a real server over a temporary UI folder and checks how files, the index fallback,
 * redirects, conditional requests and byte ranges are answered. Most requests go through an HTTP
 * client that does not follow redirects; targets that must arrive exactly as written are sent over
 * a raw connection. The fixture writes the files first and then starts the server on their folder,
 * with one ordinary route beside the static handler.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "net/client.h"
#include "raw_client.h"
#include "server_harness.h"
#include "temp_dir.h"

namespace orvo::httpapi {
namespace {

namespace fs = std::filesystem;
using testing::ServerHarness;
using testing::TempDir;

class SpaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui_.Write("index.html", "<!doctype html><title>kiosk</title>");
    ui_.Write("assets/app.js", "console.log(1)");
    // The range test counts on exactly 1000 bytes.
    ui_.Write("videos/loop.mp4", std::string(1000, 'v'));
    ui_.Write("data.unknownext", "plain words");
    outside_.Write("secret.txt", "do not serve");
    // The link lies inside the UI folder but points out of it, so a check on the request path
    // alone would not notice.
    fs::create_symlink(outside_ / "secret.txt", ui_ / "assets/link.txt");
    harness_ = std::make_unique<ServerHarness>(ui_.path(), [](Server& s) {
      s.Mux().Handle("/health", [](const http::Request&, http::ResponseWriter& w) { w.Write("ok"); });
      s.RegisterStaticAndSPA();
    });
  }

  http::ClientResponse Get(const std::string& path, http::Headers h = {}) {
    http::ClientRequest r;
    r.url = harness_->url(path);
    r.headers = std::move(h);
    // A failed exchange is recorded as a test failure and yields an empty response, so callers can
    // go on reading fields without touching a missing result.
    auto res = client_.Do(r);
    EXPECT_TRUE(res) << res.error().message;
    return res ? *res : http::ClientResponse{};
  }

  // Sends the target byte for byte, dot segments included. "Connection: close" makes the server
  // end the connection, which is what lets ReadAll return.
  std::string RawStatusLine(const std::string& target) {
    testing::RawConnection c(harness_->port());
    c.Send("GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    std::string all = c.ReadAll();
    return all.substr(0, all.find("\r\n"));
  }

  // The folders are declared before the harness, so they are destroyed after it and the server
  // never outlives its files.
  TempDir ui_, outside_;
  std::unique_ptr<ServerHarness> harness_;
  http::HttpClient client_{{.followRedirects = false}};
};

TEST_F(SpaTest, ServesFilesAndFallsBackToIndex) {
  auto root = Get("/");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.body, "<!doctype html><title>kiosk</title>");
  EXPECT_EQ(root.headers.Get("Content-Type"), "text/html; charset=utf-8");
  // A path that names no file gets the index with status 200, so a reload of a page inside the app
  // works.
  auto deep = Get("/patients/42");
  EXPECT_EQ(deep.status, 200);
  EXPECT_EQ(deep.body, root.body);
  auto js = Get("/assets/app.js");
  EXPECT_EQ(js.body, "console.log(1)");
  EXPECT_EQ(js.headers.Get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(Get("/data.unknownext").headers.Get("Content-Type"), "text/plain; charset=utf-8");
  // A missing script or video must be a 404: the index in its place would reach the browser as
  // HTML under the wrong name.
  auto missing = Get("/assets/missing.js");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_EQ(Get("/videos/none.mp4").status, 404);
  EXPECT_EQ(Get("/health").body, "ok");
  auto redirect = Get("/index.html");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.headers.Get("Location"), "/");
}

TEST_F(SpaTest, NeverServesOutsideTheUIFolder) {
  // The two dots are refused even though they are not a path segment of their own.
  EXPECT_EQ(Get("/a..b").status, 400);
  EXPECT_EQ(Get("/assets/..%2f..%2fetc/passwd").status, 301);  // cleaned first, then served from the UI folder
  EXPECT_EQ(RawStatusLine("/../../etc/passwd"), "HTTP/1.1 301 Moved Permanently");
  EXPECT_EQ(RawStatusLine("/%2e%2e/%2e%2e/etc/passwd"), "HTTP/1.1 301 Moved Permanently");
  auto cleaned = Get("/etc/passwd");  // what the redirects lead to: the index, not the system file
  EXPECT_EQ(cleaned.body, "<!doctype html><title>kiosk</title>");
  // The target of the link exists, so this 404 comes from its lying outside the folder.
  EXPECT_EQ(Get("/assets/link.txt").status, 404);
}

TEST_F(SpaTest, ConditionalAndRangeRequests) {
  auto full = Get("/videos/loop.mp4");
  ASSERT_EQ(full.status, 200);
  std::string lastModified = full.headers.Get("Last-Modified");
  ASSERT_FALSE(lastModified.empty());
  EXPECT_EQ(full.headers.Get("Accept-Ranges"), "bytes");

  http::Headers ims;
  // Sending the server's own date back means "not changed since", hence 304. The 1994 date is
  // older than the file, so the whole file is sent again.
  ims.Set("If-Modified-Since", lastModified);
  EXPECT_EQ(Get("/videos/loop.mp4", ims).status, 304);
  ims.Set("If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(Get("/videos/loop.mp4", ims).status, 200);

  struct Case { const char* range; int status; const char* contentRange; size_t length; };
  // For 1000 bytes, "990-" runs to byte 999 and gives 10 bytes, and "-5" means the last five, 995
  // to 999. A start past the end gives 416 with the bare size. Several ranges or an unknown unit
  // are ignored, and the whole file comes with 200.
  for (Case c : {Case{"bytes=0-9", 206, "bytes 0-9/1000", 10}, {"bytes=990-", 206, "bytes 990-999/1000", 10},
                 {"bytes=-5", 206, "bytes 995-999/1000", 5}, {"bytes=5000-", 416, "bytes */1000", 0},
                 {"bytes=0-1,5-6", 200, "", 1000}, {"items=0-1", 200, "", 1000}}) {
    http::Headers h;
    h.Set("Range", c.range);
    auto res = Get("/videos/loop.mp4", h);
    EXPECT_EQ(res.status, c.status) << c.range;
    EXPECT_EQ(res.headers.Get("Content-Range"), c.contentRange) << c.range;
    if (c.status != 416) {
      EXPECT_EQ(res.body.size(), c.length) << c.range;
    }
  }
}

TEST(Spa, MissingUIFolderAnswers404AndKeepsRoutes) {
  TempDir home;
  // "no-ui" is never created. The server must still start, answer 404 for pages and keep its other
  // routes.
  ServerHarness h(home / "no-ui", [](Server& s) {
    s.Mux().Handle("/health", [](const http::Request&, http::ResponseWriter& w) { w.Write("ok"); });
    s.RegisterStaticAndSPA();
  });
  http::HttpClient c({});
  http::ClientRequest r;
  r.url = h.url("/");
  EXPECT_EQ(c.Do(r)->status, 404);
  r.url = h.url("/health");
  EXPECT_EQ(c.Do(r)->body, "ok");
}

}  // namespace
}  // namespace orvo::httpapi
