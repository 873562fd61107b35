/*
 * Turns a log call into a JSON line in a file per day and scope, and a readable line on the
 * console. Logger::write builds one record, shortens its texts and feeds both outputs from it, so
 * they show the same cut texts. One lock serializes the file appends of this process.
 */
#include "core/logx.h"

#include <cstdio>
#include <filesystem>
#include <atomic>
#include <mutex>

#include "core/config.h"
#include "core/utf8.h"
#include "core/util.h"
#include "platform/files.h"

namespace orvo::logx {

namespace fs = std::filesystem;

namespace {
std::mutex g_log_lock;
std::atomic<const Clock*> g_clock{nullptr};

const Clock& LogClock() {
  const Clock* c = g_clock.load();
  return c ? *c : SystemClock();
}

void AppendLine(const fs::path& dir, const fs::path& file, const std::string& line) {
  std::lock_guard lock(g_log_lock);
  std::error_code ec;
  fs::create_directories(dir, ec);
  // One write per record keeps lines whole even with other writers on the file.
  platform::AppendToFile(file, line);
}

// Texts from outside can be as long as a caller likes; a record keeps the
// start of each and notes how long it was.
constexpr size_t kMaxLoggedText = 400;

// Walks nested objects and arrays but leaves member names alone. A text of exactly 400 bytes stays
// whole; one of 1000 is cut and ends in "... (1000 bytes)".
void CutLongTexts(json& v) {
  if (v.is_string()) {
    const auto& text = v.get_ref<const std::string&>();
    if (text.size() > kMaxLoggedText)
      v = std::string(utf8::CutAt(text, kMaxLoggedText)) + "... (" + std::to_string(text.size()) + " bytes)";
  } else if (v.is_structured()) {
    for (auto& member : v) CutLongTexts(member);
  }
}

// Calls back into ConsoleMeta for nested objects, so {"a":{"b":1}} prints as [a:[b:1]]; arrays
// stay JSON.
std::string ScalarText(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_object()) return ConsoleMeta(v);
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}
}  // namespace

// Just the pointer is kept, so the clock must outlive its use here; null returns to the system
// clock.
void SetClockForTesting(const Clock* clock) { g_clock.store(clock); }

// "Sync/API" becomes "sync_api.log". Separators cannot reach the path, and scopes that differ in
// replaced characters or case share a file.
std::string FileNameForScope(std::string_view scope) {
  std::string name;
  name.reserve(scope.size() + 4);
  for (char c : util::ToLower(scope)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    name += ok ? c : '_';
  }
  return name + ".log";
}

std::string ConsoleMeta(const Meta& meta) {
  if (!meta.is_object()) return ScalarText(meta);
  std::string out = "[";
  bool first = true;
  for (const auto& [k, v] : meta.items()) {
    if (!first) out += ' ';
    first = false;
    out += k;
    out += ':';
    out += ScalarText(v);
  }
  out += ']';
  return out;
}

void Logger::write(std::string_view level, std::string_view msg, const Meta* meta) const {
  auto now = LogClock().Now();
  json rec = json::object();
  rec["level"] = level;
  rec["message"] = msg;
  if (meta) rec["meta"] = meta->is_null() ? json::object() : *meta;
  // Works on the record's own copy, before scope and timestamp are added, so those two stay whole
  // and the caller's meta is unchanged.
  CutLongTexts(rec);
  rec["scope"] = scope_;
  rec["timestamp"] = util::FormatISO(now);
  std::string line;
  try {
    line = DumpJSON(rec);
  } catch (...) {
    line.clear();
  }
  fs::path dir = config::StateDir() / "logs" / util::FormatDate(now);
  AppendLine(dir, dir / FileNameForScope(scope_), line + "\n");

  std::string console;
  console.append("[").append(scope_).append("] ").append(rec["message"].get_ref<const std::string&>());
  if (meta) console.append(" ").append(ConsoleMeta(rec["meta"]));
  console.append("\n");
  std::FILE* out = (level == "warn" || level == "error") ? stderr : stdout;
  std::fwrite(console.data(), 1, console.size(), out);
  std::fflush(out);
}

}  // namespace orvo::logx
