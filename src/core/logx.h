#pragma once
// Logging: every record is one JSON line in logs/<UTC date>/<scope>.log below
// the process's state folder (config::StateDir()) and a short line on the
// console. One process-wide lock
// serialises the file appends.

#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/json.h"

namespace orvo::logx {

// Meta attached to a record: a JSON object (members in ascending key order).
using Meta = json;

class Logger {
 public:
  explicit Logger(std::string scope) : scope_(std::move(scope)) {}

  void Debug(std::string_view msg) const { write("log", msg, nullptr); }
  void Debug(std::string_view msg, const Meta& meta) const { write("log", msg, &meta); }
  void Info(std::string_view msg) const { write("log", msg, nullptr); }
  void Info(std::string_view msg, const Meta& meta) const { write("log", msg, &meta); }
  void Warn(std::string_view msg) const { write("warn", msg, nullptr); }
  void Warn(std::string_view msg, const Meta& meta) const { write("warn", msg, &meta); }
  void Error(std::string_view msg) const { write("error", msg, nullptr); }
  void Error(std::string_view msg, const Meta& meta) const { write("error", msg, &meta); }

  void write(std::string_view level, std::string_view msg, const Meta* meta) const;
  const std::string& scope() const { return scope_; }

 private:
  std::string scope_;
};

// The log file name of a scope: lower case, every character outside
// [a-z0-9_-] replaced by "_", plus ".log".
std::string FileNameForScope(std::string_view scope);

// The one-line console form of a meta map: [k:v k2:v2].
std::string ConsoleMeta(const Meta& meta);

// Tests replace the clock that dates records and picks the day directory.
void SetClockForTesting(const Clock* clock);

}  // namespace orvo::logx
