/*
 * Takes return records from the cloud to two files in the outbound folder, with the outbox in
 * between. pullRuecksaetze queues what the cloud lists; handleRuecksatz later decodes one queued
 * payload and lets verarbeiteRuecksatz write the PDF, then the GDT file, then post the result. A
 * marker in the store, keyed by record ID, separates "files written" from "confirmed", so a retry
 * after a failed confirmation posts again without writing again. The GDT file's fixed name makes
 * the folder a single slot: while that file exists, unwritten records wait, and holdRuecksaetze
 * applies the same test before the worker claims items. The last success and failure live in
 * memory under statusMu.
 */
#include "sync/ruecksatz.h"
#include "sync/smb.h"

#include <fmt/format.h>

#include <shared_mutex>
#include <unordered_set>

#include "core/logx.h"
#include "core/terminal_error_report.h"
#include "core/util.h"
#include "gdt/gdt.h"
#include "net/client.h"
#include "outbox/outbox.h"
#include "sync/folders.h"
#include "sync/paths.h"

namespace orvo::sync {

namespace fs = std::filesystem;

namespace {

const logx::Logger kLog("orvo-sync");

const outbox::KindDeclaration kRuecksatzKind(kKindRuecksatz);

// Counted from the file's last write. The GDT record carries just the receipt's path, so the PDF
// has to outlast the GDT file for a while.
constexpr auto kBelegMaxAge = std::chrono::hours(24);

// The record's JSON keys, in the order they are written.
struct Field {
  const char* key;
  std::string ruecksatzAuftrag::*member;
};
// Decoding and encoding both walk this table, so a new field needs one entry here. Renaming a key
// would lose the value in items already queued under the old one, because decoding skips unknown
// keys.
constexpr Field kFields[] = {
    {"id", &ruecksatzAuftrag::ID},
    {"patient_ref", &ruecksatzAuftrag::PatientRef},
    {"nachname", &ruecksatzAuftrag::Nachname},
    {"vorname", &ruecksatzAuftrag::Vorname},
    {"geburtsdatum", &ruecksatzAuftrag::Geburtsdatum},
    {"ort", &ruecksatzAuftrag::Ort},
    {"gdt_empfaenger", &ruecksatzAuftrag::GdtEmpfaenger},
    {"gdt_sender", &ruecksatzAuftrag::GdtSender},
    {"nachweis_text", &ruecksatzAuftrag::NachweisText},
    {"inhalt", &ruecksatzAuftrag::Inhalt},
};

std::shared_mutex statusMu;
// Guarded by statusMu. Offen stays 0 in this object; PublicRuecksatzStatus fills it in the copy it
// hands out.
RuecksatzStatus status;

void recordSuccess() {
  std::unique_lock lk(statusMu);
  status.LetzterErfolg = util::NowISO();
  status.LetzterFehler.clear();
}

// Leaves LetzterErfolg alone, so the status can show an earlier success beside the current
// failure; recordSuccess clears the failure.
void recordFailure(const std::string& message) {
  std::unique_lock lk(statusMu);
  status.LetzterFehler = message;
}

std::string geschriebenKey(std::string_view id) {
  return "ruecksatz-geschrieben:" + std::string(id);
}

// The cloud path of one record; the id is escaped, so it stays one segment.
std::string recordPath(std::string_view id, std::string_view leaf) {
  return "/outbound/ruecksaetze/" + http::QueryEscape(id) + "/" + std::string(leaf);
}

// The ID becomes part of the PDF's file name. With a separator in it, such as "a/b", the path
// would point into another folder.
bool usableID(std::string_view id) {
  return !id.empty() && id.find_first_of("/\\") == std::string_view::npos;
}

// The bytes at path, written whole or not at all, readable by T2med.
Result<> schreibeAtomar(const fs::path& path, std::string_view bytes) {
  using fs::perms;
  return util::AtomicWriteFile(path, bytes,
                               perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
}

// All or nothing: a single unreadable entry fails the whole pull, and nothing from that list is
// queued.
Result<std::vector<ruecksatzAuftrag>> fetchRuecksaetze() {
  auto reply = proxyGet("/outbound/ruecksaetze/pending");
  if (!reply) return std::unexpected(reply.error());
  // Both answers count as "no records", so the beat passes without a warning.
  if (reply->status == 403 || reply->status == 404) return std::vector<ruecksatzAuftrag>{};
  if (reply->status != 200)
    return Fail(ErrorCode::Unavailable, fmt::format("ruecksaetze/pending HTTP {}", reply->status));
  // With exceptions turned off, a body that is not JSON parses to a discarded value, which the
  // array test below turns into an error.
  json list = json::parse(reply->body, nullptr, false);
  if (!list.is_array()) return Fail(ErrorCode::InvalidArgument, "ruecksaetze/pending: keine Liste");
  std::vector<ruecksatzAuftrag> out;
  for (const auto& entry : list) {
    auto rec = decodeRuecksatz(entry);
    if (!rec) return Fail(ErrorCode::InvalidArgument, "ruecksaetze/pending: Eintrag unlesbar");
    out.push_back(std::move(*rec));
  }
  return out;
}

// Waiting keeps the item queued, while Confirmed and Gone both finish it. Failed requests and
// writes are not outcomes; they travel as the error of the Result.
enum class Outcome { Waiting, Confirmed, Gone };

Result<Outcome> confirm(const ruecksatzAuftrag& rec, std::string_view idempotencyKey) {
  auto posted = proxyPostJSON(recordPath(rec.ID, "result"),
                              ordered_json{{"ergebnis", "geschrieben"}, {"meldung", ""}}, idempotencyKey);
  if (!posted) return std::unexpected(posted.error());
  if (*posted == 200) return Outcome::Confirmed;
  if (*posted == 404) return Outcome::Gone;
  return Fail(ErrorCode::Unavailable, fmt::format("ruecksatz result HTTP {}", *posted));
}

Result<Outcome> verarbeiteRuecksatz(const ruecksatzAuftrag& rec, const fs::path& dir, store::Store& st,
                                    std::string_view idempotencyKey) {
  // Must come before the file test: the GDT file in the folder may be this record's own, and
  // waiting for it would delay the confirmation. It also keeps a retry from handing over the same
  // record twice.
  if (st.IsProcessed(geschriebenKey(rec.ID))) return confirm(rec, idempotencyKey);
  std::error_code ec;
  if (fs::exists(dir / kRuecksatzDatei, ec)) return Outcome::Waiting;
  // Runs after the test above, when no GDT file is left in the folder that could still name one of
  // the old receipts.
  raeumeBelegeAuf(dir);

  auto pdf = proxyGet(recordPath(rec.ID, "pdf"));
  if (!pdf) return std::unexpected(pdf.error());
  if (pdf->status == 404) return Outcome::Gone;
  if (pdf->status != 200) return Fail(ErrorCode::Unavailable, fmt::format("ruecksatz pdf HTTP {}", pdf->status));
  // ID "42" gives "Orvo-Beleg-42.pdf", so a retry replaces its own earlier PDF instead of adding
  // another.
  fs::path pdfPath = dir / (std::string(kBelegPrefix) + rec.ID + ".pdf");
  if (auto written = schreibeAtomar(pdfPath, pdf->body); !written) return std::unexpected(written.error());

  auto record = gdt::EncodeRuecksatz(rec.GdtEmpfaenger, rec.GdtSender, rec.PatientRef, rec.Nachname, rec.Vorname,
                                     rec.Geburtsdatum, rec.Ort, rec.NachweisText, rec.Inhalt, pdfPath.string());
  if (!record) return std::unexpected(record.error());
  // Written last, because this file is what the practice software picks up, and the PDF it names
  // must be complete by then.
  if (auto written = schreibeAtomar(dir / kRuecksatzDatei, *record); !written)
    return std::unexpected(written.error());
  // Set between writing and confirming: if the post below fails, the next attempt goes straight to
  // confirm.
  st.MarkProcessed(geschriebenKey(rec.ID));
  return confirm(rec, idempotencyKey);
}

}  // namespace

std::optional<ruecksatzAuftrag> decodeRuecksatz(const json& value) {
  if (!value.is_object()) return std::nullopt;
  ruecksatzAuftrag rec;
  // An absent or null key leaves the field empty, any other non-text value rejects the record:
  // {"id":"7","ort":null} decodes, {"id":7} does not.
  for (const auto& f : kFields) {
    auto it = value.find(f.key);
    if (it == value.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    rec.*f.member = it->get<std::string>();
  }
  return rec;
}

ordered_json encodeRuecksatz(const ruecksatzAuftrag& rec) {
  ordered_json out = ordered_json::object();
  for (const auto& f : kFields) out[f.key] = rec.*f.member;
  return out;
}

std::optional<fs::path> ruecksatzOrdner(const Config& cfg) {
  std::string_view configured = util::Trim(cfg.OutboundFolder);
  if (configured.empty()) return std::nullopt;
  auto abs = absPath(configured);
  // The conflict test sees the absolute path as configured; the translation to a local mount path
  // comes after it.
  if (!abs || !OutboundFolderConflict(*abs, cfg).empty()) return std::nullopt;
  return fs::path(LocalFolderPath(*abs));
}

int pullRuecksaetze(const Config& cfg, const OutboxTarget& target) {
  // Tested before the request, so without a usable folder the records simply stay pending in the
  // cloud.
  if (!ruecksatzOrdner(cfg)) {
    kLog.Info("Ruecksatz: kein Outbound-Ordner konfiguriert, nichts abgeholt");
    return 0;
  }
  auto records = fetchRuecksaetze();
  if (!records) {
    kLog.Warn("Ruecksatz: Abholung fehlgeschlagen", {{"error", records.error().message}});
    return 0;
  }
  int queued = 0;
  for (const auto& rec : *records) {
    // The key depends on the ID alone, so a record that is still pending and gets pulled again on
    // a later beat carries the same key.
    auto enqueued = target.Enqueue(kKindRuecksatz, "ruecksatz:" + rec.ID, encodeRuecksatz(rec));
    if (enqueued) {
      ++queued;
    } else {
      // Still pending in the cloud: the next beat pulls it again.
      kLog.Warn("Ruecksatz: nicht vorgemerkt", {{"id", rec.ID}, {"error", enqueued.error().message}});
    }
  }
  return queued;
}

Result<> handleRuecksatz(const store::Item& item, store::Store& st) {
  auto rec = decodeRuecksatz(json(item.payload));
  if (!rec || !usableID(rec->ID)) {
    // Another attempt would read the same payload, so the item is given up and the handler reports
    // success to the worker.
    st.Abandon(item.id, "ruecksatz payload unlesbar");
    return {};
  }
  auto dir = ruecksatzOrdner(LoadConfig());
  if (!dir) return Fail(ErrorCode::Unavailable, "kein Outbound-Ordner fuer den Ruecksatz");

  auto outcome = verarbeiteRuecksatz(*rec, *dir, st, item.idempotencyKey);
  if (!outcome) {
    const std::string& message = outcome.error().message;
    recordFailure(message);
    // True from attempts + 1 == kMaxAttempts on. With a limit of 5, attempts = 3 gives 4 > 4,
    // false, and attempts = 4 gives 5 > 4, true.
    if (item.attempts + 1 > store::kMaxAttempts - 1) {
      // The worker gives the item up after this attempt: tell the cloud and the practice.
      // A key of its own: an earlier confirmation that reached the cloud
      // unanswered must not make it drop this different report.
      (void)proxyPostJSON(recordPath(rec->ID, "result"),
                          ordered_json{{"ergebnis", "fehler"}, {"meldung", message}},
                          item.idempotencyKey + ":fehler");
      ReportTerminalError({.source = "outbound",
                           .code = std::nullopt,
                           .statusText = "Ruecksatz nach T2med fehlgeschlagen",
                           .operation = "ruecksatz",
                           .details = message});
    }
    return std::unexpected(outcome.error());
  }
  switch (*outcome) {
    case Outcome::Waiting:
      return {};  // stays pending and due; no attempt is counted
    case Outcome::Confirmed:
      recordSuccess();
      kLog.Info("Ruecksatz nach T2med geschrieben", {{"id", rec->ID}});
      break;
    case Outcome::Gone:
      kLog.Info("Ruecksatz verworfen, Auftrag in ORVO nicht mehr vorhanden", {{"id", rec->ID}});
      break;
  }
  // Gone ends here too: the cloud no longer knows the record, so trying again could not succeed.
  st.MarkDelivered(item.id, item.idempotencyKey, kKindRuecksatz);
  return {};
}

std::function<bool(const store::Item&)> holdRuecksaetze(store::Store& st) {
  auto pending = st.ReadPendingByKind(kKindRuecksatz, 0);
  // An empty function means nothing is held back; otherwise the returned predicate says true for
  // items that may be claimed.
  if (pending.empty()) return {};
  auto dir = ruecksatzOrdner(LoadConfig());
  std::error_code ec;
  if (!dir || !fs::exists(*dir / kRuecksatzDatei, ec)) return {};
  // Records whose files are written only confirm, and unreadable ones are
  // given up: both may go.
  std::unordered_set<std::string> free;
  for (const auto& item : pending) {
    auto rec = decodeRuecksatz(json(item.payload));
    if (!rec || !usableID(rec->ID) || st.IsProcessed(geschriebenKey(rec->ID))) free.insert(item.id);
  }
  // The predicate owns its set, a snapshot of this moment. An item queued later is not in it and
  // is held until the next call builds a new one.
  return [free = std::move(free)](const store::Item& item) { return !free.contains(item.id); };
}

void raeumeBelegeAuf(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  const auto now = fs::file_time_type::clock::now();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const auto& entry = *it;
    std::error_code info;
    // An entry whose type or time cannot be read is skipped, and the loop goes on with the others.
    if (entry.is_directory(info) || info) continue;
    if (!entry.path().filename().string().starts_with(kBelegPrefix)) continue;
    auto modified = entry.last_write_time(info);
    // An age of exactly 24 hours is not below the limit, so that file goes; a time stamp in the
    // future gives a negative age and stays.
    if (info || now - modified < kBelegMaxAge) continue;
    fs::remove(entry.path(), info);
  }
}

RuecksatzStatus PublicRuecksatzStatus() {
  RuecksatzStatus copy;
  {
    std::shared_lock lk(statusMu);
    copy = status;
  }
  // Counted after the lock is released, so a slow store query does not block the handler's status
  // updates.
  copy.Offen = static_cast<int>(store::Default().ReadPendingByKind(kKindRuecksatz, 0).size());
  return copy;
}

ordered_json RuecksatzStatusJSON(const RuecksatzStatus& s) {
  ordered_json out = {{"offen", s.Offen}};
  if (!s.LetzterErfolg.empty()) out["letzterErfolg"] = s.LetzterErfolg;
  if (!s.LetzterFehler.empty()) out["letzterFehler"] = s.LetzterFehler;
  return out;
}

}  // namespace orvo::sync
