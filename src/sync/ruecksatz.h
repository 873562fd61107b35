#pragma once
// Return records (Rücksätze) to the practice software: pulled from the cloud
// after every heartbeat, queued as outbox items of the kind "ruecksatz", and
// written by the handler into the outbound folder as a receipt PDF plus the
// GDT record "T2MDOR.gdt" that points to it, then confirmed to the cloud.
// The GDT file has a fixed name, so one record waits until T2med has taken
// the previous one.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "store/store.h"
#include "sync/config.h"
#include "sync/delivery.h"

namespace orvo::sync {

inline constexpr std::string_view kKindRuecksatz = "ruecksatz";
inline constexpr std::string_view kRuecksatzDatei = "T2MDOR.gdt";
inline constexpr std::string_view kBelegPrefix = "Orvo-Beleg-";

// One return record as the cloud delivers it and the outbox keeps it.
struct ruecksatzAuftrag {  // NOLINT(readability-identifier-naming): the record's established name
  std::string ID;             // "id"
  std::string PatientRef;     // "patient_ref", GDT 3000
  std::string Nachname;       // "nachname", GDT 3101
  std::string Vorname;        // "vorname", GDT 3102
  std::string Geburtsdatum;   // "geburtsdatum", GDT 3103 (YYYY-MM-DD)
  std::string Ort;            // "ort", GDT 3106
  std::string GdtEmpfaenger;  // "gdt_empfaenger", GDT 8315
  std::string GdtSender;      // "gdt_sender", GDT 8316
  std::string NachweisText;   // "nachweis_text", GDT 6220
  std::string Inhalt;         // "inhalt", GDT 6304

  bool operator==(const ruecksatzAuftrag&) const = default;
};

// A record from JSON: an object whose known keys hold text (or null);
// nullopt for anything else.
std::optional<ruecksatzAuftrag> decodeRuecksatz(const json& value);
// The record with every key, as queued.
ordered_json encodeRuecksatz(const ruecksatzAuftrag& rec);

// The outbound folder, trimmed and absolute, when set and free of conflicts.
std::optional<std::filesystem::path> ruecksatzOrdner(const Config& cfg);

// Fetches the pending records and queues each; gives the number queued.
int pullRuecksaetze(const Config& cfg, const OutboxTarget& target = {});

// Writes and confirms one queued record; see the outcomes in the source.
Result<> handleRuecksatz(const store::Item& item, store::Store& st);

// The worker's hold for the kind: while "T2MDOR.gdt" is still in the folder,
// records whose files are not written yet are not claimed, so waiting
// records never fill a pass.
std::function<bool(const store::Item&)> holdRuecksaetze(store::Store& st);

// Removes the agent's receipts in dir that are 24 hours old or older.
void raeumeBelegeAuf(const std::filesystem::path& dir);

struct RuecksatzStatus {
  int Offen = 0;
  std::string LetzterErfolg;
  std::string LetzterFehler;

  bool operator==(const RuecksatzStatus&) const = default;
};
// A copy with Offen counted from the process's store.
RuecksatzStatus PublicRuecksatzStatus();
// offen, and letzterErfolg / letzterFehler when not empty.
ordered_json RuecksatzStatusJSON(const RuecksatzStatus& status);

}  // namespace orvo::sync
