#pragma once
// Stamp results for the kiosk UI: each tap's answer becomes an Event that is
// offered to every open event stream. A listener's queue holds at most four
// events; one that falls behind loses events, never delays the publisher.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"

namespace orvo::nfc {

// A time as RFC 3339 text gives it: the instant and the zone offset written.
struct ZonedTime {
  Clock::time_point instant;
  int offsetSeconds = 0;
};

// Parses RFC 3339 text (fraction up to nine digits, "Z" or ±hh:mm).
std::optional<ZonedTime> ParseRFC3339(std::string_view text);
// RFC 3339 with up to nine fraction digits, trailing zeros left out, and the
// offset ("Z" for zero).
std::string FormatRFC3339Nano(const ZonedTime& t);
// t in the terminal's local time.
ZonedTime LocalTime(Clock::time_point t);

// The cloud's answer to a stamp (absent numbers and times stay absent).
struct StempelAntwort {
  std::string Ergebnis;
  std::string Anzeigename;
  std::optional<ZonedTime> Zeit;
  std::optional<int64_t> TagesIstMinuten;
  std::optional<int64_t> PausenAutoMinuten;
  std::string Hinweis;
};

// The answer read from a cloud reply body; InvalidArgument when the body is
// not such an answer (members of the wrong type included).
Result<StempelAntwort> ParseStempelAntwort(std::string_view body);

struct Event {
  StempelAntwort antwort;
  Clock::time_point EmpfangenAm;
};

// The event as the kiosk reads it, members in their fixed order.
ordered_json EventJSON(const Event& e);

inline constexpr size_t kQueueCapacity = 4;

// One listener's queue: one writer (the hub) and one reader (the stream).
class EventQueue {
 public:
  // Adds e unless the queue is full or closed; never waits.
  bool Offer(const Event& e);
  void Close();
  // The oldest event, if any, without waiting.
  std::optional<Event> Take();

  // Waits until an event is there, the queue is closed, stop fires, the clock
  // reaches deadline or also() holds. True when an event or the close is there.
  bool WaitUntil(const Clock& clock, Clock::time_point deadline, std::stop_token stop,
                 const std::function<bool()>& also);
  bool closed() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Event> events_;
  bool closed_ = false;
};

class EventHub {
 public:
  explicit EventHub(const Clock& clock = SystemClock()) : clock_(clock) {}

  struct Subscription {
    std::shared_ptr<EventQueue> queue;
    // Removes and closes the queue; a second call does nothing.
    std::function<void()> unsubscribe;
  };
  Subscription Subscribe();
  // Builds the event, received now, and offers it to every queue without
  // waiting: a full queue does not get it.
  void Publish(const StempelAntwort& antwort);
  size_t subscribers() const;

 private:
  const Clock& clock_;
  mutable std::mutex mu_;
  std::set<std::shared_ptr<EventQueue>> queues_;
};

// The hub of the process.
EventHub& Hub();

}  // namespace orvo::nfc
