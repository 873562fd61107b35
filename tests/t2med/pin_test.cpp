/*
 * Drives real requests against a local fake APS server to check certificate pinning. The first
 * contact stores the certificate's fingerprint under host and port in a JSON file beside the
 * config; later handshakes are compared with it, and a mismatch ends the call before a request is
 * sent. Tests swap the server's certificate, reset or damage the pin file, and then look at four
 * places: the call's result, the requests the server saw, the reported terminal errors and the
 * logs. The pin state is shared, so the fixture resets it before each test.
 */
#include "t2med/pin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "fake_aps.h"
#include "fixture.h"
#include "t2med/aps_client.h"

namespace orvo::t2med {
namespace {

using orvo::testing::FakeAps;
using orvo::testing::Slurp;
using orvo::testing::TestCertificate;
using testing::T2medTest;

constexpr const char* kVersions = "/aps/rest/selfcheckin/v1/start/versionenabfragen";
const char* kAuth = "Basic dXAbwdjmGZgshQ8vQvK=";  // user:geheim123
const char* kApiKey = "api-key-7f3c9e";

// googletest builds a new fixture object for each test, so each one starts with its own fake
// server and an empty list of reports.
class PinTest : public T2medTest {
 protected:
  void SetUp() override {
    // The base setup must run first: it points the config path, and with it the pin file, into the
    // temp folder and clears pins left by an earlier test.
    T2medTest::SetUp();
    aps_.AnswerJson(kVersions, json{{"statusCode", 0}, {"apsVersion", "25.4.0"}});
  }
  // The host can be replaced to reach the same server under another name; the port is the one the
  // fake server is listening on.
  Config cfg(const std::string& host = "127.0.0.1") const {
    return Config{{"host", host}, {"port", aps_.port()}, {"auth", kAuth}, {"apiKey", kApiKey}};
  }
  // Parses the file anew on each call, so a check sees what is on disk at that moment.
  json pinFile() const { return json::parse(Slurp(apsPinPath())); }
  // A missing address yields JSON null, and the conversion to a string then throws, which
  // googletest reports as a failure.
  std::string pinOf(const std::string& hostPort) const {
    return pinFile()["pins"][hostPort]["sha256"].get<std::string>();
  }

  FakeAps aps_;
};

TEST_F(PinTest, FirstContactPinsAndTheSameCertificatePasses) {
  ASSERT_FALSE(std::filesystem::exists(apsPinPath()));
  ASSERT_TRUE(fetchVersions(cfg()));
  EXPECT_EQ(aps_.Calls().size(), 1u);

  json pins = pinFile();
  ASSERT_EQ(pins["pins"].size(), 1u);
  const json& pin = pins["pins"][aps_.hostPort()];
  EXPECT_EQ(pin["sha256"], aps_.certificate().Sha256Hex());
  // 24 characters is the length of a UTC time with milliseconds, such as 2025-01-01T00:00:00.000Z.
  EXPECT_EQ(pin["pinnedAt"].get<std::string>().size(), 24u);
  struct stat st {};
  ASSERT_EQ(::stat(apsPinPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_NE(Logs().find("APS certificate pinned on first contact."), std::string::npos);

  // Later handshakes accept without writing the file again.
  std::string before = Slurp(apsPinPath());
  // Equal text alone would not reveal a rewrite with the same bytes; the modification time does.
  auto mtime = std::filesystem::last_write_time(apsPinPath());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(fetchVersions(cfg()));
  EXPECT_EQ(aps_.Calls().size(), 4u);
  EXPECT_EQ(aps_.Handshakes(), 4) << "every request was a new, checked connection";
  EXPECT_EQ(aps_.ResumedHandshakes(), 0) << "a resumed session would skip the check";
  EXPECT_EQ(Slurp(apsPinPath()), before);
  EXPECT_EQ(std::filesystem::last_write_time(apsPinPath()), mtime);
  EXPECT_TRUE(Reports().empty());
}

TEST_F(PinTest, ChangedCertificateIsRefusedBeforeAnythingIsSent) {
  ASSERT_TRUE(fetchVersions(cfg()));
  std::string pinned = aps_.certificate().Sha256Hex();
  std::string pinText = Slurp(apsPinPath());

  // The server keeps its address, so the new certificate meets the pin stored for the old one.
  aps_.SwapCertificate(TestCertificate::Generate());
  std::string seen = aps_.certificate().Sha256Hex();
  for (int i = 0; i < 3; ++i) {
    auto r = fetchVersions(cfg());
    ASSERT_FALSE(r);
    ASSERT_NE(r.error().transport(), nullptr);
    // Status 0 stands for a call that ended without any HTTP response.
    EXPECT_EQ(r.error().transport()->Status, 0);
    std::string want =
        "APS-Zertifikat hat sich geändert, nichts gesendet (" + aps_.hostPort() + ")";
    EXPECT_TRUE(r.error().message().ends_with(": " + want)) << r.error().message();
  }
  // The one recorded call is the first contact; the three refused ones ended during the handshake.
  EXPECT_EQ(aps_.Calls().size(), 1u) << "no request reached the server";
  EXPECT_EQ(Slurp(apsPinPath()), pinText);

  auto reports = Reports();
  // Three refusals show the same new fingerprint, so they produce a single report.
  ASSERT_EQ(reports.size(), 1u) << "one report per new fingerprint";
  EXPECT_EQ(reports[0].source, "t2med");
  EXPECT_FALSE(reports[0].code.has_value());
  EXPECT_EQ(reports[0].operation, "aps_cert_pin");
  EXPECT_EQ(reports[0].statusText, "APS-Zertifikat hat sich geändert, nichts gesendet");
  // The details quote the first 16 of 64 hex digits of both fingerprints, enough to compare them
  // by eye.
  EXPECT_EQ(reports[0].details,
            "APS " + aps_.hostPort() + " zeigt ein anderes Zertifikat als gemerkt (gemerkt " +
                pinned.substr(0, 16) + "…, jetzt " + seen.substr(0, 16) +
                "…). Wurde T2med aktualisiert, die T2med-Einrichtung am Terminal erneut "
                "durchlaufen.");

  std::string logs = Logs();
  EXPECT_NE(logs.find("APS certificate mismatch; request not sent."), std::string::npos);
  EXPECT_NE(logs.find(pinned.substr(0, 16)), std::string::npos);
  EXPECT_EQ(logs.find(pinned), std::string::npos) << "only prefixes are logged";

  // Yet another certificate is a new fingerprint: reported again.
  aps_.SwapCertificate(TestCertificate::Generate());
  EXPECT_FALSE(fetchVersions(cfg()));
  EXPECT_EQ(Reports().size(), 2u);
}

TEST_F(PinTest, ResetPinsTrustsTheNextContactAgain) {
  ASSERT_TRUE(fetchVersions(cfg()));
  aps_.SwapCertificate(TestCertificate::Generate());
  ASSERT_FALSE(fetchVersions(cfg()));
  ASSERT_EQ(Reports().size(), 1u);

  ResetApsPins();
  EXPECT_FALSE(std::filesystem::exists(apsPinPath()));
  EXPECT_NE(Logs().find("APS certificate pins reset."), std::string::npos);
  ASSERT_TRUE(fetchVersions(cfg()));
  EXPECT_EQ(pinOf(aps_.hostPort()), aps_.certificate().Sha256Hex());

  // After a reset the same mismatch is reported afresh.
  TestCertificate other = TestCertificate::Generate();
  aps_.SwapCertificate(other);
  ASSERT_FALSE(fetchVersions(cfg()));
  ResetApsPins();
  ASSERT_TRUE(fetchVersions(cfg()));  // pins `other`
  aps_.SwapCertificate(TestCertificate::Generate());
  ASSERT_FALSE(fetchVersions(cfg()));
  // One refusal before the first reset, one for `other` and one for the certificate after it make
  // three. The successful first contacts add none.
  EXPECT_EQ(Reports().size(), 3u);

  // A deleted pin file (by hand) re-pins too.
  std::filesystem::remove(apsPinPath());
  ASSERT_TRUE(fetchVersions(cfg()));
  EXPECT_EQ(pinOf(aps_.hostPort()), aps_.certificate().Sha256Hex());
}

TEST_F(PinTest, ResetEndsKeptConnectionsSoTheNextCallPinsAfresh) {
  // The first call pins and leaves its connection open for the next one.
  ASSERT_TRUE(fetchVersions(cfg()));
  ResetApsPins();
  // The call after the reset must make a new first contact, not ride the
  // connection from before, or nothing would be pinned until some later
  // handshake trusted whoever answered then.
  ASSERT_TRUE(fetchVersions(cfg()));
  // Reads the pin from disk: without a new handshake after the reset there would be no entry to
  // find.
  EXPECT_EQ(pinOf(aps_.hostPort()), aps_.certificate().Sha256Hex());
}

TEST_F(PinTest, UnreadablePinFileRefusesEveryHandshake) {
  dir.Write("proxy/aps-pin.json", "{ not json");
  auto r = fetchVersions(cfg());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().ends_with("APS-Zertifikat hat sich geändert, nichts gesendet (" +
                                            aps_.hostPort() + "): Pin-Datei unlesbar"))
      << r.error().message();
  EXPECT_TRUE(aps_.Calls().empty());
  // A damaged file must not be treated like a missing one, or the next certificate to show up
  // would be pinned in place of the lost one.
  EXPECT_EQ(Slurp(apsPinPath()), "{ not json") << "no new pin is written";
  EXPECT_NE(Logs().find("Unreadable APS pin file; refusing APS connections."), std::string::npos);
  EXPECT_FALSE(loadApsPins());

  // Wrong shapes count as unreadable; null and missing pins as empty.
  dir.Write("proxy/aps-pin.json", R"({"pins":[]})");
  EXPECT_FALSE(fetchVersions(cfg()));
  for (const char* empty : {"null", "{}", R"({"pins":null})"}) {
    dir.Write("proxy/aps-pin.json", empty);
    auto state = loadApsPins();
    ASSERT_TRUE(state) << empty;
    // Empty pins mean that the next handshake counts as a first contact.
    EXPECT_TRUE(state->Pins.empty());
  }
}

TEST_F(PinTest, AddressesDifferingInCaseShareOnePin) {
  // "localhost" and "LOCALHOST" dial the same server under one pin.
  ASSERT_TRUE(fetchVersions(cfg("LocalHost")));
  std::string key = "localhost:" + std::to_string(aps_.port());
  EXPECT_EQ(pinOf(key), aps_.certificate().Sha256Hex());
  aps_.SwapCertificate(TestCertificate::Generate());
  auto r = fetchVersions(cfg("LOCALHOST"));
  ASSERT_FALSE(r);
  // The message shows the lower-cased key, not the spelling used in the config.
  EXPECT_NE(r.error().message().find("(" + key + ")"), std::string::npos);

  // The check itself lower-cases what it is given.
  TestCertificate a = TestCertificate::Generate(), b = TestCertificate::Generate();
  // Calls the check directly with certificate bytes, without a server. This first call stores the
  // pin for `a`; the calls below compare with it.
  ASSERT_TRUE(verifyApsPin("Praxis-APS:16567", a.der));
  EXPECT_TRUE(verifyApsPin("praxis-aps:16567", a.der));
  EXPECT_FALSE(verifyApsPin("PRAXIS-APS:16567", b.der));
  // An empty certificate is refused with its own message, although a pin for this address exists.
  EXPECT_FALSE(verifyApsPin("praxis-aps:16567", ""));
  EXPECT_EQ(verifyApsPin("praxis-aps:16567", "").error().message, "APS lieferte kein Zertifikat");
}

TEST_F(PinTest, PinThatCannotBeStoredRefusesTheConnection) {
  // The pin file's folder is a regular file: nothing can be written there.
  auto blocker = dir.Write("blocker", "x");
  // The pin file's location follows the config path, so moving the config below a regular file
  // blocks the pin file as well.
  env.Set("T2MED_CONFIG_PATH", (blocker / "t2med.config.json").string());
  auto r = fetchVersions(cfg());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("APS-Zertifikat konnte nicht gemerkt werden: "),
            std::string::npos)
      << r.error().message();
  // The pin has to be stored before the request goes out; when storing fails, nothing is sent.
  EXPECT_TRUE(aps_.Calls().empty());
}

TEST_F(PinTest, ServersThatAreNotTheApsFailCleanly) {
  FakeAps plain(FakeAps::Mode::PlainHttp);
  int closedPort;
  {
    // The server lives just for this block. It yields a port number that was in use a moment ago
    // and has no listener once the block ends.
    FakeAps gone;
    closedPort = gone.port();
  }
  struct Case {
    const char* name;
    Config cfg;
  };
  // The three cases fail at different stages: in the TLS handshake, on connecting and in name
  // resolution. The .invalid ending is reserved, so that name does not resolve.
  const Case cases[] = {
      {"plain HTTP", Config{{"host", "127.0.0.1"}, {"port", plain.port()}, {"auth", kAuth}}},
      {"nothing listening", Config{{"host", "127.0.0.1"}, {"port", closedPort}, {"auth", kAuth}}},
      {"unknown host", Config{{"host", "no-such-aps.invalid"}, {"port", 16567}, {"auth", kAuth}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = fetchVersions(c.cfg);
    ASSERT_FALSE(r);
    ASSERT_NE(r.error().transport(), nullptr);
    EXPECT_EQ(r.error().transport()->Status, 0);
    EXPECT_FALSE(r.error().message().empty());
  }
  EXPECT_FALSE(std::filesystem::exists(apsPinPath())) << "nothing was pinned";
  EXPECT_TRUE(Reports().empty());
}

TEST_F(PinTest, ConcurrentRefusalsReportOnce) {
  ASSERT_TRUE(fetchVersions(cfg()));
  aps_.SwapCertificate(TestCertificate::Generate());
  std::vector<std::jthread> threads;
  std::atomic<int> refused{0};
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&] {
      // Six threads with three calls each make the 18 refusals expected below.
      for (int j = 0; j < 3; ++j)
        if (!fetchVersions(cfg())) ++refused;
    });
  // Destroying a jthread joins it, so all calls are finished before the counter and the reports
  // are read.
  threads.clear();
  EXPECT_EQ(refused.load(), 18);
  EXPECT_EQ(Reports().size(), 1u);
  EXPECT_EQ(aps_.Calls().size(), 1u);
}

// Walks through the paths that write logs while real secrets are in memory: saving, loading,
// pinning, a mismatch, a server error, a damaged config and deletion. The search runs once over
// everything logged.
TEST_F(PinTest, NoSecretInAnyLogLine) {
  Config c = cfg();
  ASSERT_TRUE(saveConfig(c));
  auto loaded = loadConfig();
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(fetchVersions(*loaded));
  aps_.SwapCertificate(TestCertificate::Generate());
  ASSERT_FALSE(fetchVersions(*loaded));
  aps_.Answer(kVersions, {500, "{}"});
  // The swapped certificate would end the next call in the handshake. After the reset it is pinned
  // anew, so the call gets as far as the 500 answer.
  ResetApsPins();
  ASSERT_FALSE(fetchVersions(*loaded));
  // The string is cut off right after the credentials, so the parser fails with the secret as the
  // last thing it read.
  dir.Write("proxy/t2med.config.json", std::string(R"({"auth":")") + kAuth);
  ASSERT_FALSE(loadConfig());
  EXPECT_TRUE(DeleteConfig());

  std::string logs = Logs();
  // Without any log text the searches below would pass without proving anything.
  ASSERT_FALSE(logs.empty());
  // Covers the header value whole and without its prefix and padding, the decoded password, the
  // API key and the marker of sealed values.
  for (const char* secret : {kAuth, "dXAbwdjmGZgshQ8vQvK", "geheim123", kApiKey, "DPAPI:"})
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace orvo::t2med
