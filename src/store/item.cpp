// Item helpers, the retry schedule and the reading of retry times.

#include <algorithm>
#include <array>

#include "core/utf8.h"
#include "store/store.h"

namespace orvo::store {

using namespace std::chrono;

json Item::PayloadMap() const {
  if (!payload.is_object()) return json::object();
  return json(payload);
}

// The table index is the clamped attempts minus one: 3 gives 120 s, 0 gives 30 s and 12 gives 3600
// s.
seconds RetryDelay(int attempts) {
  static constexpr std::array<int, kMaxAttempts> kSchedule = {30,  60,  120,  300,
                                                              600, 900, 1800, 3600};
  int n = std::clamp(attempts, 1, static_cast<int>(kSchedule.size()));
  return seconds(kSchedule[static_cast<std::size_t>(n - 1)]);
}

std::string CutError(std::string_view text) { return std::string(utf8::CutAt(text, kMaxErrorBytes)); }

namespace {

// Reads a text from left to right behind one position that never moves back. A failed Digits may
// already have consumed characters, so the caller has to give up; a failed Lit consumes nothing,
// so the caller can try another character.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  bool Digits(int count, int& out) {
    if (i_ + static_cast<std::size_t>(count) > s_.size()) return false;
    out = 0;
    for (int k = 0; k < count; ++k) {
      char c = s_[i_++];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    return true;
  }
  bool Lit(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // Fractional seconds after the dot: one or more digits, beyond nanoseconds ignored.
  bool Fraction(nanoseconds& out) {
    long long value = 0;
    int used = 0;
    std::size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      if (used < 9) {
        value = value * 10 + (s_[i_] - '0');
        ++used;
      }
      ++i_;
    }
    // Scales the digits read to nanoseconds: .25 gives 25 after two digits, and seven
    // multiplications make it 250000000.
    for (int k = used; k < 9; ++k) value *= 10;
    out = nanoseconds(value);
    return i_ > start;
  }
  bool AtEnd() const { return i_ == s_.size(); }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

std::optional<Clock::time_point> parseISO(std::string_view text) {
  Scanner sc(text);
  int y, mo, d, h, mi, s;
  // The chain stops at the first mismatch, so all six numbers are set once it has passed.
  if (!(sc.Digits(4, y) && sc.Lit('-') && sc.Digits(2, mo) && sc.Lit('-') && sc.Digits(2, d) &&
        sc.Lit('T') && sc.Digits(2, h) && sc.Lit(':') && sc.Digits(2, mi) && sc.Lit(':') &&
        sc.Digits(2, s)))
    return std::nullopt;
  nanoseconds frac{0};
  if (sc.Lit('.') && !sc.Fraction(frac)) return std::nullopt;
  minutes offset{0};
  if (!sc.Lit('Z')) {
    int sign = sc.Lit('+') ? 1 : sc.Lit('-') ? -1 : 0;
    int oh, om;
    if (sign == 0 || !sc.Digits(2, oh) || !sc.Lit(':') || !sc.Digits(2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offset = minutes(sign * (oh * 60 + om));
  }
  if (!sc.AtEnd()) return std::nullopt;
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // Digits proves only that digits were there. ok() rejects a date such as February 30, and a leap
  // second written as 60 is refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  // Local time minus its offset is UTC: 10:00:00+02:00 becomes 08:00:00, and 10:00:00-02:00
  // becomes 12:00:00.
  auto t = sys_days(ymd) + hours(h) + minutes(mi) + seconds(s) + frac - offset;
  return time_point_cast<Clock::duration>(t);
}

}  // namespace orvo::store
