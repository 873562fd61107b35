// The single steps of an update: manifest, package URL, unpacking, runtime,
// swap and health wait, on real files and real HTTP over loopback.

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

#include "fake_clock.h"
#include "fake_cloud.h"
#include "temp_dir.h"
#include "update/update.h"
#include "update_package.h"

namespace orvo::update {
namespace {

using namespace std::chrono_literals;
using namespace orvo::testing;

// The check is for inequality after trimming, not for order, so publishing a lower version can
// take agents back. An empty installed version also counts as different from "0.0.0", although
// CompareVersions ranks those two as equal.
TEST(Manifest, VersionsDifferAfterTrimming) {
  EXPECT_FALSE(IsUpdateAvailable(" 1.2.0\n", "1.2.0 "));
  EXPECT_TRUE(IsUpdateAvailable("1.2.0", "1.1.9"));  // a lower version is an update too
  EXPECT_TRUE(IsUpdateAvailable("0.0.0", ""));
}

// Each pair runs in both directions, so the result has to be exactly -1, 0 or 1 and change sign
// when the arguments are swapped.
TEST(Manifest, VersionsAreOrderedPartByPart) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  for (const Case& c :
       {Case{"1.0.0", "0.9.0", 1}, Case{"1.10.0", "1.9.0", 1}, Case{"1.0", "1.0.0", 0},
        Case{" 2.0.0 ", "2.0.0", 0}, Case{"2.0.0-rc1", "2.0.0", -1},
        Case{"2.0.0-rc2", "2.0.0-rc1", 1}, Case{"1.0.1", "1.0.0.9", 1}, Case{"0.0.0", "", 0},
        Case{"1.x", "1.0", -1}}) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(CompareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(Manifest, TheSignedStatementNamesTheProductVersionAndDigest) {
  // 64 characters is the length of a SHA-256 digest in hex. The version enters the statement
  // trimmed and no newline follows the digest; a signature covers exact bytes, so any change to
  // this layout invalidates signatures made over the old one.
  std::string digest(64, 'a');
  EXPECT_EQ(SignedStatement(" 2.0.0\n", digest), "orvo-agent\n2.0.0\n" + digest);
}

TEST(Manifest, DecodesKnownMembersAndRefusesWrongTypes) {
  // The unknown member "x" must not fail decoding, so a manifest can gain members without breaking
  // agents that do not know them.
  auto m = DecodeManifest(R"({"version":"1.4","url":"pkg.zip","sha256":"ab","signature":"c2ln","x":1})");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->Version, "1.4");
  EXPECT_EQ(m->URL, "pkg.zip");
  EXPECT_EQ(m->Sha256, "ab");
  EXPECT_EQ(m->Signature, "c2ln");
  // A null or absent member decodes to an empty string. A successful decode therefore does not
  // prove that a digest or signature is present.
  auto empty = DecodeManifest(R"({"version":null})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Sha256, "");
  // A member of the wrong type, a top level that is not an object and truncated JSON all come back
  // as errors, not as empty fields.
  EXPECT_FALSE(DecodeManifest(R"({"version":14})"));
  EXPECT_FALSE(DecodeManifest("[]"));
  EXPECT_FALSE(DecodeManifest("{"));
}

TEST(Manifest, FetchReportsTheStatus) {
  FakeCloud server;
  server.On("GET /u/latest.json", CloudReply::Text(503, "busy"));
  // The reply is registered under /u/latest.json, so the 503 in the message also shows that the
  // extra slashes were stripped from the base URL before the file name was added.
  auto m = FetchRemoteManifest(server.url("/u///"));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message, "Failed to fetch manifest: HTTP 503");
}

TEST(PackageURL, ResolvesAgainstTheUpdateServer) {
  struct Case {
    const char* server;
    const char* pkg;
    const char* want;
  };
  for (const Case& c : {
           Case{"https://u.example/updates/", "pkg/1.4.zip", "https://u.example/updates/pkg/1.4.zip"},
           Case{"https://u.example/updates", "//pkg.zip", "https://u.example/updates/pkg.zip"},
           Case{" https://u.example/updates/ ", "https://cdn.other/builds/agent-1.4.zip?sig=x#f",
                "https://u.example/updates/agent-1.4.zip"},
           Case{"https://u.example/updates", "https://u.example/updates/sub/a.zip",
                "https://u.example/updates/sub/a.zip"},
           Case{"https://u.example/updates", "https://cdn.other/dir/", "https://u.example/updates/dir"},
           Case{"https://u.example/updates", "https://cdn.other", "https://cdn.other"},
           Case{"https://u.example/updates", "https://", "https://"},
           Case{"", "pkg.zip", "pkg.zip"},
           Case{"https://u.example", "  ", ""},
       }) {
    EXPECT_EQ(resolvePackageURL(c.server, c.pkg), c.want) << c.server << " + " << c.pkg;
  }
}

TEST(Unzip, EntriesThatLeaveTheFolderAreUnsafeWithEitherSeparator) {
  // Both separators and drive prefixes count on every platform. What matters is the depth reached
  // along the way: a\..\..\x goes 1, 0, -1 and so leaves the folder, and "./../x" leaves it
  // because "." adds no depth.
  for (const char* bad : {"../x", "..\\x", "..\\evil.exe", "a/../../x", "a\\..\\..\\x", "/etc/x", "\\x",
                          "C:x", "c:\\windows\\x", "z:/x", "./../x", ".."}) {
    EXPECT_TRUE(isUnsafeEntry(bad)) << bad;
  }
  // "a/../b" returns to depth 0 but never goes below it. Only a component that is exactly ".."
  // climbs, so "..x" and "x.." are ordinary names.
  for (const char* good : {"runtime/orvo-agent", "runtime\\orvo-agent.exe", "a/../b", "./x", "dir/", "",
                           "..x", "x.."}) {
    EXPECT_FALSE(isUnsafeEntry(good)) << good;
  }
}

TEST(Unzip, ExtractsFilesFoldersAndPermissionBits) {
  TempDir dir;
  // There is no entry for ui/, so its parent folder has to be created on the way to index.html.
  WriteZip(dir / "p.zip", {{.name = "runtime/"},
                           {.name = "runtime/orvo-agent", .content = "#!/bin/sh\n", .mode = 0755},
                           {.name = "ui\\index.html", .content = "<p>"},
                           {.name = "empty/"},
                           {.name = "version.json", .content = "{}", .mode = 0600},
                           {.name = "setuid", .content = "x", .mode = 04777},
                           {.name = "shared", .content = "x", .mode = 0666}});
  ASSERT_TRUE(unzip(dir / "p.zip", dir / "out"));
  EXPECT_EQ(Slurp(dir / "out/runtime/orvo-agent"), "#!/bin/sh\n");
  EXPECT_EQ(Slurp(dir / "out/ui/index.html"), "<p>");  // a backslash separates folders too
  EXPECT_TRUE(std::filesystem::is_directory(dir / "out/empty"));
  auto perms = [&](const char* p) { return std::filesystem::status(dir / "out" / p).permissions(); };
  // Executable or not; nothing set-id and nothing writable by others.
  EXPECT_EQ(perms("runtime/orvo-agent"), std::filesystem::perms(0755));
  // The stored mode is not copied. It only selects between 0755 and 0644, which is why 0600 widens
  // to 0644 here.
  EXPECT_EQ(perms("version.json"), std::filesystem::perms(0644));
  EXPECT_EQ(perms("setuid"), std::filesystem::perms(0755));
  EXPECT_EQ(perms("shared"), std::filesystem::perms(0644));
}

TEST(Unzip, EntriesThatAreNeitherFilesNorFoldersAreRefused) {
  struct Case {
    const char* name;
    unsigned type;
  };
  // The types are Unix file type bits: symbolic link, character device, block device, fifo and
  // socket. The last case is a regular file whose name ends in a slash; name and type contradict
  // each other, so it is refused as well.
  for (const Case& c : {Case{"runtime/orvo-agent", 0120000}, Case{"ui/link/", 0120000},
                        Case{"dev", 0020000}, Case{"block", 0060000}, Case{"fifo", 0010000},
                        Case{"sock", 0140000}, Case{"folder-named-file/", 0100000}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // A link's content is its target.
    WriteZip(dir / "p.zip",
             {{.name = "ok.txt", .content = "1"},
              {.name = c.name, .content = "/etc/shadow", .mode = 0777, .type = c.type}});
    auto r = unzip(dir / "p.zip", dir / "out");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, std::string("unsafe zip entry: ") + c.name);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir / "out") / c.name));
  }
}

TEST(Unzip, StopsAtTheFirstUnsafeEntryAndWritesNothingOutside) {
  for (const char* bad : {"..\\evil.exe", "../evil.exe", "/tmp/evil.exe", "C:\\evil.exe"}) {
    TempDir dir;
    WriteZip(dir / "p.zip", {{.name = "ok.txt", .content = "1"}, {.name = bad, .content = "x"},
                             {.name = "after.txt", .content = "2"}});
    auto r = unzip(dir / "p.zip", dir / "out");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, std::string("unsafe zip entry: ") + bad);
    // Entries are written in archive order and nothing is undone on failure, so ok.txt stays
    // behind. A caller must treat the output folder as incomplete after an error.
    EXPECT_TRUE(std::filesystem::exists(dir / "out/ok.txt"));
    EXPECT_FALSE(std::filesystem::exists(dir / "out/after.txt"));
    EXPECT_FALSE(std::filesystem::exists(dir / "evil.exe"));
    // On POSIX a backslash is a legal file name character, so an unconverted name would land
    // inside out/ as one oddly named file. This rules that out too.
    EXPECT_FALSE(std::filesystem::exists(dir / "out/..\\evil.exe"));
  }
}

TEST(Unzip, BoundsEntriesAndUnpackedBytes) {
  TempDir dir;
  // A megabyte of zeros compresses to about a kilobyte.
  WriteZip(dir / "bomb.zip", {{.name = "zeros", .content = std::string(1 << 20, '\0')}});
  // The archive stays under 16 KiB, so the size of the zip says nothing about what it unpacks to;
  // the limit has to count the bytes produced.
  EXPECT_LT(std::filesystem::file_size(dir / "bomb.zip"), 16u << 10);
  auto big = unzip(dir / "bomb.zip", dir / "a", {.maxBytes = 64 << 10});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "update package unpacks to more than 65536 bytes");
  // The limit is inclusive: 1 << 20 bytes of content pass under a limit of 1 << 20.
  EXPECT_TRUE(unzip(dir / "bomb.zip", dir / "b", {.maxBytes = 1 << 20}));

  WriteZip(dir / "many.zip", {{.name = "a"}, {.name = "b"}, {.name = "c"}});
  auto many = unzip(dir / "many.zip", dir / "c", {.maxEntries = 2});
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message, "update package has more than 2 entries");
  EXPECT_FALSE(unzip(dir / "missing.zip", dir / "d"));
  dir.Write("junk.zip", "not a zip");
  EXPECT_FALSE(unzip(dir / "junk.zip", dir / "e"));
}

TEST(Runtime, CarriesTheProgramOverFromCurrent) {
  TempDir dir;
  std::string program = RuntimeProgram();
  dir.Write("current/runtime/" + program, "old agent");
  std::filesystem::permissions(dir / ("current/runtime/" + program), std::filesystem::perms(0755));
  // Staging exists but holds no runtime/, which is the case that triggers the copy from current.
  std::filesystem::create_directories(dir / "staging");
  ASSERT_TRUE(preserveRuntime(dir / "current", dir / "staging"));
  EXPECT_EQ(Slurp(dir / ("staging/runtime/" + program)), "old agent");
  EXPECT_EQ(std::filesystem::status(dir / ("staging/runtime/" + program)).permissions(),
            std::filesystem::perms(0755));  // still runnable

  dir.Write("staging2/runtime/" + program, "new agent");  // the package's own wins
  ASSERT_TRUE(preserveRuntime(dir / "current", dir / "staging2"));
  EXPECT_EQ(Slurp(dir / ("staging2/runtime/" + program)), "new agent");

  auto none = preserveRuntime(dir / "nothing", dir / "staging3");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message,
            "Update package is missing runtime/ and no existing runtime is available to preserve");
  // Here runtime/ exists without the program in it. That gets its own message, apart from the one
  // for a missing folder.
  std::filesystem::create_directories(dir / "emptyruntime/runtime");
  auto lost = preserveRuntime(dir / "emptyruntime", dir / "staging4");
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message, "Failed to preserve runtime/" + program + " for update");
}

TEST(Swap, MovesCurrentToPreviousAndRollsBack) {
  TempDir dir;
  dir.Write("current/v", "old");
  dir.Write("previous/v", "older");
  dir.Write("staging/v", "new");
  bool moved = false;
  // The older previous is discarded to make room, so just one generation is kept for going back.
  ASSERT_TRUE(swapDirectories(dir / "current", dir / "previous", dir / "staging", &moved));
  EXPECT_TRUE(moved);
  EXPECT_EQ(Slurp(dir / "current/v"), "new");
  EXPECT_EQ(Slurp(dir / "previous/v"), "old");
  EXPECT_FALSE(std::filesystem::exists(dir / "staging"));

  rollback(dir / "current", dir / "previous");
  EXPECT_EQ(Slurp(dir / "current/v"), "old");
  EXPECT_FALSE(std::filesystem::exists(dir / "previous"));
  // With previous absent, rollback must leave current alone; removing current first would lose the
  // only installation.
  rollback(dir / "current", dir / "previous");  // nothing to go back to
  EXPECT_EQ(Slurp(dir / "current/v"), "old");

  // Without staging the swap fails after current was moved away.
  auto r = swapDirectories(dir / "current", dir / "previous", dir / "staging", &moved);
  ASSERT_FALSE(r);
  // The flag tells the caller what the error alone does not: current now sits in previous, so a
  // rollback is needed.
  EXPECT_TRUE(moved);
  // Only the start is compared, since the rest of the message may vary with the platform's error
  // text.
  EXPECT_TRUE(r.error().message.starts_with("rename staging " + (dir / "staging").string() + " -> current "))
      << r.error().message;
}

TEST(Runtime, SettingsAndStateAreCarriedIntoTheNewInstallation) {
  TempDir dir;
  dir.Write("current/.env", "PORT=3100\n");
  dir.Write("current/orvo-agent.config.json", "{}");
  dir.Write("current/config/orvo-agent.dev.json", "{}");
  dir.Write("current/logs/2025-03-01/watchdog.log", "line 1\n");
  dir.Write("current/.watchdog-reboot-state.json", "{}");
  dir.Write("current/runtime/orvo-agent", "old");
  // A link inside a carried folder must not be followed or recreated, or the new installation
  // would reach outside itself.
  std::filesystem::create_directory_symlink("/etc", dir / "current/logs/escape");
  dir.Write("staging/.env", "PORT=1\n");  // the package's own gives way
  dir.Write("staging/logs/package.log", "shipped");
  ASSERT_TRUE(carryOver(dir / "current", dir / "staging"));
  EXPECT_EQ(Slurp(dir / "staging/.env"), "PORT=3100\n");
  EXPECT_EQ(Slurp(dir / "staging/orvo-agent.config.json"), "{}");
  EXPECT_EQ(Slurp(dir / "staging/config/orvo-agent.dev.json"), "{}");
  EXPECT_EQ(Slurp(dir / "staging/.watchdog-reboot-state.json"), "{}");
  // Folders are merged, unlike single settings files: the shipped log survives next to the ones
  // carried over.
  EXPECT_EQ(Slurp(dir / "staging/logs/package.log"), "shipped");
  EXPECT_FALSE(std::filesystem::exists(dir / "staging/runtime"));  // the program is not state
  EXPECT_FALSE(
      std::filesystem::exists(std::filesystem::symlink_status(dir / "staging/logs/escape")));
  // A line the old agent writes before the swap lands in the new installation too.
  std::ofstream(dir / "current/logs/2025-03-01/watchdog.log", std::ios::app) << "line 2\n";
  EXPECT_EQ(Slurp(dir / "staging/logs/2025-03-01/watchdog.log"), "line 1\nline 2\n");
}

// The probe is real HTTP; only the pauses between tries run on the fake clock.
bool waitOnFakeClock(FakeCloud& server, FakeClock& clock, std::chrono::milliseconds limit,
                     const std::string& version = "2.0.0") {
  // waitForHealth blocks on the clock, so it runs on its own thread while this one moves time
  // forward.
  auto healthy = std::async(std::launch::async,
                            [&] { return waitForHealth(server.port(), limit, version, clock); });
  // Time advances only while the waiter is asleep, so a slow HTTP probe uses up none of the limit.
  // The 50 ms timeout is real time and lets the loop notice that the waiter has finished instead
  // of waiting for a sleep that never comes.
  while (healthy.wait_for(0ms) != std::future_status::ready)
    if (clock.WaitForSleepers(1, 50ms)) clock.Advance(kHealthRetryEvery);
  return healthy.get();
}

TEST(Health, RetriesUntilTheAgentAnswers200) {
  FakeCloud server;
  FakeClock clock;
  server.Queue("GET /health", CloudReply::Text(503, "starting"));
  server.Queue("GET /health", CloudReply::Text(503, "starting"));
  server.On("GET /health", CloudReply::Json(200, {{"ok", true}, {"version", "2.0.0"}}));
  EXPECT_TRUE(waitOnFakeClock(server, clock, 120s));
  // Two queued 503 replies are used up first, then the standing 200 answers: three requests, and
  // none after the success.
  EXPECT_EQ(server.Requests("GET /health").size(), 3u);
}

TEST(Health, AnAnswerFromAnotherVersionIsNotTheNewAgent) {
  FakeCloud server;
  FakeClock clock;
  // A 200 with "ok" is not enough. A different version, a missing one and one that is not a string
  // each count as not ready, so the wait runs to its limit.
  for (json body :
       {json{{"ok", true}, {"version", "1.0.0"}}, json{{"ok", true}}, json{{"version", 2}}}) {
    SCOPED_TRACE(body.dump());
    server.On("GET /health", CloudReply::Json(200, body));
    EXPECT_FALSE(waitOnFakeClock(server, clock, 10s));
  }
  // The version is trimmed before comparison, and "ok" is not required.
  server.On("GET /health", CloudReply::Json(200, {{"version", " 2.0.0 "}}));
  EXPECT_TRUE(waitOnFakeClock(server, clock, 10s));
}

TEST(Health, GivesUpAtTheTimeLimit) {
  FakeCloud server;
  FakeClock clock;
  server.On("GET /health", CloudReply::Text(500, "broken"));
  auto start = clock.SteadyNow();
  EXPECT_FALSE(waitOnFakeClock(server, clock, 120s));
  // The wait ends exactly at the limit, with no further pause beyond it.
  EXPECT_EQ(clock.SteadyNow() - start, 120s);
  // 120 s at one try every 2 s gives 60 pauses and 61 tries, because one is still made at the
  // limit itself.
  EXPECT_EQ(server.Requests("GET /health").size(), 61u);  // at 0, 2, ... 120 s
}

}  // namespace
}  // namespace orvo::update
