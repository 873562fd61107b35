/*
 * Exercises routing, path cleaning and decoding, and HTTP dates in memory, without a socket. The
 * routing tests fill a fresh Router, serve requests into a Recorder, and then look at which
 * pattern ran or which status and Location came back.
 */
#include "net/router.h"

#include <gtest/gtest.h>

#include "recorder.h"

namespace orvo::http {
namespace {

using testing::MakeRequest;
using testing::Recorder;

TEST(Router, LongestPatternWinsExactOrSubtree) {
  Router mux;
  std::string hit;
  for (std::string p : {"/", "/sync/", "/sync/status", "/health", "/proxy/"})
    mux.Handle(p, [p, &hit](const Request&, ResponseWriter&) { hit = p; });
  struct Case { const char* path; const char* pattern; };
  // A pattern ending in a slash covers what lies below it, others match only themselves. So
  // /sync/status/more goes to /sync/, and /health/x falls through to the root.
  for (Case c : {Case{"/health", "/health"}, {"/health/x", "/"}, {"/sync/status", "/sync/status"},
                 {"/sync/status/more", "/sync/"}, {"/sync/config", "/sync/"}, {"/proxy/api/v1/x", "/proxy/"},
                 {"/elsewhere", "/"}, {"/", "/"}, {"/health/", "/"}, {"/sync/status/", "/sync/"},
                 {"/sync/", "/sync/"}, {"/a..b/c", "/"}}) {
    Recorder w;
    // Otherwise a request that reaches no handler could pass on the pattern left by the case
    // before.
    hit.clear();
    mux.Serve(MakeRequest("GET", c.path), w);
    EXPECT_EQ(hit, c.pattern) << c.path;
  }
}

TEST(Router, RedirectsUncleanPathsAndSubtreeRoots) {
  Router mux;
  mux.Handle("/sync/", [](const Request&, ResponseWriter& w) { w.WriteHeader(200); });
  struct Case { const char* path; const char* location; };
  // Cleaning /sync/x/.. gives /sync without a slash, so a client following it is redirected once
  // more, as in the first case.
  for (Case c : {Case{"/sync", "/sync/"}, {"/a/../sync/x", "/sync/x"}, {"//sync//x", "/sync/x"},
                 {"/sync/./x?q=1", "/sync/x?q=1"}, {"/sync/x/.", "/sync/x"}, {"/sync/x/..", "/sync"},
                 {"/sync//", "/sync/"}, {"/sync/x//y/", "/sync/x/y/"}, {"sync/x", "/sync/x"}}) {
    Recorder w;
    mux.Serve(MakeRequest("GET", c.path), w);
    EXPECT_EQ(w.code, 301) << c.path;
    EXPECT_EQ(w.headers.Get("Location"), c.location) << c.path;
  }
  Recorder w;
  mux.Serve(MakeRequest("GET", "/nothing"), w);
  EXPECT_EQ(w.code, 404);
  EXPECT_EQ(w.body, "404 page not found\n");
}

TEST(Router, CleanAndDecode) {
  EXPECT_EQ(CleanPath(""), "/");
  EXPECT_EQ(CleanPath("/../../etc/passwd"), "/etc/passwd");
  EXPECT_EQ(CleanPath("/a/b/"), "/a/b/");
  EXPECT_EQ(CleanPath("/a..b"), "/a..b");
  std::string out;
  // Decoding does not clean: %2e%2e comes out as a live dot-dot segment, so CleanPath has to run
  // on the decoded text.
  EXPECT_TRUE(DecodePath("/%2e%2e/x%20y", &out));
  EXPECT_EQ(out, "/../x y");
  EXPECT_FALSE(DecodePath("/bad%2", &out));
  EXPECT_FALSE(DecodePath("/bad%zz", &out));
}

TEST(HttpDate, FormatsAndParses) {
  EXPECT_EQ(FormatHTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  int64_t t = 0;
  for (const char* s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
    ASSERT_TRUE(ParseHTTPDate(s, &t)) << s;
    EXPECT_EQ(t, 784111777) << s;
  }
  EXPECT_FALSE(ParseHTTPDate("yesterday", &t));
}

}  // namespace
}  // namespace orvo::http
