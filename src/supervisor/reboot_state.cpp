/*
 * Keeps a list of reboot times in a JSON file and converts those times to and from text.
 * readRebootState gives the entries that still count, and registerReboot takes that list back,
 * adds the new time and replaces the file. Because the list was filtered on reading, entries that
 * ran out of the window drop from the file with the next write. Reading never fails: whatever
 * cannot be used is left out.
 */
#include "supervisor/reboot_state.h"

#include <fmt/format.h>

#include "core/json.h"
#include "core/util.h"

namespace orvo::supervisor {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// Reads exactly n digits at pos.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  // The length is tested before any character is read; on failure out may hold a partial number,
  // so callers must not use it.
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string formatRFC3339(Clock::time_point t) {
  // floor, unlike a plain cast, also rounds times before 1970 down, so the time of day below is
  // never negative.
  auto secs = floor<seconds>(t);
  auto date = floor<days>(secs);
  year_month_day ymd(date);
  hh_mm_ss hms(secs - date);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

std::optional<Clock::time_point> parseRFC3339(std::string_view s) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  // The first digits call and the size test come first, since the later tests index up to s[18]
  // and the fraction test reads s[19].
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // ok() refuses dates that do not exist, such as 30 February; a leap second (60) is refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  size_t pos = 19;
  nanoseconds frac{0};
  if (s[pos] == '.') {
    size_t start = ++pos;
    // The first digit is worth 100 ms in nanoseconds: ".25" adds 200000000 and 50000000. After
    // nine digits scale is 0, so further digits are accepted but add nothing.
    long long scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      frac += nanoseconds((s[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  minutes offset{0};
  std::string_view zone = s.substr(std::min(pos, s.size()));
  if (zone == "Z" || zone == "z") {
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int oh = 0, om = 0;
    if (!digits(zone, 1, 2, oh) || !digits(zone, 4, 2, om) || oh > 23 || om > 59) return std::nullopt;
    offset = hours(oh) + minutes(om);
    if (zone[0] == '-') offset = -offset;
  } else {
    return std::nullopt;
  }
  auto local = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) + frac;
  // The offset is how far local time runs ahead of UTC, so it is subtracted: 10:00:00+02:00
  // becomes 08:00:00Z.
  return time_point_cast<Clock::duration>(local - offset);
}

std::vector<Clock::time_point> readRebootState(const fs::path& path, Clock::time_point now) {
  std::vector<Clock::time_point> recent;
  auto text = util::ReadFile(path);
  if (!text) return recent;
  json state = json::parse(*text, nullptr, false);
  if (!state.is_object()) return recent;
  auto list = state.find("rebootTimestamps");
  if (list == state.end() || !list->is_array()) return recent;
  for (const auto& entry : *list) {
    // An unusable entry is skipped on its own, so the others still count against the budget.
    if (!entry.is_string()) continue;
    auto t = parseRFC3339(entry.get<std::string>());
    // An entry exactly one hour old no longer counts.
    if (t && now - *t < hours(1)) recent.push_back(*t);
  }
  return recent;
}

Result<> registerReboot(const fs::path& path, std::vector<Clock::time_point> recent,
                        Clock::time_point now) {
  recent.push_back(now);
  json list = json::array();
  for (auto t : recent) list.push_back(formatRFC3339(t));
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec)
    return Fail(ErrorCode::Unavailable,
                "mkdir " + path.parent_path().string() + ": " + ec.message());
  // Written whole or not at all: the reboot follows at once, and a torn file
  // would forget the budget.
  return util::AtomicWriteFile(path, DumpJSON(json{{"rebootTimestamps", list}}, 2),
                               fs::perms::owner_read | fs::perms::owner_write |
                                   fs::perms::group_read | fs::perms::others_read);
}

}  // namespace orvo::supervisor
