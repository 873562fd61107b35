#pragma once
// The NFC time clock: a background task that polls the reader, sends the UID
// of each new tap to the cloud, signals the answer with the reader's LED and
// buzzer and publishes it to the kiosk's event stream.

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "net/client.h"
#include "nfc/events.h"
#include "nfc/status.h"
#include "nfc/transport.h"

namespace orvo::nfc {

inline constexpr std::chrono::milliseconds kPollInterval{200};
inline constexpr std::chrono::milliseconds kAbsenceToReopen{600};
inline constexpr std::chrono::seconds kFirstRetryWait{1};
inline constexpr std::chrono::seconds kMaxRetryWait{30};
inline constexpr std::chrono::seconds kStampTimeout{5};
inline constexpr size_t kMaxStampAnswerBytes = 65536;
inline constexpr const char* kStempelPath = "/api/v1/zeiterfassung/terminal/nfc-stempel";

// Off only when NFC_ENABLED, trimmed, is exactly "false".
bool Enabled();

// The index of the first name that contains part, compared in upper case.
std::optional<size_t> matchReader(const std::vector<std::string>& names, std::string_view part);
// The reader to poll: the filter's match, else the first "PICC" reader, else
// the first one.
Result<std::string> pickReader(Transport& transport, std::string_view filter);

// The debounce of one poll loop: a card counts once while it stays; it counts
// again after it was away for at least 600 ms; another card counts at once.
struct tapGate {  // NOLINT(readability-identifier-naming): the debounce state's established name
  std::string lastUID;
  std::optional<Clock::steady_point> absentSince;

  // Once per poll; true when uid is a new tap.
  bool observe(const std::optional<std::string>& uid, Clock::steady_point now);
};

// The first 12 characters of the SHA-256 of the UID (hex, upper case): what
// the log shows instead of the UID.
std::string uidPrefix(std::string_view uid);

struct ServiceDeps {
  const Clock* clock = &SystemClock();
  Status* status = &State();
  EventHub* hub = &Hub();
  // Client of the stamp calls: 5 s per request.
  const http::HttpClient* client = nullptr;
};

class Service {
 public:
  explicit Service(ServiceDeps deps = {});

  // The outer loop: a transport from factory, the poll loop on it, and after
  // each failure a wait of 1 s doubling up to 30 s, until stop.
  void run(std::stop_token stop, const TransportFactory& factory);
  // True when stop ended the loop, false when the transport is to be rebuilt.
  bool pollLoop(std::stop_token stop, Transport& transport);
  void handleTap(std::stop_token stop, Transport& transport, const std::string& reader,
                 const std::string& uid);
  StempelAntwort stempeln(const std::string& uid);
  void Feedback(Transport& transport, const std::string& reader, std::string_view ergebnis);
  void silenceReaderAutomatics(Transport& transport, const std::string& reader);
  // Waits d unless stop fires first; true when the whole wait passed.
  bool sleepCtx(std::stop_token stop, Clock::duration d) const;

 private:
  const Clock& clock_;
  Status& status_;
  EventHub& hub_;
  const http::HttpClient& client_;
  // The stop signal of the running loop; the feedback's pauses end on it.
  std::stop_token stop_;
};

// Starts the service of the process on a task of its own, unless NFC is off.
void Start(std::stop_token shutdown, TransportFactory factory = NewTransport);
// Ends that task and waits for it.
void Stop();

}  // namespace orvo::nfc
