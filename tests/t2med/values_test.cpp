/*
 * Pins how loosely typed JSON values are read and what is derived from them: truth, text and
 * integers, a port with its default, version order, the error made from a reply's status code, and
 * the address a URL is dialled at. Each test feeds literals to plain functions and shares no state
 * with the others, so they can run in any order. Numbers and their text form count alike for ports
 * and status codes.
 */
#include "t2med/values.h"

#include <gtest/gtest.h>

#include "t2med/aps_client.h"
#include "t2med/errors.h"

namespace orvo::t2med {
namespace {

// Text converts to an integer only as a whole, after trimming: " 42 " gives 42, but "4x" gives 0.
// Overflow depends on the type: the number 1e20 is clamped to INT64_MAX, while digits in a string
// that do not fit give 0. Fractions are cut towards zero, and true counts as 0.
TEST(Values, TruthyAsStringToInt) {
  struct Case {
    json value;
    bool truthy;
    std::string text;
    std::int64_t integer;
  };
  const Case cases[] = {
      {nullptr, false, "", 0},
      {false, false, "false", 0},
      {true, true, "true", 0},
      {0, false, "0", 0},
      {0.0, false, "0", 0},
      {-7, true, "-7", -7},
      {5.0, true, "5", 5},
      {2.75, true, "2.75", 2},
      {-2.75, true, "-2.75", -2},
      {1e20, true, "100000000000000000000", INT64_MAX},
      {0.1, true, "0.1", 0},
      {"", false, "", 0},
      {" 42 ", true, " 42 ", 42},
      {"+8", true, "+8", 8},
      {"4x", true, "4x", 0},
      {"99999999999999999999", true, "99999999999999999999", 0},
      {json::object(), true, "{}", 0},
      {json::array(), true, "[]", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(truthy(c.value), c.truthy);
    EXPECT_EQ(asString(c.value), c.text);
    EXPECT_EQ(toInt(c.value), c.integer);
  }
  EXPECT_FALSE(truthy(nullptr));
  EXPECT_EQ(asString(nullptr), "");
  EXPECT_EQ(toInt(nullptr), 0);
}

// A missing, zero, empty or null port all mean the default, so a form field left blank needs no
// special handling.
TEST(Values, PortOf) {
  EXPECT_EQ(portOf(json::object()), 16567);
  EXPECT_EQ(portOf({{"port", 0}}), 16567);
  EXPECT_EQ(portOf({{"port", ""}}), 16567);
  EXPECT_EQ(portOf({{"port", nullptr}}), 16567);
  EXPECT_EQ(portOf({{"port", 8443}}), 8443);
  EXPECT_EQ(portOf({{"port", "8443"}}), 8443);
}

// Three parts are compared as numbers, so 25.10 is above 25.4, and missing parts count as 0. A
// fourth part is ignored but must still be numeric.
TEST(Values, Versions) {
  EXPECT_EQ(compareVersions("25.4", "25.4.0"), 0);
  EXPECT_EQ(compareVersions("25.4.0-beta", "25.4.0"), -1);
  // An unreadable version gives -1 on either side. The result therefore does not flip when the
  // arguments are swapped, and -1 alone does not prove that the first version is older.
  EXPECT_EQ(compareVersions("25.4.0", "25.4.0-beta"), -1);
  EXPECT_EQ(compareVersions("25.3.9", "25.4.0"), -1);
  EXPECT_EQ(compareVersions("25.10.0", "25.4.0"), 1);
  EXPECT_EQ(compareVersions(" 26 ", "25.4.0"), 1);
  EXPECT_EQ(compareVersions("25.4.0.7", "25.4.0"), 0);
  EXPECT_EQ(compareVersions("25..4", "25.4.0"), 0);  // empty parts are skipped
  EXPECT_EQ(compareVersions("25.4.0.x", "25.4.0"), -1);

  auto v = parseVersion("25. 4 .1");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 25);
  EXPECT_EQ(v->minor, 4);
  EXPECT_EQ(v->patch, 1);
  // " . " fails because skipping its blank parts leaves nothing to read. The error repeats the
  // input untouched.
  for (const char* bad : {"", " . ", "abc", "25.4.0-beta"}) {
    auto r = parseVersion(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, std::string("Invalid version: ") + bad);
  }
}

TEST(BusinessStatus, CodesAndTexts) {
  EXPECT_TRUE(assertT2medOk({{"statusCode", 0}}, "x"));
  EXPECT_TRUE(assertT2medOk({{"statusCode", 512}}, "x"));
  EXPECT_TRUE(assertT2medOk({{"statusCode", "512"}}, "x"));
  // A reply without any status code passes as a success.
  EXPECT_TRUE(assertT2medOk({{"stationId", 1}}, "x"));

  // Texts are trimmed and joined with a dash; blank ones and the number under meldung are skipped,
  // which leaves two of five.
  auto r = assertT2medOk({{"statusCode", 513},
                          {"statusText", "  Karte fehlt "},
                          {"message", ""},
                          {"meldung", 5},
                          {"fehlertext", "Bitte erneut"},
                          {"detail", "   "}},
                         "karteeinlesen");
  ASSERT_FALSE(r);
  const T2medError* e = r.error().business();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->StatusCode, 513);
  EXPECT_EQ(e->Operation, "karteeinlesen");
  EXPECT_EQ(e->StatusText, "Karte fehlt — Bitte erneut");
  EXPECT_EQ(r.error().message(),
            "T2med karteeinlesen failed (statusCode=513): Karte fehlt — Bitte erneut");
  EXPECT_EQ(r.error().transport(), nullptr);

  auto bare = assertT2medOk({{"statusCode", 7}}, "stationanmelden");
  ASSERT_FALSE(bare);
  // Without a text the message ends after the code, with no dangling colon.
  EXPECT_EQ(bare.error().message(), "T2med stationanmelden failed (statusCode=7)");
}

// The host is lower-cased, user info, path and query are dropped, and a missing port becomes 443.
// Only https is accepted, with a port from 1 to 65535; a host with several colons needs brackets.
TEST(DialAddress, HostAndPortAsDialled) {
  struct Case {
    const char* url;
    const char* want;  // nullptr: refused
  };
  const Case cases[] = {
      {"https://APS.Praxis.local:16567/aps/rest", "aps.praxis.local:16567"},
      {"HTTPS://10.0.0.5/fhir", "10.0.0.5:443"},
      {"https://host:8443?x=1", "host:8443"},
      {"https://user:pw@host:8443/", "host:8443"},
      {"https://[::1]:9000/x", "[::1]:9000"},
      {"https://[::1]/x", "[::1]:443"},
      {"http://host:80/aps/rest", nullptr},
      {"ftp://host/", nullptr},
      {"https://:8443/", nullptr},
      {"https://host:0/", nullptr},
      {"https://host:70000/", nullptr},
      {"https://host:8a/", nullptr},
      {"https://a:b:c/", nullptr},
  };
  for (const auto& c : cases) {
    auto got = dialAddress(c.url);
    if (c.want) {
      ASSERT_TRUE(got) << c.url << ": " << got.error().message;
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_FALSE(got) << c.url;
    }
  }
}

}  // namespace
}  // namespace orvo::t2med
