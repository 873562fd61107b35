/*
 * Checks how loadOptions turns environment variables into Options, and which unit names
 * validUnitName lets through. The fixture first clears the variables in kVars; a test then sets
 * the ones it needs and loads, so a result comes from the test's own values or from the defaults.
 * Whole sets of options are compared as one text made by describe, single fields directly.
 */
#include "supervisor/options.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sandbox.h"

namespace orvo::supervisor {
namespace {

using namespace std::chrono_literals;

// A variable set in the shell that runs the tests would show up as a wrong default, so a new
// option's variable belongs in this list too.
const char* const kVars[] = {"ORVO_HEALTH_URL",          "ORVO_KIOSK_STATUS_URL",
                             "ORVO_CHECK_INTERVAL_MS",   "ORVO_MAX_SERVICE_RESTARTS",
                             "ORVO_MAX_REBOOTS_PER_HOUR", "ORVO_KIOSK_STALE_SEC",
                             "ORVO_KIOSK_GRACE_SEC",     "ORVO_MAX_EDGE_RESTARTS_PER_HOUR",
                             "ORVO_CHECK_TEST_MODE",     "ORVO_SERVICE_UNIT",
                             "ORVO_KIOSK_UNIT",          "PORT"};

class OptionsTest : public ::testing::Test {
 protected:
  OptionsTest() {
    for (const char* v : kVars) box_.env.Unset(v);
  }
  testing::SandboxEnv box_;
};

// Every field, one per line, so a whole set of options compares at once.
std::string describe(const Options& o) {
  // rebootStatePath is not part of the text because it varies with the sandbox's home; Defaults
  // compares it separately.
  return fmt::format(
      "health {}\nkiosk {}\ninterval {}ms\nservice restarts {}\nreboots {}\nstale {}s\ngrace {}s\n"
      "edge restarts {}\ntest mode {}\nservice unit {}\nkiosk unit {}\n",
      o.healthURL, o.kioskStatusURL, o.checkInterval.count(), o.maxServiceRestarts, o.maxRebootsPerHour,
      o.kioskStaleAfter.count(), o.kioskGrace.count(), o.maxEdgeRestarts, o.testMode, o.serviceUnit,
      o.kioskUnit);
}

TEST_F(OptionsTest, Defaults) {
  box_.env.Set("PORT", "4000");  // the default URLs name port 3000 whatever PORT is
  Options o = loadOptions();
  EXPECT_EQ(describe(o),
            "health http://127.0.0.1:3000/health\nkiosk http://127.0.0.1:3000/kiosk/status\n"
            "interval 10000ms\nservice restarts 3\nreboots 3\nstale 90s\ngrace 120s\n"
            "edge restarts 6\ntest mode false\nservice unit orvo-agent.service\n"
            "kiosk unit orvo-kiosk.service\n");
  EXPECT_EQ(o.rebootStatePath, box_.Home() / ".watchdog-reboot-state.json");
}

TEST_F(OptionsTest, FromTheEnvironment) {
  // Each value differs from its default, so a variable that is not read shows in the comparison.
  // The blanks and the tab around the health URL must be trimmed away.
  const std::pair<const char*, const char*> kSet[] = {
      {"ORVO_HEALTH_URL", "  http://127.0.0.1:4000/health \t"},
      {"ORVO_KIOSK_STATUS_URL", "http://127.0.0.1:4000/kiosk/status"},
      {"ORVO_CHECK_INTERVAL_MS", "2500"},
      {"ORVO_MAX_SERVICE_RESTARTS", "5"},
      {"ORVO_MAX_REBOOTS_PER_HOUR", "1"},
      {"ORVO_KIOSK_STALE_SEC", "30"},
      {"ORVO_KIOSK_GRACE_SEC", "45"},
      {"ORVO_MAX_EDGE_RESTARTS_PER_HOUR", "2"},
      {"ORVO_CHECK_TEST_MODE", "1"},
      {"ORVO_SERVICE_UNIT", "orvo-agent@kiosk.service"},
      {"ORVO_KIOSK_UNIT", "kiosk-browser.service"}};
  for (const auto& [name, value] : kSet) box_.env.Set(name, value);
  EXPECT_EQ(describe(loadOptions()),
            "health http://127.0.0.1:4000/health\nkiosk http://127.0.0.1:4000/kiosk/status\n"
            "interval 2500ms\nservice restarts 5\nreboots 1\nstale 30s\ngrace 45s\n"
            "edge restarts 2\ntest mode true\nservice unit orvo-agent@kiosk.service\n"
            "kiosk unit kiosk-browser.service\n");
}

TEST_F(OptionsTest, TestModeOnlyForExactlyOne) {
  // No trimming here, unlike the URL: " 1" and "1 " leave test mode off, and so does "01" although
  // it equals one as a number.
  for (const char* v : {"true", "yes", " 1", "1 ", "01", "2"}) {
    box_.env.Set("ORVO_CHECK_TEST_MODE", v);
    EXPECT_FALSE(loadOptions().testMode) << v;
  }
}

TEST_F(OptionsTest, UnusableValuesGiveTheDefaults) {
  box_.env.Set("ORVO_CHECK_INTERVAL_MS", "0");
  box_.env.Set("ORVO_MAX_SERVICE_RESTARTS", "three");
  // Passed to systemctl, this would be read as an option instead of a unit.
  box_.env.Set("ORVO_SERVICE_UNIT", "--force");
  box_.env.Set("ORVO_KIOSK_UNIT", "a b.service");
  Options o = loadOptions();
  EXPECT_EQ(o.checkInterval, 10s);
  EXPECT_EQ(o.maxServiceRestarts, 3);
  EXPECT_EQ(o.serviceUnit, "orvo-agent.service");
  EXPECT_EQ(o.kioskUnit, "orvo-kiosk.service");
  box_.env.Set("ORVO_CHECK_INTERVAL_MS", "-5");
  // The largest signed 64-bit number. The grace must stay huge, above 99 years, and neither wrap
  // to a negative duration nor fall back to 120 s.
  box_.env.Set("ORVO_KIOSK_GRACE_SEC", "9223372036854775807");
  o = loadOptions();
  EXPECT_EQ(o.checkInterval, 10s);
  EXPECT_GT(o.kioskGrace, std::chrono::hours(24 * 365 * 99));
}

TEST(UnitName, OnlyNamesSystemctlTakesAsNames) {
  // The last name holds a literal backslash followed by x2d, the way systemd escapes a dash inside
  // a unit name.
  for (const char* ok : {"orvo-agent.service", "getty@tty1.service", "a:b_c.d\\x2d.service"})
    EXPECT_TRUE(validUnitName(ok)) << ok;
  // A leading dash, a blank, a semicolon, a slash, a non-ASCII letter or no text at all each rule
  // a name out.
  for (const char* bad : {"", "-x.service", "--now", "a b", "a;b", "a/b", "ä.service"})
    EXPECT_FALSE(validUnitName(bad)) << bad;
}

}  // namespace
}  // namespace orvo::supervisor
