/*
 * Loads and stores the FHIR settings as one JSON object and seals the API key on its way to disk.
 * LoadConfig reads the object, opens or seals its key and passes the open form to normalizeConfig,
 * which builds the FhirConfig. saveAPIKey reads the object afresh, replaces the key and writes it
 * back. Both hold one mutex from read to write, so neither overwrites the other's change with an
 * older copy. The raw read and write functions take no lock, and the mutex is not recursive, so
 * code holding it must not call LoadConfig or saveAPIKey.
 */
#include "fhir/config.h"

#include <mutex>

#include "core/config.h"
#include "core/util.h"
#include "fhir/detail.h"
#include "platform/protect.h"

namespace orvo::fhir {

namespace fs = std::filesystem;

namespace {

// Serialises each load (with the rewrite that seals a plain key) and each
// key save.
std::mutex g_configMu;

std::string trimmed(const json& v) { return v.is_string() ? std::string(util::Trim(v.get<std::string>())) : ""; }

}  // namespace

json readRawConfig() {
  auto text = util::ReadFile(config::FhirConfigPath());
  if (!text) return json::object();
  json doc = json::parse(*text, nullptr, false);
  if (!doc.is_object()) {
    // The content is not logged: it may hold the key.
    detail::logger().Error("Invalid or unreadable FHIR config file.");
    return json::object();
  }
  return doc;
}

Result<> writeRawConfig(const json& raw) {
  auto written = util::AtomicWriteFile(config::FhirConfigPath(), DumpJSON(raw, 2),
                                       fs::perms::owner_read | fs::perms::owner_write);
  if (!written) detail::logger().Error("Failed to write FHIR config file.", {{"error", written.error().message}});
  return written;
}

FhirConfig normalizeConfig(const json& raw) {
  FhirConfig cfg;
  // An absent key gives null, which the checks below treat like a value of the wrong type.
  auto get = [&](const char* key) { return raw.is_object() && raw.contains(key) ? raw.at(key) : json(); };
  cfg.APIKey = trimmed(get("apiKey"));
  cfg.KontextIdentifierSystem = trimmed(get("kontextIdentifierSystem"));
  if (cfg.KontextIdentifierSystem.empty()) cfg.KontextIdentifierSystem = kDefaultKontextIdentifierSystem;
  json hosts = get("allowedFhirHosts");
  // Entries that are blank or not strings are dropped: ["a", 5, ""] leaves just "a".
  if (hosts.is_array())
    for (const auto& h : hosts)
      if (std::string t = trimmed(h); !t.empty()) cfg.AllowedFhirHosts.push_back(std::move(t));
  cfg.Ready = !cfg.APIKey.empty();
  return cfg;
}

FhirConfig LoadConfig() {
  std::lock_guard lk(g_configMu);
  json raw = readRawConfig();
  auto it = raw.find("apiKey");
  if (it != raw.end() && it->is_string() && !util::Trim(it->get_ref<const std::string&>()).empty()) {
    const std::string& value = it->get_ref<const std::string&>();
    if (value.size() >= 6 && platform::IsProtected(value)) {
      auto plain = platform::Unprotect(value);
      // On failure the key becomes empty, so Ready ends up false; the file keeps its sealed value.
      if (!plain) detail::logger().Error("FHIR apiKey could not be decrypted.");
      *it = plain ? *plain : std::string();
    } else {
      std::string key(util::Trim(value));
      if (auto sealed = platform::Protect(key)) {
        // The sealed key goes into a copy for the disk, while raw keeps the open one for the
        // caller. If sealing or writing fails, the open key is still returned and the next load
        // tries again.
        json copy = raw;
        copy["apiKey"] = *sealed;
        if (writeRawConfig(copy)) detail::logger().Info("FHIR apiKey encrypted at rest.");
      }
      *it = key;
    }
  }
  return normalizeConfig(raw);
}

Result<> saveAPIKey(std::string_view key) {
  std::lock_guard lk(g_configMu);
  json raw = readRawConfig();
  auto sealed = platform::Protect(key);
  if (!sealed) return Fail(ErrorCode::Internal, "FHIR apiKey konnte nicht geschuetzt werden: " + sealed.error().message);
  raw["apiKey"] = *sealed;
  return writeRawConfig(raw);
}

}  // namespace orvo::fhir
