/*
 * Turns environment variables into typed settings. Each accessor names its variable and passes
 * through a small reader that gives raw text, trimmed text, an optional whole number or a positive
 * number with a fallback. The environment is the only state: Set writes it and the accessors read
 * it. Because setenv may move text that getenv points to, Set has to run while no other thread
 * reads settings. Numeric readers treat text that does not parse like an unset variable.
 */
#include "core/settings.h"

#include <charconv>
#include <cstdlib>
#include <string>

#include "core/util.h"

namespace orvo::settings {

namespace {

// The value as it stands; empty when unset.
std::string raw(std::string_view name) {
  // getenv needs a terminating NUL, which a string_view does not promise, hence the copy of the
  // name.
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
}

// The value without surrounding blanks.
std::string trimmed(std::string_view name) { return std::string(util::Trim(raw(name))); }

// The trimmed value as a whole number; nullopt when unset or not one.
std::optional<long long> integer(std::string_view name) {
  // The trimmed view points into the temporary string from raw, which lives until the end of this
  // statement, so parsing has to finish within it.
  return rule::ParseInteger(util::Trim(raw(name)));
}

// The trimmed value as a whole number above 0; fallback otherwise.
long long positive(std::string_view name, long long fallback) {
  auto v = integer(name);
  // With fallback 3000, "250" gives 250, while "0", "-5" and "abc" give 3000.
  return v && *v > 0 ? *v : fallback;
}

}  // namespace

namespace rule {

std::optional<long long> ParseInteger(std::string_view s) {
  // from_chars accepts a leading minus but no plus, so the plus is taken off first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  long long v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed: "15s" stops at the "s" and gives nullopt. A number too large
  // for long long sets ec and gives nullopt too, not a clamped value.
  if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::string TextOr(std::string_view name, std::string_view fallback) {
  std::string v = trimmed(name);
  return v.empty() ? std::string(fallback) : v;
}

long long IntegerOr(std::string_view name, long long fallback) { return integer(name).value_or(fallback); }

}  // namespace rule

// The table: one line per setting, its variable, default, trimming and rule.

std::string ConfigDir() { return trimmed("ORVO_CONFIG_DIR"); }
std::string Home() { return trimmed("ORVO_HOME"); }
std::string ConfigProfile() { return util::ToLower(trimmed("ORVO_CONFIG_PROFILE")); }
std::string StateDir() { return trimmed("ORVO_STATE_DIR"); }
std::string UIDir() { return trimmed("ORVO_UI_DIR"); }
std::string CertificateTokenPath() { return trimmed("CERTIFICATE_TOKEN_PATH"); }
std::string T2medConfigPath() { return trimmed("T2MED_CONFIG_PATH"); }
std::string FhirConfigPath() { return trimmed("FHIR_CONFIG_PATH"); }
std::string SyncConfigPath() { return trimmed("ORVO_SYNC_CONFIG_PATH"); }
std::string SmbMountRoot() { return trimmed("ORVO_SMB_MOUNT_ROOT"); }

std::string LocalAppData() { return raw("LOCALAPPDATA"); }
std::string ProgramData() { return raw("PROGRAMDATA"); }
std::string XdgDataHome() { return raw("XDG_DATA_HOME"); }
std::string XdgConfigHome() { return raw("XDG_CONFIG_HOME"); }
std::string UserHome() { return raw("HOME"); }
std::string UserName() { return raw("USERNAME"); }
std::string SearchPath() { return raw("PATH"); }

int Port() {
  auto v = integer("PORT");
  // The range is checked on the long long before the cast, so 65536 falls back to 3000 and is not
  // narrowed to another number.
  return v && *v > 0 && *v <= 65535 ? static_cast<int>(*v) : 3000;
}
std::string AllowedHosts() { return trimmed("ORVO_ALLOWED_HOSTS"); }
std::string AllowedOrigins() { return trimmed("ORVO_ALLOWED_ORIGINS"); }
// Not trimmed: blanks around the secret count as part of it.
std::string ProxySharedSecret() { return raw("PROXY_SHARED_SECRET"); }
std::string ProxyURL() { return trimmed("ORVO_PROXY_URL"); }

std::string BackendHost() { return raw("BACKEND_HOST"); }
std::string BackendProtocol() { return raw("BACKEND_PROTOCOL"); }
std::string BackendPort() { return raw("BACKEND_PORT"); }
std::string WebBaseURL(std::string_view fallback) { return rule::TextOr("ORVO_WEB_BASE_URL", fallback); }

long long FhirPollIntervalMs() { return positive("FHIR_POLL_INTERVAL_MS", 3000); }
long long FhirKeySyncIntervalMin() { return positive("FHIR_KEY_SYNC_INTERVAL_MIN", 15); }
std::string ProcessedRetentionDays() { return trimmed("ORVO_PROCESSED_RETENTION_DAYS"); }
// The comparison is case-sensitive, so "False" or "0" leaves it on, as does an unset variable.
bool NfcEnabled() { return rule::TextOr("NFC_ENABLED", "true") != "false"; }
std::string NfcReaderName() { return trimmed("NFC_READER_NAME"); }

std::string HealthURL() { return trimmed("ORVO_HEALTH_URL"); }
std::string KioskStatusURL() { return trimmed("ORVO_KIOSK_STATUS_URL"); }
// This and the other plain integer settings pass zero and negative numbers through; the range is
// up to the caller.
std::optional<long long> CheckIntervalMs() { return integer("ORVO_CHECK_INTERVAL_MS"); }
std::optional<long long> MaxServiceRestarts() { return integer("ORVO_MAX_SERVICE_RESTARTS"); }
std::optional<long long> MaxRebootsPerHour() { return integer("ORVO_MAX_REBOOTS_PER_HOUR"); }
std::optional<long long> KioskStaleSec() { return integer("ORVO_KIOSK_STALE_SEC"); }
std::optional<long long> KioskGraceSec() { return integer("ORVO_KIOSK_GRACE_SEC"); }
std::optional<long long> MaxEdgeRestartsPerHour() { return integer("ORVO_MAX_EDGE_RESTARTS_PER_HOUR"); }
bool CheckTestMode() { return raw("ORVO_CHECK_TEST_MODE") == "1"; }
std::string KioskUnit() { return trimmed("ORVO_KIOSK_UNIT"); }
std::string ServiceUnit() { return rule::TextOr("ORVO_SERVICE_UNIT", "orvo-agent.service"); }

std::string Base() { return trimmed("ORVO_BASE"); }
std::string UpdateURL() { return trimmed("ORVO_UPDATE_URL"); }
std::string UpdatePublicKey() { return trimmed("ORVO_UPDATE_PUBLIC_KEY"); }
std::optional<long long> UpdateHealthTimeoutMs() {
  auto v = integer("ORVO_UPDATE_HEALTH_TIMEOUT_MS");
  // Zero and negative numbers become nullopt, so a caller that gets a value can rely on it being
  // positive.
  return v && *v > 0 ? v : std::nullopt;
}

// A variable holding only blanks counts as not set here, although a raw accessor would return
// those blanks.
bool IsSet(std::string_view name) { return !trimmed(name).empty(); }

// Overwrites an existing value; a caller that wants to keep one has to ask IsSet first. setenv
// copies both texts, so the temporaries may end with the call.
void Set(std::string_view name, std::string_view value) {
  ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
}

}  // namespace orvo::settings
