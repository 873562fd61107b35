// The billing pipeline: scrub, archive, upload, and the status of the last file.

#include "sync/abrechnung.h"

#include <fmt/format.h>

#include <filesystem>
#include <shared_mutex>
#include <system_error>

#include "core/logx.h"
#include "outbox/outbox.h"
#include "core/util.h"
#include "scrub/kvdt.h"
#include "scrub/tagesliste.h"
#include "sync/watcher.h"

namespace orvo::sync {

namespace fs = std::filesystem;

namespace {

const logx::Logger kLog("orvo-sync");

const outbox::KindDeclaration kAbrechnungUploadKind(kKindAbrechnungUpload);

constexpr auto kOwnerRW = fs::perms::owner_read | fs::perms::owner_write;

// Guards status: readers share the lock, writers hold it alone.
std::shared_mutex statusMu;
AbrechnungStatus status;

// The text up to the first CR or LF, without surrounding white space.
std::string firstLine(std::string_view message) {
  return std::string(util::Trim(message.substr(0, message.find_first_of("\r\n"))));
}

bool isCsv(std::string_view baseName) {
  // Only the last extension counts: "LISTE.CSV" matches, "liste.csv.txt" does not.
  auto dot = baseName.rfind('.');
  return dot != std::string_view::npos && util::ToLower(baseName.substr(dot)) == ".csv";
}

// A failed attempt: only name, time and message.
void setFailed(const std::string& baseName, std::string message) {
  // The members not named here return to their defaults, so the counters of an earlier file do not
  // linger beside this failure.
  setAbrechnungStatus({.LastFile = baseName, .LastAt = util::NowISO(), .Message = std::move(message)});
}

// Whether the raw file still is what was scrubbed into the uploaded copy. A
// newer export under the same name must not go before its own upload.
bool rawStillMatches(const std::string& rawPath, const std::string& scrubbedPath,
                     const std::string& fileName) {
  auto raw = util::ReadFile(rawPath);
  auto copy = util::ReadFile(scrubbedPath);
  // An unreadable file counts as changed, which keeps the raw file.
  if (!raw || !copy) return false;
  // The comparison needs a scrubber that gives the same bytes for the same input; any varying
  // output would make an unchanged raw file look newer.
  auto again = scrubBillingFile(fileName, *raw);
  return again && again->output == *copy;
}

}  // namespace

void setAbrechnungStatus(AbrechnungStatus s) {
  std::unique_lock lk(statusMu);
  status = std::move(s);
}

void markAbrechnungUploaded(std::string_view fileName, bool ok, std::string_view message) {
  std::unique_lock lk(statusMu);
  // By the time an upload finishes, the record may already be about another file, whose state must
  // not be overwritten.
  if (status.LastFile != fileName) return;
  status.Hochgeladen = ok;
  status.OK = ok;
  status.Message = std::string(message);
}

AbrechnungStatus PublicAbrechnungStatus() {
  std::shared_lock lk(statusMu);
  return status;
}

ordered_json AbrechnungStatusJSON(const AbrechnungStatus& s) {
  // ordered_json keeps the order of insertion, so the statements below fix the order of the keys.
  ordered_json out = ordered_json::object();
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) out[key] = v;
  };
  auto count = [&](const char* key, std::int64_t v) {
    if (v != 0) out[key] = v;
  };
  text("lastFile", s.LastFile);
  text("lastAt", s.LastAt);
  out["ok"] = s.OK;
  text("message", s.Message);
  count("zeilen", s.Zeilen);
  count("entfernt", s.Entfernt);
  count("pseudonymisiert", s.Pseudonymisiert);
  count("geburtsjahrReduziert", s.GeburtsjahrReduziert);
  count("geschwaerzt", s.Geschwaerzt);
  if (s.AusAnsicht) out["ausAnsicht"] = true;
  out["hochgeladen"] = s.Hochgeladen;
  return out;
}

Result<BillingScrub> scrubBillingFile(std::string_view baseName, std::string_view bytes) {
  // Serves both scrubbers, whose result types differ but share output and report. It moves the
  // output out, so the result must not be used for it afterwards.
  auto done = [&](auto& result, std::string_view endpoint,
                  AbrechnungStatus counters) -> Result<BillingScrub> {
    return BillingScrub{.output = std::move(result.output),
                        .reportText = result.report.Text(baseName),
                        .summary = result.report.Kurzfassung(),
                        .endpoint = std::string(endpoint),
                        .counters = counters};
  };
  if (isCsv(baseName) && scrub::IstTagesliste(bytes)) {
    auto r = scrub::ScrubTagesliste(bytes);
    if (!r) return std::unexpected(r.error());
    const auto& rep = r->report;
    // Entfernt and AusAnsicht are not set for a day list and stay 0 and false.
    return done(*r, kEndpointTagesliste,
                {.Zeilen = rep.Datensaetze,
                 .Pseudonymisiert = rep.Pseudonymisiert,
                 .GeburtsjahrReduziert = rep.GeburtsjahrReduziert,
                 .Geschwaerzt = rep.GeleerteZellen()});
  }
  auto r = scrub::Scrub(bytes);
  if (!r) return std::unexpected(r.error());
  const auto& rep = r->report;
  return done(*r, kEndpointKvdt,
              {.Zeilen = rep.Zeilen,
               .Entfernt = rep.Entfernt,
               .Pseudonymisiert = rep.Pseudonymisiert,
               .GeburtsjahrReduziert = rep.GeburtsjahrReduziert,
               .Geschwaerzt = rep.Geschwaerzt,
               .AusAnsicht = rep.AusAnsicht});
}

// Scrubs one raw file, files the copy and its report, publishes the status and queues the upload.
// The raw file itself is not touched here. The result is false when the file could not be read or
// the upload not queued, and true once this attempt is settled, which includes a refused scrub and
// a copy that could not be written.
bool Watcher::handleAbrechnung(const std::string& path) {
  std::string base = fs::path(path).filename().string();
  auto raw = util::ReadFile(path);
  if (!raw) return false;

  auto scrubbed = scrubBillingFile(base, *raw);
  if (!scrubbed) {
    // Only the first line of the error goes into the log and the status, which keeps both to a
    // single line.
    std::string reason = firstLine(scrubbed.error().message);
    kLog.Error("Scrub abgebrochen", {{"file", base}, {"reason", reason}});
    setFailed(base, "Scrub abgebrochen: " + reason);
    return true;
  }

  std::error_code ec;
  // The error code is not looked at: if the folder is missing, the write below fails and reports
  // it.
  fs::create_directories(abrechnungProcessed_, ec);
  // The archived name may differ from base, so the raw file's name travels separately into the
  // queue and the status.
  fs::path target = GetUniqueTargetPath(abrechnungProcessed_, base);
  if (auto w = util::AtomicWriteFile(target, scrubbed->output, kOwnerRW); !w) {
    kLog.Error("Bereinigte Abrechnung nicht schreibbar", {{"file", base}, {"error", w.error().message}});
    setFailed(base, "Bereinigte Datei konnte nicht abgelegt werden");
    return true;
  }
  fs::path report = target;
  report += ".report.txt";
  if (auto w = util::AtomicWriteFile(report, scrubbed->reportText, kOwnerRW); !w) {
    // The upload does not need the report, so its loss is only logged.
    kLog.Warn("Scrub-Report nicht schreibbar", {{"file", base}, {"error", w.error().message}});
  }
  kLog.Info("Abrechnung gescrubbt", {{"file", base}, {"result", scrubbed->summary}});

  AbrechnungStatus s = scrubbed->counters;
  s.LastFile = base;
  s.LastAt = util::NowISO();
  s.OK = true;
  s.Message = "Bereinigt, Upload laeuft";
  // The status must be set before the upload is queued. The worker may finish at once, and
  // markAbrechnungUploaded changes only a record that is already about this file; set afterwards,
  // this text would overwrite the outcome.
  setAbrechnungStatus(std::move(s));

  if (auto queued =
          EnqueueAbrechnungUpload(target.string(), path, base, scrubbed->endpoint, target_);
      !queued) {
    // Nothing refers to this copy: it goes, and the raw file is scrubbed and
    // filed afresh on a later scan.
    fs::remove(target, ec);
    fs::remove(report, ec);
    kLog.Error("Upload nicht vorgemerkt", {{"file", base}, {"error", queued.error().message}});
    // Replaces the "Upload laeuft" status set above, which no longer holds.
    setFailed(base, "Upload konnte nicht vorgemerkt werden, neuer Versuch folgt");
    return false;
  }
  return true;
}

Result<> EnqueueAbrechnungUpload(std::string_view scrubbedPath, std::string_view rawPath,
                                 std::string_view fileName, std::string_view endpoint,
                                 const OutboxTarget& target) {
  auto hash = hashFileContent(fs::path(scrubbedPath));
  ordered_json payload = {{"scrubbedPath", scrubbedPath},
                          {"rawPath", rawPath},
                          {"filename", fileName},
                          {"endpoint", endpoint}};
  // The same name with the same content gives the same key again, while a new export under an old
  // name gets a key of its own.
  std::string key =
      contentHashKey(kKindAbrechnungUpload, {fileName, hash ? *hash : std::string()});
  return target.Enqueue(kKindAbrechnungUpload, key, payload);
}

// Settles the item as delivered or abandoned, or returns an error and leaves it open. The raw file
// is removed only after an accepted upload and only while it still matches the copy.
Result<> handleAbrechnungUpload(const store::Item& item, store::Store& st) {
  std::string scrubbedPath = payloadText(item.payload, "scrubbedPath");
  std::string rawPath = payloadText(item.payload, "rawPath");
  std::string fileName = payloadText(item.payload, "filename");
  std::string endpoint = payloadText(item.payload, "endpoint");
  if (!isFile(scrubbedPath)) {
    // A folder that is away may come back, so the item waits. If the folder is there and the copy
    // is not, no retry could upload it, and the item is closed.
    if (folderAway(scrubbedPath))
      return Fail(ErrorCode::Unavailable, "abrechnung_upload: folder unreachable");
    st.MarkDelivered(item.id, item.idempotencyKey, kKindAbrechnungUpload);
    return {};
  }
  // A payload without a name or endpoint still goes out, under the copy's own file name and to the
  // KVDT endpoint.
  if (fileName.empty()) fileName = fs::path(scrubbedPath).filename().string();
  if (endpoint.empty()) endpoint = kEndpointKvdt;

  // Every attempt carries the item's own key. An error here means there is no status code to
  // judge, and it is passed on for a retry.
  auto code = proxyUpload(scrubbedPath, fileName, endpoint, item.idempotencyKey);
  if (!code) return std::unexpected(code.error());

  bool accepted = *code == 200 || *code == 201;
  bool rejected = *code >= 400 && *code <= 499;
  // A 503 or a 302 is neither accepted nor rejected and is tried again; a 422 is final, since the
  // same bytes would be sent once more.
  if (!accepted && !rejected) return Fail(ErrorCode::Unavailable, fmt::format("{} HTTP {}", endpoint, *code));

  // A raw file that changed since the scrub is a newer export under the same
  // name: it stays, and the status (which is about it now) is left alone.
  bool current = !isFile(rawPath) || rawStillMatches(rawPath, scrubbedPath, fileName);
  if (!current) kLog.Warn("Rohdatei seit dem Scrub geaendert, bleibt liegen", {{"file", fileName}});

  if (accepted) {
    // The raw file goes before the item is marked. If the process ends in between, the item runs
    // again, and a raw file that is already gone counts as current, so the second run can still
    // settle it.
    if (current && isFile(rawPath)) {
      std::error_code ec;
      fs::remove(rawPath, ec);
    }
    st.MarkDelivered(item.id, item.idempotencyKey, kKindAbrechnungUpload);
    if (current) markAbrechnungUploaded(fileName, true, "Hochgeladen, Rohdatei geloescht");
    kLog.Info("Abrechnung hochgeladen", {{"file", fileName}});
    return {};
  }
  // Abandoning ends the retries; the raw file and the archived copy both stay where they are.
  st.Abandon(item.id, fmt::format("{} HTTP {}", endpoint, *code));
  if (current) {
    markAbrechnungUploaded(
        fileName, false,
        fmt::format("Upload abgelehnt (HTTP {}) \xE2\x80\x94 Rohdatei bleibt liegen", *code));
  }
  kLog.Error("Abrechnung abgelehnt", {{"file", fileName}, {"status", *code}});
  return {};
}

}  // namespace orvo::sync
