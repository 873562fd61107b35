/*
 * Turns the cloud's reply to a stamp into an event and spreads it to the open listeners.
 * ParseStempelAntwort checks the JSON, EventHub::Publish adds the time of receipt and offers the
 * event to the subscribed queues, and the stream at the other end waits, takes and encodes it with
 * EventJSON. The hub's lock guards the set of queues and a queue's own lock guards its events;
 * where both are held, the hub's is taken first. The time functions convert between RFC 3339 text
 * and an instant plus offset.
 */
#include "nfc/events.h"

#include <fmt/format.h>

#include <charconv>
#include <ctime>

namespace orvo::nfc {

namespace {

using std::chrono::duration_cast;
using Nanos = std::chrono::nanoseconds;

// Reads exactly n digits at pos; signs and blanks fail, and out is written only on success.
bool digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// An optional number member: absent or null is nullopt; an integer is kept;
// anything else is not an answer.
bool optionalInt(const json& body, const char* key, std::optional<int64_t>* out) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  if (it->is_number_integer()) {
    *out = it->get<int64_t>();
    return true;
  }
  if (it->is_number_unsigned() && it->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    *out = static_cast<int64_t>(it->get<uint64_t>());
    return true;
  }
  return false;
}

bool optionalText(const json& body, const char* key, std::string* out) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

}  // namespace

std::optional<ZonedTime> ParseRFC3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The shortest accepted text, "2024-05-01T10:00:00Z", has 20 characters, so the size test must
  // stand before the fixed positions are indexed. The first digits call checks its own bounds.
  if (!digits(s, 0, 4, &year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, &month) ||
      s[7] != '-' || !digits(s, 8, 2, &day) || s[10] != 'T' || !digits(s, 11, 2, &hour) ||
      s[13] != ':' || !digits(s, 14, 2, &minute) || s[16] != ':' || !digits(s, 17, 2, &second))
    return std::nullopt;
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    size_t n = pos - start;
    if (n == 0 || n > 9) return std::nullopt;
    // Pads the fraction to nine places: ".25" gives 250000000.
    for (size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (i < n ? s[start + i] - '0' : 0);
  }
  int offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, &om) || oh > 23 || om > 59)
      return std::nullopt;
    offset = (s[pos] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  auto local = sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second) + nanoseconds(nanos);
  // Subtracting the offset turns wall time into the instant: 12:00+02:00 has offset 7200 and
  // becomes 10:00 UTC.
  return ZonedTime{time_point_cast<Clock::duration>(local - seconds(offset)), offset};
}

std::string FormatRFC3339Nano(const ZonedTime& t) {
  using namespace std::chrono;
  auto local = time_point_cast<nanoseconds>(t.instant) + seconds(t.offsetSeconds);
  // Rounds down rather than toward zero, so a time before 1970 still gets the right day and a time
  // of day that is not negative.
  auto day = floor<days>(local);
  year_month_day ymd(day);
  hh_mm_ss hms(local - day);
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (auto frac = hms.subseconds().count(); frac != 0) {
    // Padded first, then stripped: 5000000 becomes "005000000" and then "005". frac is not zero
    // here, so the loop meets a nonzero digit before the string runs empty.
    std::string digits9 = fmt::format("{:09}", frac);
    while (digits9.back() == '0') digits9.pop_back();
    out += "." + digits9;
  }
  if (t.offsetSeconds == 0) return out + "Z";
  int off = std::abs(t.offsetSeconds) / 60;
  return out + fmt::format("{}{:02}:{:02}", t.offsetSeconds < 0 ? '-' : '+', off / 60, off % 60);
}

// The offset is the one in force at t itself, so summer and winter times can differ.
ZonedTime LocalTime(Clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return ZonedTime{t, static_cast<int>(tm.tm_gmtoff)};
}

Result<StempelAntwort> ParseStempelAntwort(std::string_view body) {
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    return Fail(ErrorCode::InvalidArgument, "answer is not a JSON object");
  StempelAntwort a;
  std::string zeit;
  // Kept apart from the text because an absent time is allowed while an empty one is not: an empty
  // "zeit" reaches ParseRFC3339 and fails the answer.
  bool zeitSet = doc.contains("zeit") && !doc["zeit"].is_null();
  if (!optionalText(doc, "ergebnis", &a.Ergebnis) ||
      !optionalText(doc, "anzeigename", &a.Anzeigename) ||
      !optionalText(doc, "hinweis", &a.Hinweis) || !optionalText(doc, "zeit", &zeit) ||
      !optionalInt(doc, "tages_ist_minuten", &a.TagesIstMinuten) ||
      !optionalInt(doc, "pausen_auto_minuten", &a.PausenAutoMinuten))
    return Fail(ErrorCode::InvalidArgument, "answer has a member of the wrong type");
  if (zeitSet) {
    a.Zeit = ParseRFC3339(zeit);
    if (!a.Zeit) return Fail(ErrorCode::InvalidArgument, "answer has an unreadable time");
  }
  return a;
}

ordered_json EventJSON(const Event& e) {
  const StempelAntwort& a = e.antwort;
  ordered_json out = ordered_json::object();
  out["ergebnis"] = a.Ergebnis;
  if (!a.Anzeigename.empty()) out["anzeigename"] = a.Anzeigename;
  if (a.Zeit) out["zeit"] = FormatRFC3339Nano(*a.Zeit);
  // Tests presence, not value, so 0 minutes is still written.
  if (a.TagesIstMinuten) out["tagesIstMinuten"] = *a.TagesIstMinuten;
  if (a.PausenAutoMinuten) out["pausenAutoMinuten"] = *a.PausenAutoMinuten;
  if (!a.Hinweis.empty()) out["hinweis"] = a.Hinweis;
  out["empfangenAm"] = FormatRFC3339Nano(LocalTime(e.EmpfangenAm));
  return out;
}

bool EventQueue::Offer(const Event& e) {
  {
    std::lock_guard lk(mu_);
    // When four events wait, the new one is refused and the older four stay.
    if (closed_ || events_.size() >= kQueueCapacity) return false;
    events_.push_back(e);
  }
  cv_.notify_all();
  return true;
}

void EventQueue::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

// Does not look at closed_, so events queued before Close can still be taken.
std::optional<Event> EventQueue::Take() {
  std::lock_guard lk(mu_);
  if (events_.empty()) return std::nullopt;
  Event e = std::move(events_.front());
  events_.pop_front();
  return e;
}

bool EventQueue::WaitUntil(const Clock& clock, Clock::time_point deadline, std::stop_token stop,
                           const std::function<bool()>& also) {
  std::unique_lock lk(mu_);
  clock.WaitUntil(lk, cv_, deadline, stop,
                  [&] { return !events_.empty() || closed_ || (also && also()); });
  // Tested again because the deadline, a stop or also() may have ended the wait; those alone give
  // false.
  return !events_.empty() || closed_;
}

bool EventQueue::closed() const {
  std::lock_guard lk(mu_);
  // True only once the queue is drained as well, so a reader that stops on it has missed no queued
  // event.
  return closed_ && events_.empty();
}

EventHub::Subscription EventHub::Subscribe() {
  auto queue = std::make_shared<EventQueue>();
  {
    std::lock_guard lk(mu_);
    queues_.insert(queue);
  }
  // A weak pointer, so a kept unsubscribe function does not keep the queue alive. The hub is
  // captured by address and must outlive that function.
  std::weak_ptr<EventQueue> weak = queue;
  return Subscription{queue, [this, weak] {
                        auto q = weak.lock();
                        if (!q) return;
                        std::lock_guard lk(mu_);
                        if (queues_.erase(q) > 0) q->Close();
                      }};
}

void EventHub::Publish(const StempelAntwort& antwort) {
  Event e{antwort, clock_.Now()};
  std::lock_guard lk(mu_);
  for (const auto& q : queues_) q->Offer(e);
}

size_t EventHub::subscribers() const {
  std::lock_guard lk(mu_);
  return queues_.size();
}

EventHub& Hub() {
  static EventHub kHub;
  return kHub;
}

}  // namespace orvo::nfc
