// The share: path helpers, connecting with either tool set, the write probe,
// smb.json and the start and purge steps.

#include "sync/smb.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/config.h"

#include "platform/protect.h"
#include "smb_fixture.h"

namespace orvo::sync {
namespace {

using namespace orvo::sync::testing;
namespace fs = std::filesystem;

// Both helpers get the raw spelling of a row, so uncHost has to cope with forward slashes, a
// missing prefix and blanks by itself and may not rely on a path that was normalized before.
TEST(SmbPaths, NormalizeHostQualifyAndTarget) {
  struct Case {
    const char* in;
    const char* normalized;
    const char* host;
  } cases[] = {
      {"//nas/daten/", "\\\\nas\\daten", "nas"},
      {"nas\\daten", "\\\\nas\\daten", "nas"},
      {" \\\\\\nas\\daten\\gdt\\\\ ", "\\\\\\nas\\daten\\gdt", ""},
      {"//nas/daten/gdt/", "\\\\nas\\daten\\gdt", "nas"},
      {"\\\\nas", "\\\\nas", "nas"},
      {"", "\\\\", ""},
  };
  // The third row is the odd one: outer blanks and the trailing backslashes go, but the third
  // leading backslash stays. The name after the first two backslashes is then empty, and so is the
  // host.
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeUnc(c.in), c.normalized) << c.in;
    EXPECT_EQ(uncHost(c.in), c.host) << c.in;
  }
  // A bare name is trimmed and gets the host in front, in the host's own spelling. A name that
  // already holds a backslash or an @ is complete and stays as it is, and a blank one stays empty
  // instead of becoming "NAS01\".
  EXPECT_EQ(qualifySmbUser("\\\\NAS01\\daten", " praxis "), "NAS01\\praxis");
  EXPECT_EQ(qualifySmbUser("\\\\NAS01\\daten", "PRAXIS\\anna"), "PRAXIS\\anna");
  EXPECT_EQ(qualifySmbUser("\\\\NAS01\\daten", "anna@praxis.local"), "anna@praxis.local");
  EXPECT_EQ(qualifySmbUser("\\\\NAS01\\daten", "  "), "");
  EXPECT_EQ(cmdkeyTarget("//nas/daten"), "nas");
  // Three leading backslashes leave no host, so the target falls back to the text that was passed
  // in.
  EXPECT_EQ(cmdkeyTarget("\\\\\\x"), "\\\\\\x");
}

// The text of a run is built from stderr, stdout and the run's error, in that order. A timeout
// replaces all of it, and a run that said nothing gets a general sentence.
TEST(SmbPaths, NetUseErrorJoinsWhatTheToolSaid) {
  platform::RunResult timedOut;
  timedOut.stderr_text = "ignored";
  timedOut.error = Error{ErrorCode::DeadlineExceeded, std::string(platform::kTimedOut)};
  // The stderr text must not show up here: after a timeout the fixed hint is the whole message.
  EXPECT_EQ(netUseError(timedOut),
            "Zeitueberschreitung: Server nicht erreichbar oder Anmeldung haengt "
            "(Name/Firewall/Freigabe pruefen)");
  platform::RunResult r;
  r.stdout_text = "out";
  r.stderr_text = " Systemfehler 86 ";
  r.error = Error{ErrorCode::Unknown, "exit status 2"};
  // Each part is trimmed before the parts are joined with one blank, so the blanks around
  // "Systemfehler 86" do not double the separators.
  EXPECT_EQ(netUseError(r), "Systemfehler 86 out exit status 2");
  EXPECT_EQ(netUseError(platform::RunResult{}), "SMB-Verbindung konnte nicht hergestellt werden");
}

class SmbTest : public ::testing::Test {
 protected:
  // Expected mount points elsewhere in these tests come from the function under test itself. Only
  // LocalFolderPathStaysBelowTheMountRoot pins its mapping with literal paths, so a change of the
  // mapping shows up there.
  std::string Local(const std::string& unc) { return LocalFolderPath(unc); }

  SyncEnv env;
};

TEST_F(SmbTest, LocalFolderPathStaysBelowTheMountRoot) {
  // The default root, which holds until the override at the end of this test.
  fs::path root = fs::path(env.dir.path()) / "programdata/TarnwickSystems/Orvo-Local/shares";
  // Server and share are lowered, so two spellings of one share meet in one mount point. The
  // folders below keep their case, because the local file system may tell GDT from gdt.
  EXPECT_EQ(Local("\\\\NAS\\Daten\\GDT\\in"), (root / "nas/daten/GDT/in").string());
  EXPECT_EQ(Local("//nas/daten/a/../b/./c"), (root / "nas/daten/b/c").string());
  // Surplus ".." steps stop at the share: after three of them the path is still below nas/daten.
  // In the next line they stand in the place of server and share and are dropped, which leaves
  // root/etc.
  EXPECT_EQ(Local("\\\\nas\\daten\\..\\..\\..\\etc"), (root / "nas/daten/etc").string());
  EXPECT_EQ(Local("\\\\..\\..\\etc"), (root / "etc").string());
  EXPECT_EQ(Local("/srv/gdt"), "/srv/gdt");
  EXPECT_EQ(Local("C:\\gdt"), "C:\\gdt");
  // The way back can only give the lowered server and share, since the local path no longer holds
  // the original spelling.
  EXPECT_EQ(UncFromLocalPath((root / "nas/daten/GDT").string()), "\\\\nas\\daten\\GDT");
  EXPECT_EQ(UncFromLocalPath("/srv/gdt"), "/srv/gdt");
  // The variable is read again at each call, so the new root counts at once. This has to stay the
  // last step, as the checks above expect the default root.
  env.env.Set("ORVO_SMB_MOUNT_ROOT", "/mnt/orvo");
  EXPECT_EQ(Local("\\\\nas\\daten"), "/mnt/orvo/nas/daten");
}

TEST_F(SmbTest, WindowsToolsConnectWithQualifiedUserAndNeverLogThePassword) {
  // The tool set is chosen here and not by the platform, so the net and cmdkey steps are tested
  // wherever the tests run.
  FakeTools tools(ShareTools::Windows);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto mapped = ApplySmbGlobalMapping("//nas/daten/gdt/", "praxis", "Geheim!1");
  // Fetching the texts also ends the capture. It comes before the first assertion, whose own
  // message would otherwise be swallowed.
  std::string logs = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(mapped) << mapped.error().message;
  EXPECT_EQ(*mapped, "\\\\nas\\daten\\gdt");
  auto calls = tools.Calls();
  // The order matters: the old connection and the old credentials go first, then the new
  // credentials are stored, and the connect comes last.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"use", "\\\\nas\\daten\\gdt", "/delete", "/y"}));
  EXPECT_EQ(calls[1].program, "cmdkey");
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"/delete:nas"}));
  EXPECT_EQ(calls[2].args, (std::vector<std::string>{"/add:nas", "/user:nas\\praxis", "/pass:Geheim!1"}));
  EXPECT_EQ(calls[3].args, (std::vector<std::string>{"use", "\\\\nas\\daten\\gdt", "Geheim!1",
                                                     "/user:nas\\praxis", "/persistent:yes"}));
  // The placeholder proves that the command was logged at all. Without it, the missing password in
  // the next check would also hold for an empty log.
  EXPECT_NE(logs.find("<password>"), std::string::npos);
  EXPECT_EQ(logs.find("Geheim!1"), std::string::npos);
}

TEST_F(SmbTest, FailedConnectDropsTheCredentialsAgain) {
  FakeTools tools(ShareTools::Windows);
  // Answers are kept per program, so this fails the "net use /delete" at the start as well as the
  // connect. The connect is still tried, because a failed removal of an old connection is no
  // reason to give up.
  tools.Answer("net", Failed("Systemfehler 1326: Anmeldung fehlgeschlagen"));
  auto mapped = ApplySmbGlobalMapping("\\\\nas\\daten", "praxis", "falsch");
  ASSERT_FALSE(mapped);
  EXPECT_EQ(mapped.error().message,
            "SMB-Verbindung fehlgeschlagen: Systemfehler 1326: Anmeldung fehlgeschlagen exit status 32");
  // Programs() keeps only the first argument, so both net calls read "net use". The last cmdkey
  // call is the clean-up after the failed connect.
  EXPECT_EQ(tools.Programs(), (std::vector<std::string>{"net use", "cmdkey /delete:nas", "cmdkey /add:nas",
                                                        "net use", "cmdkey /delete:nas"}));

  // The second fake takes over the process-wide runner while the first is still alive; from here
  // on the calls are recorded in slow only.
  FakeTools slow(ShareTools::Windows);
  // Failed() sets ErrorCode::Unknown, so the timeout is recognized here by its text and not by the
  // code.
  slow.Answer("net", Failed("", std::string(platform::kTimedOut)));
  auto late = ApplySmbGlobalMapping("\\\\nas\\daten", "praxis", "pw");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message,
            "SMB-Verbindung fehlgeschlagen: Zeitueberschreitung: Server nicht erreichbar oder "
            "Anmeldung haengt (Name/Firewall/Freigabe pruefen)");
}

TEST_F(SmbTest, BadInputRunsNoTool) {
  FakeTools tools;
  struct Case {
    const char* unc;
    const char* user;
    const char* password;
    const char* error;
  } cases[] = {
      {"\\\\nas", "u", "p", "Ungueltiger Netzwerkpfad. Erwartetes Format: \\\\Server\\Freigabe"},
      {"", "u", "p", "Ungueltiger Netzwerkpfad. Erwartetes Format: \\\\Server\\Freigabe"},
      {"\\\\nas\\daten", " ", "p", "Benutzername und Passwort sind erforderlich"},
      {"\\\\nas\\daten", "u", "", "Benutzername und Passwort sind erforderlich"},
  };
  // The first two rows lack a share and the other two lack a usable login; a user of blanks counts
  // as missing.
  for (const auto& c : cases) {
    auto r = ApplySmbGlobalMapping(c.unc, c.user, c.password);
    ASSERT_FALSE(r) << c.unc;
    EXPECT_EQ(r.error().message, c.error);
  }
  // Checked once for all rows: bad input is turned down before the old mapping is touched, so not
  // even a umount has run.
  EXPECT_TRUE(tools.Calls().empty());
}

TEST_F(SmbTest, CifsMountsWithACredentialsFileThatExistsOnlyDuringTheMount) {
  FakeTools tools;
  auto mapped = ApplySmbGlobalMapping("\\\\NAS\\Daten\\gdt", "anna@praxis.local", "pw with space");
  ASSERT_TRUE(mapped) << mapped.error().message;
  auto calls = tools.Calls();
  ASSERT_EQ(calls.size(), 2u);  // umount, mount.cifs; credentials are files, not runs
  EXPECT_EQ(calls[0].program, "umount");
  // The share is mounted, not the folder below it: gdt is missing from the mount point and is
  // reached through the mount.
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{Local("\\\\nas\\daten")}));
  const auto& mount = calls[1];
  EXPECT_EQ(mount.program, "mount.cifs");
  ASSERT_EQ(mount.args.size(), 4u);
  // The source keeps the spelling of the input, while the mount point in the next argument is
  // lowered.
  EXPECT_EQ(mount.args[0], "//NAS/Daten");
  EXPECT_EQ(mount.args[1], Local("\\\\nas\\daten"));
  EXPECT_EQ(mount.args[2], "-o");
  for (const auto& a : mount.args) EXPECT_EQ(a.find("pw with space"), std::string::npos);
  // The user is split at the @ into the username and domain lines, and the blanks in the password
  // need no quoting. The fake read this text while the tool ran; by now the file is gone.
  EXPECT_EQ(mount.credentials, "username=anna\npassword=pw with space\ndomain=praxis.local\n");
  fs::path cred = mount.args[3].substr(std::string("credentials=").size());
  EXPECT_FALSE(fs::exists(cred));
  // The folder is open to its owner alone, so other users cannot reach a credentials file during a
  // mount either.
  EXPECT_EQ(fs::status(cred.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

  // A line break would add lines to the credentials file.
  auto injected = ApplySmbGlobalMapping("\\\\nas\\daten", "u", "pw\ndomain=evil");
  ASSERT_FALSE(injected);
  EXPECT_TRUE(injected.error().message.starts_with("SMB-Verbindung fehlgeschlagen: "));
}

TEST_F(SmbTest, WriteProbeFailureKeepsTheMapping) {
  FakeTools tools;
  // The fake mount creates the mount point as a plain folder, so there is a real folder behind the
  // share.
  auto ok = ValidateSmbAccess("\\\\nas\\daten", "u", "p", "");
  ASSERT_TRUE(ok) << ok.error().message;
  // A probe folder that does not exist cannot be written, also for root.
  auto denied = ValidateSmbAccess("\\\\nas\\daten", "u", "p", "\\\\nas\\daten\\fehlt");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message, "Kein Schreibzugriff auf \\\\nas\\daten\\fehlt");
  // A clean-up would have added a umount after the mount. The failed probe speaks about one
  // folder, and the connection itself still works.
  EXPECT_EQ(tools.Programs().back(), "mount.cifs //nas/daten");  // nothing dropped afterwards
}

TEST_F(SmbTest, SettingsFileKeepsThePasswordProtected) {
  EXPECT_EQ(PublicSmbStatus(), (json{{"configured", false}, {"unc", nullptr}, {"user", nullptr}}));
  // Path and user are saved in their cleaned form: the outer blanks and the trailing backslash are
  // gone in the checks below.
  ASSERT_TRUE(SaveSmbConfig(" \\\\nas\\daten\\ ", " praxis ", "Geheim!1"));
  fs::path file = config::SmbConfigPath();
  std::string text = *util::ReadFile(file);
  EXPECT_EQ(text.find("Geheim!1"), std::string::npos);
  json j = json::parse(text);
  EXPECT_EQ(j["unc"], "\\\\nas\\daten");
  EXPECT_EQ(j["user"], "praxis");
  // The prefix marks a sealed value. Loading needs it to tell such a value from a plain password,
  // as the cases below show.
  EXPECT_TRUE(j["password"].get<std::string>().starts_with("DPAPI:"));
  EXPECT_EQ(j["configured"], true);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(LoadSmbConfig()->Password, "Geheim!1");
  EXPECT_EQ(PublicSmbStatus(), (json{{"configured", true}, {"unc", "\\\\nas\\daten"}, {"user", "praxis"}}));

  // A plain password (written by hand) is read as it is; a sealed one that
  // cannot be opened any more reads as empty.
  env.dir.Write(file.lexically_relative(env.dir.path()),
                R"({"unc":"\\\\nas\\d","user":"","password":"plain","configured":true})");
  EXPECT_EQ(LoadSmbConfig()->Password, "plain");
  // The file says configured is true, but the user is empty. The status is worked out from the
  // fields and does not repeat the stored flag.
  EXPECT_EQ(PublicSmbStatus()["configured"], false);
  env.dir.Write(file.lexically_relative(env.dir.path()),
                R"({"unc":"\\\\nas\\d","user":"u","password":"DPAPI:AAAA","configured":true})");
  EXPECT_EQ(LoadSmbConfig()->Password, "");
}

TEST_F(SmbTest, BootReappliesOnlyCompleteSettingsAndPurgeRemovesEverything) {
  FakeTools tools;
  BootMapping none = EnsureSmbMappingOnBoot();
  // With no settings there is neither a mapping nor an error, so a caller can tell "nothing to do"
  // from a failed attempt.
  EXPECT_FALSE(none.applied);
  EXPECT_FALSE(none.error);
  EXPECT_TRUE(tools.Calls().empty());

  ASSERT_TRUE(SaveSmbConfig("\\\\nas\\daten", "praxis", "pw"));
  BootMapping applied = EnsureSmbMappingOnBoot();
  EXPECT_TRUE(applied.applied);
  EXPECT_EQ(tools.Programs(), (std::vector<std::string>{"umount " + Local("\\\\nas\\daten"), "mount.cifs //nas/daten"}));

  // The saved settings are the same as before; only the answer of the mount tool makes this start
  // fail.
  FakeTools failing;
  failing.Answer("mount.cifs", Failed("mount error(13): Permission denied"));
  BootMapping failed = EnsureSmbMappingOnBoot();
  EXPECT_FALSE(failed.applied);
  ASSERT_TRUE(failed.error);
  EXPECT_NE(failed.error->message.find("Permission denied"), std::string::npos);

  FakeTools windows(ShareTools::Windows);
  ClearSmbMapping();
  // The connection and the stored login are removed with the host from smb.json, so the file has
  // to be read before it is deleted.
  EXPECT_EQ(windows.Programs(), (std::vector<std::string>{"net use", "cmdkey /delete:nas"}));
  EXPECT_FALSE(fs::exists(config::SmbConfigPath()));
  ClearSmbMapping();  // nothing left: only the file step, which finds nothing
  // The count stays at the two calls of the first purge: without the file there is no host left to
  // clean up for.
  EXPECT_EQ(windows.Calls().size(), 2u);
}

// The real mount.cifs: this machine either cannot mount CIFS at all or finds
// no file server on loopback, and the failure reaches the caller as the tool
// said it, never as a success.
TEST_F(SmbTest, RealMountToolFailureIsReportedWithItsOwnWords) {
  // No FakeTools here, so the real runner starts the tool.
  auto mapped = ApplySmbGlobalMapping("\\\\127.0.0.1\\praxis", "praxis", "pw");
  ASSERT_FALSE(mapped);
  EXPECT_TRUE(mapped.error().message.starts_with("SMB-Verbindung fehlgeschlagen: ")) << mapped.error().message;
  EXPECT_NE(mapped.error().message.find("mount error"), std::string::npos) << mapped.error().message;
  fs::path creds = env.dir / "programdata/TarnwickSystems/Orvo-Local/smb-credentials";
  // The folder may be missing or empty; what must not remain after the failure is a file with the
  // password.
  EXPECT_TRUE(!fs::exists(creds) || fs::is_empty(creds));
}

}  // namespace
}  // namespace orvo::sync
