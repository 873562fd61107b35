// Whole updates against a real install base in a temp folder, served by a
// fake update server over loopback HTTP. Stopping and starting the agent is
// recorded instead of reaching a service manager; the health wait asks the
// fake server's /health for real and pauses on a fake clock.

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <future>
#include <map>
#include <mutex>
#include <sstream>

#include "core/util.h"
#include "fake_clock.h"
#include "fake_cloud.h"
#include "platform/base64.h"
#include "sandbox.h"
#include "update/update.h"
#include "update_package.h"

namespace orvo::update {
namespace {

using namespace std::chrono_literals;
using namespace orvo::testing;

// Every file below dir with its content.
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  // A missing folder gives an empty map, so a test can compare states before and after without
  // checking first. Only regular files and their bytes count: empty folders and permissions go
  // unnoticed, and a test that cares about those must check them itself.
  std::map<std::string, std::string> files;
  if (!fs::exists(dir)) return files;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) files[e.path().lexically_relative(dir).string()] = Slurp(e.path());
  return files;
}

// Signs a manifest's version and package digest with key.
std::function<void(json&)> signedWith(const SigningKey& key) {
  // The returned function holds a reference, so the key must outlive each Publish that uses it. It
  // reads version and digest from the manifest at call time and so signs the values actually being
  // served.
  return [&key](json& m) {
    m["signature"] =
        key.SignRelease(m["version"].get<std::string>(), m["sha256"].get<std::string>());
  };
}

// An installed version 1.0.0 with an older one in previous. A test publishes a package, runs Apply
// with Options, and then checks the folders, the recorded service actions and the requests the
// server saw.
class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    box.dir.Write("base/current/version.json", R"({"version": "1.0.0"})");
    box.dir.Write("base/current/runtime/" + program, "old agent");
    fs::permissions(base / "current/runtime" / program, fs::perms(0755));
    box.dir.Write("base/previous/marker", "older");
    // A default for tests that never publish; Publish replaces it with the version it serves.
    server.On("GET /health", CloudReply::Json(200, {{"ok", true}, {"version", "2.0.0"}}));
  }

  // The callbacks keep a pointer to the fixture and run on the thread that Apply starts. The port
  // is that of the fake server, so the health wait reaches its /health route.
  UpdateOptions Options() {
    UpdateOptions o;
    o.stopServices = [this]() -> Result<> {
      // Recorded before the failure is returned, so a failed stop shows up in Actions as well.
      record("stop");
      if (stopFails_) return Fail(ErrorCode::Unavailable, "stopping the agent failed: unit busy");
      return {};
    };
    o.startServices = [this] { record("start"); };
    o.port = server.port();
    o.clock = &clock;
    return o;
  }

  // Serves the package built from entries and a manifest naming it; change
  // edits the manifest before it is served. The new agent's /health reports
  // the version.
  void Publish(const std::vector<ZipEntry>& entries, const std::string& version = "2.0.0",
               const std::function<void(json&)>& change = {}) {
    WriteZip(box.dir / "pkg.zip", entries);
    package = Slurp(box.dir / "pkg.zip");
    // The package URL is relative and resolves against the update address, which gives the
    // /updates/pkg/agent.zip route below. The digest is taken from the same bytes that are served.
    json manifest = {{"version", version}, {"url", "pkg/agent.zip"}, {"sha256", *util::Sha256Hex(package)}};
    // The edit comes after the manifest is complete, so it can sign the final values or spoil a
    // single one.
    if (change) change(manifest);
    // Publish sets the health reply itself. A test that wants another answer has to set it after
    // calling Publish, or it is overwritten here.
    server.On("GET /health", CloudReply::Json(200, {{"ok", true}, {"version", version}}));
    server.On("GET /updates/latest.json", CloudReply::Json(200, manifest));
    server.On("GET /updates/pkg/agent.zip", CloudReply::Text(200, package, "application/zip"));
  }

  std::string url() const { return server.url("/updates/"); }

  // Runs the update while the test drives the fake clock of its health wait.
  Result<UpdateResult> Apply(const UpdateOptions& options) {
    // The update needs its own thread because its pauses end only when the fake clock is advanced,
    // which the loop below does. The reference captures are fine since the loop does not end
    // before the thread has its result.
    auto run = std::async(std::launch::async, [&] { return ApplyUpdate(base, url(), options); });
    // Each round waits up to 20 ms of real time for a sleeper and moves the clock by one retry gap
    // only if there is one. An update that never sleeps is simply polled until it is done, and the
    // clock stays put.
    while (run.wait_for(0ms) != std::future_status::ready)
      if (clock.WaitForSleepers(1, 20ms)) clock.Advance(kHealthRetryEvery);
    return run.get();
  }

  std::vector<std::string> Actions() {
    // A copy is handed out under the lock, because the actions are recorded on the update's
    // thread.
    std::lock_guard g(mu_);
    return actions_;
  }

  // Declared before base, which is built from it: members are initialised in the order of their
  // declaration.
  SandboxEnv box;
  fs::path base = box.dir / "base";
  std::string program = RuntimeProgram();
  FakeCloud server;
  FakeClock clock;
  // The bytes last published, kept so that tests can work out the expected digest.
  std::string package;
  // Set by the test and read on the update's thread, hence atomic.
  std::atomic<bool> stopFails_{false};

 private:
  void record(const std::string& what) {
    std::lock_guard g(mu_);
    actions_.push_back(what);
  }
  std::mutex mu_;
  std::vector<std::string> actions_;
};

// Without a public key, any version other than the installed one counts as an update, even a lower
// one. The old current becomes previous, and what was in previous is lost.
TEST_F(UpdateTest, SwapsInTheNewVersionAndKeepsTheOldOne) {
  Publish({{.name = "runtime/" + program, .content = "new agent", .mode = 0755},
           {.name = "ui/index.html", .content = "<p>2</p>"}},
          "0.9.0");  // lower than installed: still an update
  auto r = Apply(Options());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->Updated);
  EXPECT_EQ(r->Version, "0.9.0");
  EXPECT_EQ(ResultJSON(*r), R"({"updated":true,"version":"0.9.0"})");
  // Exactly one stop and one start: the swap happens between them.
  EXPECT_EQ(Actions(), (std::vector<std::string>{"stop", "start"}));
  EXPECT_EQ(Slurp(base / "current/runtime" / program), "new agent");
  EXPECT_EQ(Slurp(base / "current/ui/index.html"), "<p>2</p>");
  EXPECT_EQ(Slurp(base / "previous/runtime" / program), "old agent");  // the one before is gone
  EXPECT_FALSE(fs::exists(base / "previous/marker"));
  EXPECT_FALSE(fs::exists(base / "staging"));
  EXPECT_FALSE(fs::exists(base / "update.zip"));
  // The package contains no version.json, so the update writes it, with the digest of the package
  // and a time next to the version.
  json version = json::parse(Slurp(base / "current/version.json"));
  EXPECT_EQ(version["version"], "0.9.0");
  EXPECT_EQ(version["sha256"], *util::Sha256Hex(package));
  EXPECT_TRUE(version.contains("updatedAt"));
}

// With a key set, a validly signed but older release is refused unless the flag is given. A
// signature alone does not say that a release is recent.
TEST_F(UpdateTest, WithAKeyALowerVersionNeedsTheAdministratorsFlag) {
  SigningKey key(box.dir / "key");
  auto signedBy = signedWith(key);
  Publish({{.name = "runtime/" + program, .content = "old release", .mode = 0755}}, "0.9.0",
          signedBy);
  auto options = Options();
  options.publicKey = key.publicKey();
  auto before = Snapshot(base / "current");
  auto refused = Apply(options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "Update version 0.9.0 is lower than the installed version 1.0.0 (--allow-downgrade "
            "installs it)");
  // The refusal rests on the manifest alone: nothing is downloaded and the agent keeps running.
  EXPECT_TRUE(server.Requests("GET /updates/pkg/agent.zip").empty());
  EXPECT_TRUE(Actions().empty());
  EXPECT_EQ(Snapshot(base / "current"), before);

  options.allowDowngrade = true;
  auto taken = Apply(options);
  ASSERT_TRUE(taken) << taken.error().message;
  EXPECT_EQ(Slurp(base / "current/runtime" / program), "old release");
  EXPECT_EQ(json::parse(Slurp(base / "current/version.json"))["version"], "0.9.0");
}

// The agent must be down before its folder is swapped, so a failed stop ends the update there. The
// message keeps the cause and adds that nothing was changed.
TEST_F(UpdateTest, AFailedStopEndsTheUpdateBeforeTheSwap) {
  stopFails_ = true;
  Publish({{.name = "runtime/" + program, .content = "new agent", .mode = 0755}});
  auto current = Snapshot(base / "current");
  auto previous = Snapshot(base / "previous");
  auto r = Apply(Options());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "stopping the agent failed: unit busy; the installation was not changed");
  EXPECT_EQ(Snapshot(base / "current"), current);
  EXPECT_EQ(Snapshot(base / "previous"), previous);
  // Whatever did stop is started again.
  EXPECT_EQ(Actions(), (std::vector<std::string>{"stop", "start"}));
}

TEST_F(UpdateTest, AnOldAgentThatStillAnswersIsNotTheNewOne) {
  Publish({{.name = "runtime/" + program, .content = "new agent", .mode = 0755}});
  // The port is held by the old agent: 200, but its own version.
  server.On("GET /health", CloudReply::Json(200, {{"ok", true}, {"version", "1.0.0"}}));
  auto r = Apply(Options());
  ASSERT_FALSE(r);
  // A 200 alone is not enough; the version in the reply has to match the one installed. Here it
  // never does, so the wait runs out and the old installation comes back.
  EXPECT_EQ(r.error().message, "Health check failed after update");
  EXPECT_EQ(Slurp(base / "current/runtime" / program), "old agent");
  EXPECT_EQ(Slurp(base / "current/version.json"), R"({"version": "1.0.0"})");
}

// These files live inside the folder that is swapped out, so each update has to carry them into
// the new one.
TEST_F(UpdateTest, SettingsAndStateBelowTheInstallationOutliveTwoUpdates) {
  box.dir.Write("base/current/.env", "ORVO_UPDATE_URL=http://u.example\n");
  box.dir.Write("base/current/config.json", R"({"updateServerUrl": "http://u.example"})");
  box.dir.Write("base/current/logs/2025-03-01/orvo-local.log", "first\n");
  // Two rounds are needed: the second shows that files which were themselves carried over are
  // carried over again, and not only those of the first installation.
  for (const char* version : {"2.0.0", "3.0.0"}) {
    SCOPED_TRACE(version);
    Publish({{.name = "runtime/" + program, .content = version, .mode = 0755}}, version);
    auto r = Apply(Options());
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(Slurp(base / "current/.env"), "ORVO_UPDATE_URL=http://u.example\n");
    EXPECT_EQ(Slurp(base / "current/config.json"), R"({"updateServerUrl": "http://u.example"})");
    EXPECT_EQ(Slurp(base / "current/logs/2025-03-01/orvo-local.log"), "first\n");
    EXPECT_EQ(json::parse(Slurp(base / "current/version.json"))["version"], version);
  }
}

TEST_F(UpdateTest, CarriesTheRuntimeOverWhenThePackageHasNone) {
  Publish({{.name = "ui/index.html", .content = "<p>2</p>"}});
  auto r = Apply(Options());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(Slurp(base / "current/runtime" / program), "old agent");
  // The mode must come along with the content, or the carried agent could not be started.
  EXPECT_EQ(fs::status(base / "current/runtime" / program).permissions(), fs::perms(0755));
}

TEST_F(UpdateTest, SameVersionDownloadsNothing) {
  // The spaces around the version are deliberate: it is trimmed before the comparison, and the
  // result reports the trimmed form.
  Publish({{.name = "x", .content = "x"}}, " 1.0.0 ");
  auto r = Apply(Options());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(ResultJSON(*r), R"({"updated":false,"version":"1.0.0","reason":"already_current"})");
  EXPECT_TRUE(server.Requests("GET /updates/pkg/agent.zip").empty());
  EXPECT_TRUE(Actions().empty());
}

// The rollback puts previous back as current, which is why no previous is left afterwards. The
// version that was there before the update, with its marker file, was given up at the swap and
// does not return.
TEST_F(UpdateTest, UnhealthyNewVersionIsRolledBack) {
  Publish({{.name = "runtime/" + program, .content = "broken agent", .mode = 0755}});
  server.On("GET /health", CloudReply::Text(503, "down"));
  auto before = Snapshot(base / "current");
  auto r = Apply(Options());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Health check failed after update");
  EXPECT_EQ(Snapshot(base / "current"), before);
  EXPECT_FALSE(fs::exists(base / "previous"));
  // The new agent is stopped before its folder goes, then the old one starts.
  EXPECT_EQ(Actions(), (std::vector<std::string>{"stop", "start", "stop", "start"}));
  // A new agent may need time to come up, so a bad answer is retried many times before the update
  // gives up. The fake clock makes that wait short.
  EXPECT_GT(server.Requests("GET /health").size(), 50u);
}

// Each row spoils one thing and expects the exact message. All of them must fail before the agent
// is stopped, so a bad package costs no downtime.
TEST_F(UpdateTest, PackagesThatFailVerificationLeaveTheInstallationAlone) {
  SigningKey key(box.dir / "key");
  SigningKey otherKey(box.dir / "other");
  const std::vector<ZipEntry> good = {{.name = "runtime/" + program, .content = "new agent", .mode = 0755}};
  struct Case {
    std::string name;
    std::vector<ZipEntry> entries;
    // Edits the manifest before it is served; empty leaves it as built.
    std::function<void(json&)> change;
    // Whether the update is given a public key. Without one the signature is not asked for, and
    // the digest still is.
    bool withKey;
    std::string error;
    // Whether update.zip remains in the base folder after the failure. Of these rows, only the one
    // with the unsafe entry leaves it there.
    bool zipKept;
    // Extra preparation for a row; most rows have none.
    std::function<void()> before = {};
  };
  auto sign = signedWith;
  std::vector<Case> cases = {
      {"upper-case digest", good,
       [](json& m) {
         // The digest is compared with regard to letter case, so the right value in capitals is
         // refused as well.
         std::string digest = m["sha256"];
         for (auto& ch : digest)
           ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         m["sha256"] = digest;
       },
       false, "SHA256 mismatch for update package", false},
      {"tampered digest", good, [](json& m) { m["sha256"] = std::string(64, '0'); }, false,
       "SHA256 mismatch for update package", false},
      {"no digest", good, [](json& m) { m.erase("sha256"); }, false,
       "SHA256 missing from update manifest", false},
      {"no signature", good, {}, true, "Signature missing from update manifest", false},
      {"signed by another key", good, sign(otherKey), true, "Signature mismatch for update package",
       false},
      {"signature of another digest", good,
       [&key](json& m) {
         // A genuine signature by the right key, but over a digest that is not the one in the
         // manifest.
         m["signature"] = key.SignRelease(m["version"].get<std::string>(), std::string(64, 'a'));
       },
       true, "Signature mismatch for update package", false},
      {"signature of another version", good,
       [&key](json& m) {
         // The version is part of what is signed. A signature made for 3.0.0 does not cover 2.0.0,
         // even though the package digest is the same.
         m["signature"] = key.SignRelease("3.0.0", m["sha256"].get<std::string>());
       },
       true, "Signature mismatch for update package", false},
      {"signature of the bare digest", good,
       [&key](json& m) { m["signature"] = key.Sign(m["sha256"].get<std::string>()); }, true,
       "Signature mismatch for update package", false},
      {"signature not Base64", good, [](json& m) { m["signature"] = "%%%"; }, true,
       "Signature mismatch for update package", false},
      {"unsafe entry",
       {{.name = "ok.txt", .content = "1"}, {.name = "..\\evil.exe", .content = "x"}},
       {},
       false,
       "unsafe zip entry: ..\\evil.exe",
       true},
      {"package not found", good, [](json& m) { m["url"] = "missing.zip"; }, false,
       "Download failed: HTTP 404", false},
      {"no runtime anywhere",
       {{.name = "ui/index.html", .content = "x"}},
       {},
       false,
       "Update package is missing runtime/ and no existing runtime is available to preserve",
       false,
       [&] { fs::remove_all(base / "current/runtime"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the row with the unsafe entry leaves behind, so that the check at the end sees
    // only this row's file.
    fs::remove(base / "update.zip");
    // Runs ahead of the snapshots, so its change belongs to the starting state. The last row
    // deletes the installed runtime and nothing restores it; a row added after it would start
    // without one.
    if (c.before) c.before();
    Publish(c.entries, "2.0.0", c.change);
    auto current = Snapshot(base / "current");
    auto previous = Snapshot(base / "previous");
    auto options = Options();
    if (c.withKey) options.publicKey = key.publicKey();
    auto r = Apply(options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_TRUE(Actions().empty());
    EXPECT_EQ(Snapshot(base / "current"), current);
    EXPECT_EQ(Snapshot(base / "previous"), previous);
    EXPECT_EQ(fs::exists(base / "update.zip"), c.zipKept);
    // One level up can mean two places, depending on whether the entry is resolved from the base
    // folder or from a folder inside it, so both are checked.
    EXPECT_FALSE(fs::exists(box.dir / "evil.exe"));
    EXPECT_FALSE(fs::exists(base / "evil.exe"));
  }
}

TEST_F(UpdateTest, SignedPackageIsInstalledWhenAKeyIsSet) {
  SigningKey key(box.dir / "key");
  Publish({{.name = "runtime/" + program, .content = "new agent", .mode = 0755}}, "2.0.0",
          signedWith(key));
  auto options = Options();
  options.publicKey = key.publicKey();
  auto r = Apply(options);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(Slurp(base / "current/runtime" / program), "new agent");

  // The raw 32-byte form of the key is accepted too; a key that is neither fails clearly.
  auto der = *platform::Base64Decode(key.publicKey());
  // The signature covers a statement built from version and digest. Both calls below use the same
  // statement and signature, so only the form of the key differs.
  std::string statement = SignedStatement("2.0.0", *util::Sha256Hex(package));
  std::string signature = key.Sign(statement);
  // The last 32 bytes of the DER form are the raw Ed25519 key.
  EXPECT_TRUE(VerifyPackageSignature(statement, signature,
                                     platform::Base64Encode(der.substr(der.size() - 32))));
  auto bad = VerifyPackageSignature(statement, signature, "bm90IGEga2V5");
  ASSERT_FALSE(bad);
  // The message names the setting, so a mistyped key is not mistaken for a bad package.
  EXPECT_EQ(bad.error().message, "ORVO_UPDATE_PUBLIC_KEY is not a Base64 Ed25519 public key");
}

// The installed version is published on purpose: the command goes through its whole path, yet has
// nothing to install and no service to stop.
TEST_F(UpdateTest, CommandPrintsTheResultAndParsesItsFlags) {
  Publish({{.name = "x", .content = "x"}}, "1.0.0");
  std::ostringstream out, err;
  // One and two dashes are equal, and a value may follow after "=" or as the next argument.
  EXPECT_EQ(runUpdate({"--url=" + url(), "-base", base.string()}, out, err), 0) << err.str();
  EXPECT_EQ(out.str(), "{\"updated\":false,\"version\":\"1.0.0\",\"reason\":\"already_current\"}\n");

  // With no flags given, the address and the base folder come from the environment, and the output
  // must be identical.
  box.env.Set("ORVO_UPDATE_URL", url());
  box.env.Set("ORVO_BASE", base.string());
  std::ostringstream out2, err2;
  EXPECT_EQ(runUpdate({}, out2, err2), 0) << err2.str();
  EXPECT_EQ(out2.str(), out.str());

  std::ostringstream out3, err3;
  // Wrong usage exits with 2, unlike a failed update, which exits with 1. Standard output stays
  // empty so that a caller reading JSON from it gets no stray text. The flag is reported with one
  // dash however it was typed.
  EXPECT_EQ(runUpdate({"--force"}, out3, err3), 2);
  EXPECT_EQ(out3.str(), "");
  EXPECT_NE(err3.str().find("flag provided but not defined: -force"), std::string::npos);
  EXPECT_NE(err3.str().find("Usage of update:"), std::string::npos);
  EXPECT_NE(err3.str().find("update server base URL (…/latest.json)"), std::string::npos);
  std::ostringstream out4, err4;
  EXPECT_EQ(runUpdate({"-url"}, out4, err4), 2);
  EXPECT_NE(err4.str().find("flag needs an argument: -url"), std::string::npos);
}

// With no update server configured, the command counts as successful and prints nothing, so a
// scheduled run does not fail on such an installation.
TEST_F(UpdateTest, CommandWithoutAServerDoesNothing) {
  box.env.Unset("ORVO_UPDATE_URL");
  std::ostringstream out, err;
  EXPECT_EQ(runUpdate({"-base", base.string()}, out, err), 0);
  EXPECT_EQ(out.str(), "");
  EXPECT_TRUE(server.Requests().empty());

  // config.json below the install root names the server.
  box.dir.Write("home/config.json", json{{"updateServerUrl", url()}}.dump());
  Publish({{.name = "x", .content = "x"}}, "1.0.0");
  EXPECT_EQ(updateURLFromConfig(), url());
  // The environment wins over config.json when both name a server.
  box.env.Set("ORVO_UPDATE_URL", "http://elsewhere.invalid");
  EXPECT_EQ(updateURLFromConfig(), "http://elsewhere.invalid");
}

// The server answers, but with 500 for the manifest. The command reports failure through its exit
// code and prints no result.
TEST_F(UpdateTest, CommandExitsWith1OnFailure) {
  server.On("GET /updates/latest.json", CloudReply::Text(500, "oops"));
  std::ostringstream out, err;
  EXPECT_EQ(runUpdate({"--url", url(), "--base", base.string()}, out, err), 1);
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace orvo::update
