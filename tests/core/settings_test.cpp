/*
 * Sets environment variables and reads them back through the settings functions, pairing raw text
 * with the value it must give. The first test runs a table of such pairs over one shared
 * environment. The second shows that a variable holding blanks counts as unset until Set gives it
 * text.
 */
#include "core/settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "env_guard.h"

namespace orvo {
namespace {

using testing::EnvGuard;

// Each setting is read again on every call: a changed value is seen at once.
TEST(Settings, ReadAtEachUseWithTheirDefaultAndRule) {
  EnvGuard env;
  struct Case {
    const char* variable;
    const char* value;  // nullptr: unset
    std::function<std::string()> read;
    std::string want;
  };
  auto text = [](long long v) { return std::to_string(v); };
  // Turns a missing number into "none", so that optional and plain settings fit the same string
  // comparison.
  auto optional = [](std::optional<long long> v) { return v ? std::to_string(*v) : "none"; };
  // The rules differ by setting. Poll interval " 250 " is trimmed to 250 and 0 falls back to 3000,
  // yet the check interval lets -1 through and gives no value for 1.5. Test mode does not trim, so
  // " 1" stays off, and "no" does not switch NFC off. BackendHost hands back blanks and slash
  // unchanged.
  const Case cases[] = {
      {"FHIR_POLL_INTERVAL_MS", nullptr, [&] { return text(settings::FhirPollIntervalMs()); }, "3000"},
      {"FHIR_POLL_INTERVAL_MS", " 250 ", [&] { return text(settings::FhirPollIntervalMs()); }, "250"},
      {"FHIR_POLL_INTERVAL_MS", "0", [&] { return text(settings::FhirPollIntervalMs()); }, "3000"},
      {"FHIR_KEY_SYNC_INTERVAL_MIN", "-2", [&] { return text(settings::FhirKeySyncIntervalMin()); }, "15"},
      {"ORVO_UPDATE_HEALTH_TIMEOUT_MS", "0", [&] { return optional(settings::UpdateHealthTimeoutMs()); }, "none"},
      {"ORVO_UPDATE_HEALTH_TIMEOUT_MS", "+90", [&] { return optional(settings::UpdateHealthTimeoutMs()); }, "90"},
      {"ORVO_CHECK_INTERVAL_MS", "1.5", [&] { return optional(settings::CheckIntervalMs()); }, "none"},
      {"ORVO_CHECK_INTERVAL_MS", "-1", [&] { return optional(settings::CheckIntervalMs()); }, "-1"},
      {"NFC_ENABLED", " false ", [] { return std::string(settings::NfcEnabled() ? "on" : "off"); }, "off"},
      {"NFC_ENABLED", "no", [] { return std::string(settings::NfcEnabled() ? "on" : "off"); }, "on"},
      {"ORVO_CHECK_TEST_MODE", " 1", [] { return std::string(settings::CheckTestMode() ? "on" : "off"); }, "off"},
      {"ORVO_SERVICE_UNIT", "  ", [] { return settings::ServiceUnit(); }, "orvo-agent.service"},
      {"ORVO_CONFIG_PROFILE", " Test ", [] { return settings::ConfigProfile(); }, "test"},
      {"BACKEND_HOST", " cloud/ ", [] { return settings::BackendHost(); }, " cloud/ "},
      {"ORVO_WEB_BASE_URL", "", [] { return settings::WebBaseURL("https://fallback"); }, "https://fallback"},
  };
  for (const Case& c : cases) {
    // An empty string is set as a value, while nullptr removes the variable; rows share env, so
    // each puts its own variable in place before reading.
    if (c.value) env.Set(c.variable, c.value);
    else env.Unset(c.variable);
    EXPECT_EQ(c.read(), c.want) << c.variable << "=" << (c.value ? c.value : "(unset)");
  }
}

TEST(Settings, TheLoaderFillsOnlyWhatIsBlank) {
  EnvGuard env;
  env.Set("ORVO_SETTINGS_TEST", "  ");
  EXPECT_FALSE(settings::IsSet("ORVO_SETTINGS_TEST"));
  settings::Set("ORVO_SETTINGS_TEST", "x");
  EXPECT_TRUE(settings::IsSet("ORVO_SETTINGS_TEST"));
  EXPECT_EQ(settings::rule::TextOr("ORVO_SETTINGS_TEST", "fb"), "x");
}

}  // namespace
}  // namespace orvo
