/*
 * Exercises the T2med configuration through real files in a temp folder. Tests save or hand-write
 * a config, then read the raw text to see what is on disk and call the loader to see what callers
 * get. The fixture points T2MED_CONFIG_PATH at that folder, so saving, loading, setup checks and
 * deletion meet at one file. Secrets are sealed on the way out and opened on the way in, which is
 * why the two views differ.
 */
#include "t2med/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fixture.h"
#include "platform/protect.h"
#include "t2med/pin.h"

namespace orvo::t2med {
namespace {

using orvo::testing::Slurp;
using testing::T2medTest;

const char* kAuth = "Basic dXNlcjpnZWhlaW0xMjM=";  // user:geheim123
const char* kApiKey = "api-key-7f3c9e";

Config fullConfig() {
  return Config{{"host", "APS.local"}, {"port", 16600},         {"username", "user"},
                {"auth", kAuth},       {"apiKey", kApiKey},     {"stationName", "Empfang"},
                {"stationId", 17},     {"waitingRoomId", "w1"}, {"custom", {{"kept", true}}}};
}

class ConfigTest : public T2medTest {};

// The file is read raw first, because loadConfig opens the secrets and would hide a value written
// in plain form.
TEST_F(ConfigTest, SecretsAreSealedOnDiskAndOpenedOnLoad) {
  Config cfg = fullConfig();
  ASSERT_TRUE(saveConfig(cfg));
  EXPECT_EQ(cfg["auth"], kAuth) << "the caller's map is not changed";

  std::string text = Slurp(ConfigPath());
  // Catches the password in decoded form; the next check catches the encoded header value.
  EXPECT_EQ(text.find("geheim"), std::string::npos);
  EXPECT_EQ(text.find(kAuth), std::string::npos);
  EXPECT_EQ(text.find(kApiKey), std::string::npos);
  json onDisk = json::parse(text);
  EXPECT_TRUE(platform::IsProtected(onDisk["auth"].get<std::string>()));
  EXPECT_TRUE(platform::IsProtected(onDisk["apiKey"].get<std::string>()));
  EXPECT_EQ(onDisk["port"], 16600) << "numbers stay numbers";
  // The quote must follow exactly two spaces after the newline, so four-space or compact output
  // would not match.
  EXPECT_NE(text.find("\n  \"apiKey\""), std::string::npos) << "two-space indentation";

  struct stat st {};
  ASSERT_EQ(::stat(ConfigPath().c_str(), &st), 0);
  // The mask drops the file-type bits and leaves the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(st.st_uid, ::geteuid());

  auto loaded = loadConfig();
  ASSERT_TRUE(loaded);
  // Compares the whole JSON value, so the nested "custom" entry has to survive the round trip too.
  EXPECT_EQ(*loaded, cfg);

  // Saving what was loaded seals again; a sealed value is not sealed twice.
  ASSERT_TRUE(saveConfig(onDisk));
  EXPECT_EQ(json::parse(Slurp(ConfigPath()))["auth"], onDisk["auth"]);
}

TEST_F(ConfigTest, PlainAndUnopenableSecretsAreRead) {
  dir.Write("proxy/t2med.config.json",
             R"({"host":"h","auth":"Basic cGxhaW4=","apiKey":"DPAPI:bm90LXNlYWxlZA==","x":1})");
  auto cfg = loadConfig();
  ASSERT_TRUE(cfg);
  EXPECT_EQ((*cfg)["auth"], "Basic cGxhaW4=");
  EXPECT_EQ((*cfg)["apiKey"], "DPAPI:bm90LXNlYWxlZA==") << "an unopenable value stays sealed";
  EXPECT_EQ(apsHeaders(*cfg).Get("X-API-Key"), "DPAPI:bm90LXNlYWxlZA==");

  // The next save seals the plain value and keeps the other as it is.
  ASSERT_TRUE(saveConfig(*cfg));
  json onDisk = json::parse(Slurp(ConfigPath()));
  EXPECT_TRUE(platform::IsProtected(onDisk["auth"].get<std::string>()));
  EXPECT_EQ(onDisk["apiKey"], "DPAPI:bm90LXNlYWxlZA==");
}

TEST_F(ConfigTest, LoadEdgeCases) {
  EXPECT_FALSE(loadConfig()) << "no file";
  dir.Write("proxy/t2med.config.json", "null");
  ASSERT_TRUE(loadConfig());
  // A JSON null loads as an empty object, while the array below is valid JSON but is refused.
  EXPECT_EQ(*loadConfig(), json::object());
  dir.Write("proxy/t2med.config.json", "[1]");
  EXPECT_FALSE(loadConfig());

  // A damaged file holding a secret is logged without its content.
  dir.Write("proxy/t2med.config.json", R"({"apiKey": "leaked-secret-value)");
  // The string and the object are both left open, so parsing fails right at the secret, where a
  // parser's error text could quote it.
  EXPECT_FALSE(loadConfig());
  std::string logs = Logs();
  EXPECT_NE(logs.find("Invalid or unreadable T2med config file."), std::string::npos);
  EXPECT_EQ(logs.find("leaked-secret"), std::string::npos);
}

TEST_F(ConfigTest, NothingIsWrittenWhenSealingFails) {
  // The protection key cannot be created below a regular file.
  auto blocker = dir.Write("blocker", "x");
  // A path below a regular file cannot be created even by root, which permission bits would not
  // ensure.
  env.Set("XDG_CONFIG_HOME", (blocker / "xdg").string());
  auto saved = saveConfig(fullConfig());
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().message.find("cannot protect T2med auth"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(ConfigPath()));
  EXPECT_EQ(saved.error().message.find(kAuth), std::string::npos);
}

TEST_F(ConfigTest, SetupExistsNeedsHostCredentialsAndWaitingRoom) {
  EXPECT_FALSE(SetupExists());
  ASSERT_TRUE(saveConfig(fullConfig()));
  EXPECT_TRUE(SetupExists());
  EXPECT_TRUE(CheckSetup());
  // Each pass starts from a full config and blanks one key, so a false result can be blamed on
  // that key alone.
  for (const char* key : {"host", "auth", "apiKey", "waitingRoomId"}) {
    Config cfg = fullConfig();
    // Comparing with a std::string compares the characters, not the pointers. The waiting room
    // becomes the number 0, which has to count as missing just like an empty string.
    cfg[key] = key == std::string("waitingRoomId") ? json(0) : json("");
    ASSERT_TRUE(saveConfig(cfg));
    EXPECT_FALSE(SetupExists()) << key;
  }
  Config noStation = fullConfig();
  noStation.erase("stationId");
  ASSERT_TRUE(saveConfig(noStation));
  EXPECT_TRUE(SetupExists()) << "stationId is not looked at";
}

TEST_F(ConfigTest, AddressUrlAndHeaders) {
  EXPECT_EQ(ConfiguredApsHostPort(), "");
  Config cfg = fullConfig();
  ASSERT_TRUE(saveConfig(cfg));
  // The address read from the saved file is lower-cased, while baseURL keeps the spelling of the
  // config it is given.
  EXPECT_EQ(ConfiguredApsHostPort(), "aps.local:16600");
  EXPECT_EQ(baseURL(cfg), "https://APS.local:16600/aps/rest");
  cfg.erase("port");
  // Without a port the URL falls back to 16567.
  EXPECT_EQ(baseURL(cfg), "https://APS.local:16567/aps/rest");

  auto h = apsHeaders(cfg);
  EXPECT_EQ(h.Get("Content-Type"), "application/json");
  EXPECT_EQ(h.Get("Authorization"), kAuth);
  EXPECT_EQ(h.Get("X-API-Key"), kApiKey);
  // Both headers are present even when the config holds no credentials.
  auto empty = apsHeaders(Config::object());
  EXPECT_TRUE(empty.Has("Authorization"));
  EXPECT_TRUE(empty.Has("X-API-Key"));
}

TEST_F(ConfigTest, DeleteConfigResetsPinsAndRemovesTheFile) {
  ASSERT_TRUE(saveApsPins({{{"h:1", {std::string(64, 'a'), "2025-01-01T00:00:00.000Z"}}}}));
  // False means there was no config file, yet the pins are removed all the same.
  EXPECT_FALSE(DeleteConfig());
  EXPECT_FALSE(std::filesystem::exists(apsPinPath()));
  EXPECT_NE(Logs().find("No config file found to delete."), std::string::npos);

  ASSERT_TRUE(saveConfig(fullConfig()));
  ASSERT_TRUE(saveApsPins({}));
  EXPECT_TRUE(DeleteConfig());
  EXPECT_FALSE(std::filesystem::exists(ConfigPath()));
  EXPECT_FALSE(std::filesystem::exists(apsPinPath()));
  EXPECT_FALSE(SetupExists());
  EXPECT_NE(Logs().find("Config file deleted."), std::string::npos);
}

}  // namespace
}  // namespace orvo::t2med
