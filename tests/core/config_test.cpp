#include "core/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "core/settings.h"
#include "env_guard.h"
#include "temp_dir.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::TempDir;

TEST(Config, PortAndIntegerParsing) {
  EnvGuard env;
  struct Case { const char* value; int port; };
  for (Case c : {Case{"0", 3000}, {"-5", 3000}, {"abc", 3000}, {" 8080 ", 8080}, {"", 3000},
                 {"70000", 3000}}) {
    env.Set("PORT", c.value);
    EXPECT_EQ(settings::Port(), c.port) << c.value;
  }
  env.Set("X_INT", "-1");
  EXPECT_EQ(settings::rule::IntegerOr("X_INT", 7), -1);
  env.Set("X_INT", "1.5");
  EXPECT_EQ(settings::rule::IntegerOr("X_INT", 7), 7);
  env.Set("X_INT", " 0 ");
  EXPECT_EQ(settings::rule::IntegerOr("X_INT", 7), 0);
  env.Set("X_TEXT", "   ");
  EXPECT_EQ(settings::rule::TextOr("X_TEXT", "fb"), "fb");
  env.Set("X_TEXT", " v ");
  EXPECT_EQ(settings::rule::TextOr("X_TEXT", "fb"), "v");
}

TEST(Config, DotEnvLines) {
  EnvGuard env;
  for (const char* n : {"ORVO_DE_A", "ORVO_DE_B", "ORVO_DE_C", "ORVO_DE_D", "ORVO_DE_E",
                        "ORVO_DE_F", "ORVO_DE_KEEP"})
    env.Unset(n);
  env.Set("ORVO_DE_KEEP", "process");
  config::applyDotEnv(
      "# comment\n"
      "export ORVO_DE_A=\"quoted value\"\n"
      "ORVO_DE_B='single'\n"
      "ORVO_DE_C=\"mixed'\n"
      "  ORVO_DE_D  =  spaced  \r\n"
      "no equals sign\n"
      "#ORVO_DE_E=commented\n"
      "=nameless\n"
      "ORVO_DE_F=\n"
      "ORVO_DE_KEEP=dotenv\n");
  EXPECT_STREQ(std::getenv("ORVO_DE_A"), "quoted value");
  EXPECT_STREQ(std::getenv("ORVO_DE_B"), "single");
  EXPECT_STREQ(std::getenv("ORVO_DE_C"), "\"mixed'");
  EXPECT_STREQ(std::getenv("ORVO_DE_D"), "spaced");
  EXPECT_EQ(std::getenv("ORVO_DE_E"), nullptr);
  EXPECT_STREQ(std::getenv("ORVO_DE_F"), "");
  EXPECT_STREQ(std::getenv("ORVO_DE_KEEP"), "process");
}

TEST(Config, DotEnvStopsAtOverlongLine) {
  EnvGuard env;
  env.Unset("ORVO_DE_BEFORE");
  env.Unset("ORVO_DE_AFTER");
  config::applyDotEnv("ORVO_DE_BEFORE=1\nX=" + std::string(70000, 'x') + "\nORVO_DE_AFTER=1\n");
  EXPECT_STREQ(std::getenv("ORVO_DE_BEFORE"), "1");
  EXPECT_EQ(std::getenv("ORVO_DE_AFTER"), nullptr);
}

// The agent config file fills only unset or blank variables, and it is applied
// before .env, so .env cannot override it.
TEST(Config, PrecedenceProcessThenConfigFileThenDotEnv) {
  TempDir home;
  EnvGuard env;
  env.Set("ORVO_HOME", home.path().string());
  env.Unset("ORVO_CONFIG_PROFILE");
  env.Set("PORT", "   ");
  env.Set("BACKEND_HOST", "from-process");
  env.Unset("BACKEND_PORT");
  env.Unset("NFC_ENABLED");
  env.Unset("T2MED_DEV_MOCK");
  env.Unset("ORVO_DOTENV_ONLY");
  home.Write("orvo-agent.config.json",
             R"({"port": 4100, "backendHost": "from-file", "backendPort": " 8443 ", "unknown": 1})");
  home.Write("config/orvo-agent.dev.json", R"({"backendPort": "9999"})");
  home.Write(".env", "PORT=5000\nORVO_DOTENV_ONLY=yes\n");
  env.Set("ORVO_CONFIG_PROFILE", "dev");
  config::LoadRuntimeConfig();
  EXPECT_EQ(settings::Port(), 4100);
  EXPECT_STREQ(std::getenv("BACKEND_HOST"), "from-process");
  EXPECT_STREQ(std::getenv("BACKEND_PORT"), "8443");
  EXPECT_STREQ(std::getenv("T2MED_DEV_MOCK"), "false");
  EXPECT_EQ(std::getenv("NFC_ENABLED"), nullptr);
  EXPECT_STREQ(std::getenv("ORVO_DOTENV_ONLY"), "yes");
}

// A file with one known key of the wrong JSON type is ignored as a whole;
// null counts as an absent key and unknown keys may hold anything.
TEST(Config, AgentConfigFileIsAppliedWholeOrNotAtAll) {
  struct Case {
    const char* extra;    // members added to a file that also sets backendHost
    bool applied;         // whether the file is applied at all
    const char* port;     // PORT afterwards (nullptr: unset)
    const char* devMock;  // T2MED_DEV_MOCK afterwards
    const char* nfc;      // NFC_ENABLED afterwards
  } cases[] = {
      {R"("port": 4100, "t2medDevMock": true, "nfcEnabled": false)", true, "4100", "true", "false"},
      {R"("port": null, "nfcEnabled": null, "backendPort": null)", true, nullptr, "false", nullptr},
      {R"("port": -5, "fhirPollIntervalMs": 0)", true, nullptr, "false", nullptr},
      {R"("unknown": [1, {"x": null}], "Port": "text")", true, nullptr, "false", nullptr},
      {R"("port": "4100")", false, nullptr, nullptr, nullptr},
      {R"("port": 4100.5)", false, nullptr, nullptr, nullptr},
      {R"("port": 4100.0)", false, nullptr, nullptr, nullptr},
      {R"("port": 18446744073709551615)", false, nullptr, nullptr, nullptr},
      {R"("backendPort": 8443)", false, nullptr, nullptr, nullptr},
      {R"("environment": ["prod"])", false, nullptr, nullptr, nullptr},
      {R"("t2medDevMock": "true")", false, nullptr, nullptr, nullptr},
      {R"("nfcEnabled": 1)", false, nullptr, nullptr, nullptr},
      {R"("fhirPollIntervalMs": true, "port": 4100)", false, nullptr, nullptr, nullptr},
      {R"("nfcReaderName": {"name": "ACS"})", false, nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    TempDir home;
    EnvGuard env;
    env.Set("ORVO_HOME", home.path().string());
    env.Unset("ORVO_CONFIG_PROFILE");
    for (const char* v : {"BACKEND_HOST", "BACKEND_PORT", "PORT", "T2MED_DEV_MOCK", "NFC_ENABLED",
                          "ENVIRONMENT", "FHIR_POLL_INTERVAL_MS", "NFC_READER_NAME"})
      env.Unset(v);
    home.Write("orvo-agent.config.json",
               std::string(R"({"backendHost": " cloud.example ", )") + c.extra + "}");
    config::LoadRuntimeConfig();
    auto text = [](const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; };
    EXPECT_EQ(text(std::getenv("BACKEND_HOST")), text(c.applied ? "cloud.example" : nullptr));
    EXPECT_EQ(text(std::getenv("PORT")), text(c.port));
    EXPECT_EQ(text(std::getenv("T2MED_DEV_MOCK")), text(c.devMock));
    EXPECT_EQ(text(std::getenv("NFC_ENABLED")), text(c.nfc));
  }

  EnvGuard env;
  env.Unset("BACKEND_HOST");
  auto r = config::applyAgentConfig(json::parse(R"({"backendHost": "h", "port": "80"})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, R"(agent config key "port" has the wrong JSON type)");
  EXPECT_EQ(std::getenv("BACKEND_HOST"), nullptr);
}

TEST(Config, ProfileFileUsedOnlyWithoutPlainFile) {
  TempDir home;
  EnvGuard env;
  env.Set("ORVO_HOME", home.path().string());
  fs::path profileFile = home.Write("config/orvo-agent.dev.json", "{}");
  env.Set("ORVO_CONFIG_PROFILE", " DEV ");
  EXPECT_EQ(config::resolveAgentConfigPath(), profileFile);
  env.Set("ORVO_CONFIG_PROFILE", "");
  EXPECT_NE(config::resolveAgentConfigPath(), profileFile);
  env.Set("ORVO_CONFIG_PROFILE", "dev");
  fs::path plain = home.Write("orvo-agent.config.json", "{}");
  EXPECT_EQ(config::resolveAgentConfigPath(), plain);
}

TEST(Config, VendorDirsAndPaths) {
  TempDir home;
  EnvGuard env;
  env.Set("ORVO_HOME", home.path().string());
  env.Set("LOCALAPPDATA", "/la");
  env.Set("PROGRAMDATA", "/pd");
  EXPECT_EQ(config::ProxyConfigDir(), fs::path("/la/TarnwickSystems/Orvo-Proxy"));
  EXPECT_EQ(config::ProgramDataLocalDir(), fs::path("/pd/TarnwickSystems/Orvo-Local"));
  env.Set("LOCALAPPDATA", "");
  EXPECT_EQ(config::SyncConfigDir(), fs::path("/pd/TarnwickSystems/Orvo-Sync"));
  env.Unset("PROGRAMDATA");
  env.Set("XDG_DATA_HOME", "/xdg");
  EXPECT_EQ(config::LocalAppDataStoreDir(), fs::path("/xdg/TarnwickSystems/Orvo-Local"));
  EXPECT_EQ(config::SmbConfigPath(), fs::path("/var/lib/TarnwickSystems/Orvo-Local/smb.json"));

  env.Unset("CERTIFICATE_TOKEN_PATH");
  EXPECT_EQ(config::CertificateTokenPath(), fs::path("/xdg/TarnwickSystems/Orvo-Proxy/certificate-token.json"));
  home.Write("certificate-token.json", "");
  EXPECT_EQ(config::CertificateTokenPath(), fs::path("/xdg/TarnwickSystems/Orvo-Proxy/certificate-token.json"));
  home.Write("certificate-token.json", "{}");
  EXPECT_EQ(config::CertificateTokenPath(), home / "certificate-token.json");
  env.Set("CERTIFICATE_TOKEN_PATH", (home / "certificate-token.json").string());
  auto c = config::CertificateTokenCandidates();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[1], fs::path("/xdg/TarnwickSystems/Orvo-Proxy/certificate-token.json"));

  env.Unset("ORVO_UI_DIR");
  EXPECT_EQ(config::UIDir(), home / "ui");
  fs::create_directories(home / "ui-src/dist");
  EXPECT_EQ(config::UIDir(), home / "ui-src/dist");
  fs::create_directories(home / "ui");
  EXPECT_EQ(config::UIDir(), home / "ui");
}

TEST(Config, LocalVersion) {
  TempDir dir;
  EXPECT_EQ(config::ReadLocalVersion(dir.path()), "0.0.0");
  dir.Write("version.json", R"({"version": ""})");
  EXPECT_EQ(config::ReadLocalVersion(dir.path()), "0.0.0");
  dir.Write("version.json", "not json");
  EXPECT_EQ(config::ReadLocalVersion(dir.path()), "0.0.0");
  ASSERT_TRUE(config::WriteLocalVersion(dir.path(), "1.2.3", json{{"channel", "beta"}, {"updatedAt", "x"}}));
  EXPECT_EQ(testing::Slurp(dir / "version.json"),
            "{\n  \"channel\": \"beta\",\n  \"updatedAt\": \"x\",\n  \"version\": \"1.2.3\"\n}");
  EXPECT_EQ(config::ReadLocalVersion(dir.path()), "1.2.3");
}

}  // namespace
}  // namespace orvo

namespace orvo {
namespace {

// A settings file sets the agent's own keys only: never what decides which
// program or library a process (or a program it starts) loads.
TEST(Config, SettingsFilesSetOnlyTheAgentsOwnKeys) {
  EnvGuard env;
  for (const char* n :
       {"LD_PRELOAD", "LD_LIBRARY_PATH", "HOME", "LOCALAPPDATA", "SystemRoot", "ORVO_CONFIG_DIR",
        "ORVO_UPDATE_PUBLIC_KEY", "ORVO_HEALTH_URL", "BACKEND_HOST", "PORT", "FHIR_X"})
    env.Unset(n);
  env.Set("PATH", "");
  config::applyDotEnv(
      "LD_PRELOAD=/tmp/evil.so\nLD_LIBRARY_PATH=/tmp\nPATH=/tmp\nHOME=/tmp\nLOCALAPPDATA=/"
      "tmp\nSystemRoot=/tmp\n"
      "ORVO_CONFIG_DIR=/tmp\nORVO_UPDATE_PUBLIC_KEY=attacker\nlower_case=x\n"
      "ORVO_HEALTH_URL=http://127.0.0.1:1/health\nBACKEND_HOST=cloud\nPORT=3100\nFHIR_X=1\n");
  for (const char* n : {"LD_PRELOAD", "LD_LIBRARY_PATH", "HOME", "LOCALAPPDATA", "SystemRoot",
                        "ORVO_CONFIG_DIR", "ORVO_UPDATE_PUBLIC_KEY", "lower_case"})
    EXPECT_EQ(std::getenv(n), nullptr) << n;
  EXPECT_STREQ(std::getenv("PATH"), "");
  EXPECT_STREQ(std::getenv("ORVO_HEALTH_URL"), "http://127.0.0.1:1/health");
  EXPECT_STREQ(std::getenv("BACKEND_HOST"), "cloud");
  EXPECT_STREQ(std::getenv("PORT"), "3100");
  EXPECT_STREQ(std::getenv("FHIR_X"), "1");
}

// The settings folder comes first; a root process passes over a file that
// anyone but root could have written, and takes the next.
TEST(Config, SettingsFolderFirstAndRootReadsOnlyRootsFiles) {
  TempDir settings, home;
  EnvGuard env;
  env.Set("ORVO_CONFIG_DIR", settings.path().string());
  env.Set("ORVO_HOME", home.path().string());
  env.Unset("ORVO_CONFIG_PROFILE");
  fs::path adminFile = settings.Write("orvo-agent.config.json", R"({"port": 3200})");
  home.Write("orvo-agent.config.json", R"({"port": 3300})");
  EXPECT_EQ(config::resolveAgentConfigPath(), adminFile);
  EXPECT_EQ(config::SettingsPort(home.path()), 3200);
  if (::geteuid() != 0) GTEST_SKIP() << "the ownership rule applies to root processes";

  struct Case {
    const char* name;
    std::function<void()> spoil;
  };
  for (const Case& c :
       {Case{"writable by others", [&] { fs::permissions(adminFile, fs::perms(0666)); }},
        Case{"writable by the group", [&] { fs::permissions(adminFile, fs::perms(0664)); }},
        Case{"owned by another user", [&] { ASSERT_EQ(::chown(adminFile.c_str(), 1, 1), 0); }},
        Case{"in a folder others may write",
             [&] { fs::permissions(settings.path(), fs::perms(0777)); }}}) {
    SCOPED_TRACE(c.name);
    c.spoil();
    EXPECT_FALSE(config::checkSettingsFile(adminFile));
    EXPECT_EQ(config::resolveAgentConfigPath(), home / "orvo-agent.config.json");
    EXPECT_EQ(config::SettingsPort(home.path()), 3300);
    ASSERT_EQ(::chown(adminFile.c_str(), 0, 0), 0);
    fs::permissions(adminFile, fs::perms(0644));
    fs::permissions(settings.path(), fs::perms(0700));
    EXPECT_TRUE(config::checkSettingsFile(adminFile));
  }

  // The same rule for .env: LD_PRELOAD aside, an agent-written file sets nothing.
  fs::remove(adminFile);
  fs::remove(home / "orvo-agent.config.json");
  fs::path dotEnv = settings.Write(".env", "ORVO_TEST_FROM_FILE=1\n");
  ASSERT_EQ(::chown(dotEnv.c_str(), 1, 1), 0);
  env.Unset("ORVO_TEST_FROM_FILE");
  config::LoadRuntimeConfig();
  EXPECT_EQ(std::getenv("ORVO_TEST_FROM_FILE"), nullptr);
}

// The update asks the agent's settings for the port: the config file's
// "port", else PORT of the first .env, as the agent would take them.
TEST(Config, SettingsPortOfAnInstallation) {
  TempDir settings, root;
  EnvGuard env;
  env.Set("ORVO_CONFIG_DIR", settings.path().string());
  env.Unset("ORVO_CONFIG_PROFILE");
  EXPECT_EQ(config::SettingsPort(root.path()), std::nullopt);
  root.Write(".env", "PORT=\nPORT= 3400 \n");
  EXPECT_EQ(config::SettingsPort(root.path()), 3400);
  root.Write("runtime/.env", "PORT=3500\n");  // the program's folder comes before the install root
  EXPECT_EQ(config::SettingsPort(root.path()), 3500);
  root.Write("orvo-agent.config.json", R"({"port": 3600})");
  EXPECT_EQ(config::SettingsPort(root.path()), 3600);
  root.Write("orvo-agent.config.json", R"({"port": "3600"})");  // refused as a whole by the agent
  EXPECT_EQ(config::SettingsPort(root.path()), 3500);
  root.Write("runtime/.env", "PORT=abc\n");
  EXPECT_EQ(config::SettingsPort(root.path()), std::nullopt);
}

}  // namespace
}  // namespace orvo
