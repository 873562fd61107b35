// The FHIR configuration file (key sealed at rest, unknown keys kept) and the
// key sync against the fake cloud.

#include "fhir/config.h"

#include <gtest/gtest.h>

#include "fixture.h"
#include "platform/protect.h"

namespace orvo::fhir {
namespace {

using orvo::testing::CloudReply;

// Adds just a suite name: the FhirTest setup runs again for each test, so no configuration file
// exists until a test writes one.
class FhirConfigTest : public testing::FhirTest {};

TEST_F(FhirConfigTest, NoFileIsNotReady) {
  FhirConfig cfg = LoadConfig();
  EXPECT_EQ(cfg.APIKey, "");
  EXPECT_EQ(cfg.KontextIdentifierSystem, kDefaultKontextIdentifierSystem);
  EXPECT_TRUE(cfg.AllowedFhirHosts.empty());
  EXPECT_FALSE(cfg.Ready);
  // Loading without a file answers with defaults and must not create the file as a side effect.
  EXPECT_FALSE(std::filesystem::exists(ConfigPath()));
}

TEST_F(FhirConfigTest, PlainKeyIsSealedOnFirstLoadAndOtherKeysSurvive) {
  // Key and identifier system carry blanks that loading must trim. Of the four host entries one is
  // a usable string; the number, the blank text and the null are dropped from the loaded list.
  WriteConfig({{"apiKey", "  k-123  "},
               {"kontextIdentifierSystem", " https://fhir.example/identifier/kontext "},
               {"allowedFhirHosts", {" aps.local ", 42, "   ", nullptr}},
               {"custom", {{"x", 1}}}});
  FhirConfig cfg = LoadConfig();
  EXPECT_EQ(cfg.APIKey, "k-123");
  EXPECT_TRUE(cfg.Ready);
  EXPECT_EQ(cfg.KontextIdentifierSystem, "https://fhir.example/identifier/kontext");
  EXPECT_EQ(cfg.AllowedFhirHosts, std::vector<std::string>{"aps.local"});

  json file = ReadConfigFile();
  ASSERT_TRUE(file["apiKey"].is_string());
  std::string stored = file["apiKey"];
  EXPECT_TRUE(platform::IsProtected(stored));
  EXPECT_EQ(platform::Unprotect(stored).value(), "k-123");
  EXPECT_EQ(file["custom"], json({{"x", 1}}));
  // Sealing replaces the key inside the raw JSON and does not write back the loaded form: the file
  // keeps four host entries although the configuration holds one.
  EXPECT_EQ(file["allowedFhirHosts"].size(), 4u);
  // The permissions must be exactly read and write for the owner, which is mode 0600.
  EXPECT_EQ(std::filesystem::status(ConfigPath()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_NE(Logs().find("FHIR apiKey encrypted at rest."), std::string::npos);
  // The log reports the sealing but must not contain the key in plain text.
  EXPECT_EQ(Logs().find("k-123"), std::string::npos);

  // The second load reads the sealed form and writes nothing.
  auto before = std::filesystem::last_write_time(ConfigPath());
  EXPECT_EQ(LoadConfig().APIKey, "k-123");
  // An unchanged write time shows that a key which is already sealed is not sealed and stored
  // again.
  EXPECT_EQ(std::filesystem::last_write_time(ConfigPath()), before);
}

TEST_F(FhirConfigTest, BadContentGivesDefaults) {
  // The first content is broken JSON; the other three parse but are not objects. Each must end in
  // defaults, not in an exception.
  for (const char* content : {"{not json", "null", "[1,2]", "\"text\""}) {
    std::filesystem::create_directories(ConfigPath().parent_path());
    std::ofstream(ConfigPath()) << content;
    FhirConfig cfg = LoadConfig();
    EXPECT_FALSE(cfg.Ready) << content;
    EXPECT_EQ(cfg.KontextIdentifierSystem, kDefaultKontextIdentifierSystem) << content;
  }
  EXPECT_NE(Logs().find("Invalid or unreadable FHIR config file."), std::string::npos);
  // A sealed key that no longer opens (another machine or account) is no key.
  WriteConfig({{"apiKey", "DPAPI:AAAA"}, {"allowedFhirHosts", "aps.local"}});
  // The text is taken for a sealed key because of its form, so failing to open it leaves no usable
  // key. The host list is a single string instead of an array and gives no hosts.
  FhirConfig cfg = LoadConfig();
  EXPECT_FALSE(cfg.Ready);
  EXPECT_TRUE(cfg.AllowedFhirHosts.empty());
  EXPECT_NE(Logs().find("FHIR apiKey could not be decrypted."), std::string::npos);
}

TEST_F(FhirConfigTest, KeySyncStoresANewKeySealed) {
  WriteConfig({{"apiKey", "old"}, {"kontextIdentifierSystem", "urn:x"}});
  cloud_.On("GET /api/v1/fhir/terminal-config", CloudReply::Json(200, {{"apiKey", " new-key "}}));
  ASSERT_TRUE(syncAPIKey());
  auto req = cloud_.Requests("GET /api/v1/fhir/terminal-config");
  ASSERT_EQ(req.size(), 1u);
  // The sync signs in with the terminal token that the fixture's SetUp saved, not with the FHIR
  // key.
  EXPECT_EQ(req[0].headers.Get("Authorization"), std::string("Bearer ") + testing::kTerminalToken);
  json file = ReadConfigFile();
  EXPECT_EQ(platform::Unprotect(file["apiKey"].get<std::string>()).value(), "new-key");
  // Storing the new key must leave the other settings in the file alone.
  EXPECT_EQ(file["kontextIdentifierSystem"], "urn:x");
  EXPECT_EQ(LoadConfig().APIKey, "new-key");
  EXPECT_NE(Logs().find("FHIR-Key aus der Cloud uebernommen."), std::string::npos);
  EXPECT_EQ(Logs().find("new-key"), std::string::npos);
}

TEST_F(FhirConfigTest, KeySyncLeavesTheKeyOnEmptyAnswers) {
  WriteConfig({{"apiKey", "kept"}});
  (void)LoadConfig();  // sealed now
  // The stored text is compared, not the opened key, so every answer below must leave the field
  // exactly as it is.
  std::string sealed = ReadConfigFile()["apiKey"];
  // No content, an empty key, the key already held and an object without a key: all four count as
  // success with nothing to store. Treating the empty key as new would wipe a working one.
  const CloudReply replies[] = {CloudReply::Text(204, ""), CloudReply::Json(200, {{"apiKey", ""}}),
                                CloudReply::Json(200, {{"apiKey", "kept"}}), CloudReply::Json(200, json::object())};
  for (const auto& r : replies) {
    cloud_.Queue("GET /api/v1/fhir/terminal-config", r);
    EXPECT_TRUE(syncAPIKey());
    EXPECT_EQ(ReadConfigFile()["apiKey"], sealed);
  }
}

TEST_F(FhirConfigTest, KeySyncFailures) {
  // Queued answers are used up in order, one for each syncAPIKey call below.
  cloud_.Queue("GET /api/v1/fhir/terminal-config", CloudReply::Text(500, "boom"));
  cloud_.Queue("GET /api/v1/fhir/terminal-config", CloudReply::Text(200, "not json"));
  // A key that is a number gives the same "unlesbar" error as a body that is not JSON.
  cloud_.Queue("GET /api/v1/fhir/terminal-config", CloudReply::Json(200, {{"apiKey", 7}}));
  EXPECT_EQ(syncAPIKey().error().message, "terminal-config Abruf fehlgeschlagen (HTTP 500)");
  EXPECT_EQ(syncAPIKey().error().message, "terminal-config Antwort unlesbar");
  EXPECT_EQ(syncAPIKey().error().message, "terminal-config Antwort unlesbar");
  runKeySync();  // 404 from the fake: logged, not thrown
  EXPECT_NE(Logs().find("FHIR-Key-Abruf uebersprungen"), std::string::npos);
  // No failed sync may leave a configuration file behind.
  EXPECT_FALSE(std::filesystem::exists(ConfigPath()));

  // Without the terminal token the sync reports missing setup instead of an HTTP error.
  ASSERT_TRUE(cert::ClearToken());
  EXPECT_EQ(syncAPIKey().error().message, "Kein Certificate-Token oder BACKEND_HOST nicht gesetzt");
}

TEST_F(FhirConfigTest, Intervals) {
  // The defaults apply because SetUp removed both variables from the environment.
  EXPECT_EQ(keySyncInterval(), std::chrono::minutes(15));
  EXPECT_EQ(pollInterval(), std::chrono::milliseconds(3000));
  // Zero, a negative number and plain text all fall back to the default, so a bad setting cannot
  // turn the wait into zero.
  for (const char* v : {"0", "-3", "abc"}) {
    env.Set("FHIR_KEY_SYNC_INTERVAL_MIN", v);
    env.Set("FHIR_POLL_INTERVAL_MS", v);
    EXPECT_EQ(keySyncInterval(), std::chrono::minutes(15)) << v;
    EXPECT_EQ(pollInterval(), std::chrono::milliseconds(3000)) << v;
  }
  // The values are minutes for the key sync and milliseconds for the poll; the typed durations
  // catch a mixed-up unit.
  env.Set("FHIR_KEY_SYNC_INTERVAL_MIN", "2");
  env.Set("FHIR_POLL_INTERVAL_MS", "250");
  EXPECT_EQ(keySyncInterval(), std::chrono::minutes(2));
  EXPECT_EQ(pollInterval(), std::chrono::milliseconds(250));
}

}  // namespace
}  // namespace orvo::fhir
