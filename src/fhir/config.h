#pragma once
// The FHIR configuration in fhir.config.json: the API key of the FHIR
// endpoint (kept only sealed on disk), the identifier system of T2med's
// context id and the FHIR hosts the agent may call. The file is handled as a
// raw JSON object, so keys this code does not know survive every rewrite.

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace orvo::fhir {

// The identifier system of T2med's context id when the file names none.
inline constexpr std::string_view kDefaultKontextIdentifierSystem = "https://fhir.t2med.de/identifier/kontext";

struct FhirConfig {
  std::string APIKey;
  std::string KontextIdentifierSystem;
  std::vector<std::string> AllowedFhirHosts;
  bool Ready = false;  // an API key is there
};

// Reads the file afresh; never fails. A key found in the clear is sealed in
// the file on the way, the returned configuration holds it open.
FhirConfig LoadConfig();

// Seals key and stores it; nothing is written when sealing fails.
Result<> saveAPIKey(std::string_view key);

// The file's object; a missing file gives {}, unreadable content {} (logged).
json readRawConfig();
// Two-space indented, atomically, mode 0600; a failure is logged.
Result<> writeRawConfig(const json& raw);

FhirConfig normalizeConfig(const json& raw);

}  // namespace orvo::fhir
