#pragma once
// The agent's settings: the only code that reads the process environment.
//
// The settings are the process environment, filled from the agent config
// file and .env at start (config::LoadRuntimeConfig). Each accessor reads its
// variable again on every call, so a value changed while the agent runs is
// seen at the next use. Variable, default, trimming and parse rule of every
// setting stand together in settings.cpp, one line each.

#include <optional>
#include <string>
#include <string_view>

namespace orvo::settings {

// --- Where the agent finds its files -------------------------------------

// ORVO_CONFIG_DIR, trimmed; empty when unset (the caller's default applies).
std::string ConfigDir();
// ORVO_HOME, trimmed.
std::string Home();
// ORVO_CONFIG_PROFILE, trimmed and in lower case.
std::string ConfigProfile();
// ORVO_STATE_DIR, trimmed.
std::string StateDir();
// ORVO_UI_DIR, trimmed.
std::string UIDir();
// CERTIFICATE_TOKEN_PATH, trimmed.
std::string CertificateTokenPath();
// T2MED_CONFIG_PATH, FHIR_CONFIG_PATH, ORVO_SYNC_CONFIG_PATH, trimmed.
std::string T2medConfigPath();
std::string FhirConfigPath();
std::string SyncConfigPath();
// ORVO_SMB_MOUNT_ROOT, trimmed.
std::string SmbMountRoot();

// The vendor and user folders of the operating system, as they stand:
// LOCALAPPDATA, PROGRAMDATA, XDG_DATA_HOME, XDG_CONFIG_HOME, HOME.
std::string LocalAppData();
std::string ProgramData();
std::string XdgDataHome();
std::string XdgConfigHome();
std::string UserHome();
// USERNAME (the Windows account), as it stands.
std::string UserName();
// PATH, as it stands: the folders a program name is searched in.
std::string SearchPath();

// --- The local server ----------------------------------------------------

// PORT: a trimmed decimal 1..65535 ("+" allowed), else 3000.
int Port();
// ORVO_ALLOWED_HOSTS, ORVO_ALLOWED_ORIGINS: trimmed comma lists.
std::string AllowedHosts();
std::string AllowedOrigins();
// PROXY_SHARED_SECRET, as it stands.
std::string ProxySharedSecret();
// ORVO_PROXY_URL, trimmed; empty when unset.
std::string ProxyURL();

// --- The cloud -----------------------------------------------------------

// BACKEND_HOST, BACKEND_PROTOCOL, BACKEND_PORT, as they stand.
std::string BackendHost();
std::string BackendProtocol();
std::string BackendPort();
// ORVO_WEB_BASE_URL, trimmed; fallback when unset or blank.
std::string WebBaseURL(std::string_view fallback);

// --- Background work -----------------------------------------------------

// FHIR_POLL_INTERVAL_MS: a whole number above 0, else 3000.
long long FhirPollIntervalMs();
// FHIR_KEY_SYNC_INTERVAL_MIN: a whole number above 0, else 15.
long long FhirKeySyncIntervalMin();
// ORVO_PROCESSED_RETENTION_DAYS, trimmed text (the store checks its range).
std::string ProcessedRetentionDays();
// NFC_ENABLED: off only for the trimmed text "false".
bool NfcEnabled();
// NFC_READER_NAME, trimmed.
std::string NfcReaderName();

// --- The watchdog (each nullopt when unset or not a whole number) --------

std::string HealthURL();                                   // ORVO_HEALTH_URL, trimmed
std::string KioskStatusURL();                              // ORVO_KIOSK_STATUS_URL, trimmed
std::optional<long long> CheckIntervalMs();                // ORVO_CHECK_INTERVAL_MS
std::optional<long long> MaxServiceRestarts();             // ORVO_MAX_SERVICE_RESTARTS
std::optional<long long> MaxRebootsPerHour();              // ORVO_MAX_REBOOTS_PER_HOUR
std::optional<long long> KioskStaleSec();                  // ORVO_KIOSK_STALE_SEC
std::optional<long long> KioskGraceSec();                  // ORVO_KIOSK_GRACE_SEC
std::optional<long long> MaxEdgeRestartsPerHour();         // ORVO_MAX_EDGE_RESTARTS_PER_HOUR
bool CheckTestMode();                                      // ORVO_CHECK_TEST_MODE, exactly "1"
std::string KioskUnit();                                   // ORVO_KIOSK_UNIT, trimmed
// ORVO_SERVICE_UNIT, trimmed; the agent's systemd unit, used by the
// watchdog and the update.
std::string ServiceUnit();

// --- The update ----------------------------------------------------------

std::string Base();                                        // ORVO_BASE, trimmed
std::string UpdateURL();                                   // ORVO_UPDATE_URL, trimmed
std::string UpdatePublicKey();                             // ORVO_UPDATE_PUBLIC_KEY, trimmed
// ORVO_UPDATE_HEALTH_TIMEOUT_MS: a whole number above 0; nullopt otherwise.
std::optional<long long> UpdateHealthTimeoutMs();

// --- Filling the settings at start --------------------------------------

// Whether name holds a value other than blanks.
bool IsSet(std::string_view name);
// Sets name to value (the loader of the settings files only).
void Set(std::string_view name, std::string_view value);

// The parse rules behind the accessors, open for their tests.
namespace rule {
// A decimal whole number with an optional "+", nothing around it.
std::optional<long long> ParseInteger(std::string_view text);
// The trimmed value of name; fallback when it is unset or blank.
std::string TextOr(std::string_view name, std::string_view fallback);
// The trimmed value of name as a whole number; fallback when unset or not one.
long long IntegerOr(std::string_view name, long long fallback);
}  // namespace rule

}  // namespace orvo::settings
