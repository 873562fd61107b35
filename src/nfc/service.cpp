/*
 * Runs the time clock's reader loop on a background thread. Start launches it, run opens a
 * transport and hands it to pollLoop, and pollLoop queries the reader at intervals until it fails
 * or a stop is requested. tapGate reduces the repeated readings of one chip to a single tap;
 * handleTap then stamps it in the cloud, plays the light and sound pattern and publishes the
 * answer. stop_ lets the pauses inside a pattern end early.
 */
#include "nfc/service.h"

#include <fmt/format.h>

#include <array>
#include <memory>
#include <mutex>
#include <thread>

#include "cloud/backend.h"
#include "core/logx.h"
#include "core/quote.h"
#include "core/settings.h"
#include "core/util.h"

namespace orvo::nfc {

namespace {

const logx::Logger kLog("nfc");

using Command = std::array<uint8_t, 6>;
constexpr Command kAutomaticsOff = {0xE0, 0x00, 0x00, 0x21, 0x01, 0x00};
constexpr Command kLedOff = {0xE0, 0x00, 0x00, 0x29, 0x01, 0x00};
constexpr Command kLedReject = {0xE0, 0x00, 0x00, 0x29, 0x01, 0x01};
constexpr Command kLedOk = {0xE0, 0x00, 0x00, 0x29, 0x01, 0x02};
constexpr Command kBeep = {0xE0, 0x00, 0x00, 0x28, 0x01, 0x05};

const http::HttpClient& stampClient() {
  // The body is cut at 64 KiB after the call; a much larger one is no answer
  // worth holding in memory and fails the call.
  static const http::HttpClient kClient(
      http::ClientOptions{.timeout = kStampTimeout, .maxResponseBytes = 1u << 20});
  return kClient;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// "cloud_fehler" matches none of the named cases in Feedback, so the reader plays the reject
// pattern.
StempelAntwort cloudFehler(std::string hinweis) {
  StempelAntwort a;
  a.Ergebnis = "cloud_fehler";
  a.Hinweis = std::move(hinweis);
  return a;
}

// Sends one command of a pattern; a refusal is logged and the pattern goes on.
void send(EscapeSession& session, const Command& command) {
  if (auto r = session.Send(command); !r)
    kLog.Info("Reader-Kommando abgelehnt", logx::Meta{{"error", r.error().message}});
}

}  // namespace

bool Enabled() {
  return settings::NfcEnabled();
}

// An empty part is found in any name and would yield the first reader, which is why pickReader
// deals with an empty filter before it gets here.
std::optional<size_t> matchReader(const std::vector<std::string>& names, std::string_view part) {
  std::string want = upper(part);
  for (size_t i = 0; i < names.size(); ++i)
    if (upper(names[i]).find(want) != std::string::npos) return i;
  return std::nullopt;
}

Result<std::string> pickReader(Transport& transport, std::string_view filter) {
  auto names = transport.Readers();
  if (!names) return Fail(names.error());
  if (names->empty()) return Fail(ErrorCode::Unavailable, "kein PC/SC-Reader angeschlossen");
  if (filter.empty()) {
    // The contactless interface of a combined reader.
    if (auto picc = matchReader(*names, "PICC")) return (*names)[*picc];
    return names->front();
  }
  if (auto hit = matchReader(*names, filter)) return (*names)[*hit];
  return Fail(ErrorCode::NotFound, "kein Reader passt auf NFC_READER_NAME=" + quote::Quote(filter));
}

// True once per tap. Chip A gives true, then false while it lies there; a short gap changes
// nothing, since seeing a chip resets the absence. After kAbsenceToReopen without a chip A counts
// again, while a different chip B counts at once.
bool tapGate::observe(const std::optional<std::string>& uid, Clock::steady_point now) {
  if (uid) {
    absentSince.reset();
    if (*uid == lastUID) return false;
    lastUID = *uid;
    return true;
  }
  if (lastUID.empty()) return false;
  if (!absentSince) {
    absentSince = now;
  } else if (now - *absentSince >= kAbsenceToReopen) {
    lastUID.clear();
    absentSince.reset();
  }
  return false;
}

// Lets log lines about one chip be matched without writing the UID. It is hashed in upper case, so
// letter case does not matter; a failed hash gives an empty text.
std::string uidPrefix(std::string_view uid) {
  auto digest = util::Sha256Hex(upper(uid));
  return digest ? util::ToLower(digest->substr(0, 12)) : std::string();
}

// clock, status and hub must be set; only client may be null, and then the shared stamp client is
// used.
Service::Service(ServiceDeps deps)
    : clock_(*deps.clock),
      status_(*deps.status),
      hub_(*deps.hub),
      client_(deps.client ? *deps.client : stampClient()) {}

bool Service::sleepCtx(std::stop_token stop, Clock::duration d) const {
  return clock_.SleepFor(d, stop);
}

void Service::run(std::stop_token stop, const TransportFactory& factory) {
  stop_ = stop;
  Clock::duration wait = kFirstRetryWait;
  while (!stop.stop_requested()) {
    auto transport = factory();
    if (!transport) {
      status_.set("", false, transport.error().message);
      kLog.Info("PC/SC nicht verfuegbar", logx::Meta{{"error", transport.error().message}});
    } else {
      // True means a stop was requested, false that the reader is missing or lost; in that case
      // the transport is closed and a new one is built after the wait.
      bool ended = pollLoop(stop, **transport);
      (*transport)->Close();
      if (ended) return;
    }
    if (!sleepCtx(stop, wait)) return;
    // Never reset: after a good stretch, a new failure still waits the longest.
    wait = std::min<Clock::duration>(wait * 2, kMaxRetryWait);
  }
}

bool Service::pollLoop(std::stop_token stop, Transport& transport) {
  stop_ = stop;
  std::string filter = settings::NfcReaderName();
  auto reader = pickReader(transport, filter);
  if (!reader) {
    status_.set("", false, reader.error().message);
    kLog.Info("Kein passender Reader", logx::Meta{{"error", reader.error().message}});
    return false;
  }
  silenceReaderAutomatics(transport, *reader);
  status_.set(*reader, true, "");
  kLog.Info("NFC-Reader bereit", logx::Meta{{"reader", *reader}});

  tapGate gate;
  for (;;) {
    if (!sleepCtx(stop, kPollInterval)) return true;
    // Two levels: a failed result means the reader is lost, an empty optional only that no chip
    // lies on it. observe returns true only for a present UID, so the double dereference below is
    // valid.
    auto uid = transport.ReadUID(*reader);
    if (!uid) {
      status_.set(*reader, false, uid.error().message);
      kLog.Info("NFC-Reader verloren, Neuaufbau", logx::Meta{{"error", uid.error().message}});
      return false;
    }
    if (gate.observe(*uid, clock_.SteadyNow())) handleTap(stop, transport, *reader, **uid);
  }
}

void Service::handleTap(std::stop_token, Transport& transport, const std::string& reader,
                        const std::string& uid) {
  status_.markTap();
  StempelAntwort answer = stempeln(uid);
  kLog.Info("NFC-Tipp verarbeitet",
            logx::Meta{{"ergebnis", answer.Ergebnis}, {"chip", uidPrefix(uid)}});
  // This runs in the poll loop, so no chip is read until the request and the pattern are done. The
  // event goes out after the pattern, about two seconds later for an accepted stamp.
  Feedback(transport, reader, answer.Ergebnis);
  hub_.Publish(answer);
}

StempelAntwort Service::stempeln(const std::string& uid) {
  auto req = backend::NewAuthedRequest("POST", kStempelPath, DumpJSON(json{{"uid", uid}}));
  if (!req)
    return cloudFehler("Terminal ist nicht angemeldet \u2014 bitte an der Rezeption melden");
  req->headers.Set("Content-Type", "application/json");
  auto res = client_.Do(*req);
  if (!res) {
    kLog.Info("NFC-Stempel fehlgeschlagen", logx::Meta{{"error", res.error().message}});
    return cloudFehler("Cloud nicht erreichbar \u2014 bitte im Browser stempeln");
  }
  if (res->status < 200 || res->status > 299) {
    kLog.Info("NFC-Stempel abgelehnt", logx::Meta{{"status", res->status}});
    return cloudFehler(fmt::format("Stempeln nicht moeglich (Fehler {})", res->status));
  }
  std::string_view body(res->body);
  auto answer = ParseStempelAntwort(body.substr(0, kMaxStampAnswerBytes));
  // The parser accepts an answer without "ergebnis", so that case is caught here.
  if (!answer || answer->Ergebnis.empty()) return cloudFehler("Unerwartete Antwort vom Server");
  return *answer;
}

void Service::Feedback(Transport& transport, const std::string& reader, std::string_view ergebnis) {
  auto opened = transport.OpenEscape(reader);
  if (!opened) {
    kLog.Info("Reader-Feedback nicht moeglich", logx::Meta{{"error", opened.error().message}});
    return;
  }
  std::unique_ptr<EscapeSession> session = std::move(*opened);
  // Declared after session, so it closes the session before the pointer frees it, on each way out.
  struct CloseOnExit {
    EscapeSession& s;
    ~CloseOnExit() { s.Close(); }
  } closeOnExit{*session};

  using std::chrono::milliseconds;
  // The result is ignored: a stop cuts the pause short, and the command that turns the light off
  // is still sent.
  auto pause = [&](milliseconds d) { clock_.SleepFor(d, stop_); };
  if (ergebnis == "kommen" || ergebnis == "gehen" || ergebnis == "zugewiesen") {
    send(*session, kLedOk);
    send(*session, kBeep);
    pause(milliseconds(2000));
    send(*session, kLedOff);
  } else if (ergebnis == "ignoriert") {
    send(*session, kBeep);
    for (int i = 0; i < 4; ++i) {
      send(*session, kLedOk);
      pause(milliseconds(180));
      send(*session, kLedOff);
      pause(milliseconds(180));
    }
  } else {
    // Also taken for results not named above. The light stays on for both pauses, 2200 ms.
    send(*session, kLedReject);
    send(*session, kBeep);
    pause(milliseconds(200));
    send(*session, kBeep);
    pause(milliseconds(2000));
    send(*session, kLedOff);
  }
}

void Service::silenceReaderAutomatics(Transport& transport, const std::string& reader) {
  auto opened = transport.OpenEscape(reader);
  if (!opened) {
    kLog.Info("Reader-Automatik nicht abschaltbar", logx::Meta{{"error", opened.error().message}});
    return;
  }
  std::unique_ptr<EscapeSession> session = std::move(*opened);
  auto sent = session->Send(kAutomaticsOff);
  // Closed before the result is looked at, so a refused command does not leave the session open.
  session->Close();
  if (!sent)
    kLog.Info("Reader-Automatik nicht abschaltbar", logx::Meta{{"error", sent.error().message}});
}

namespace {

std::mutex gServiceMu;
std::unique_ptr<std::jthread> gService;

}  // namespace

void Start(std::stop_token shutdown, TransportFactory factory) {
  if (!Enabled()) {
    kLog.Info("NFC-Reader deaktiviert (NFC_ENABLED=false)");
    return;
  }
  std::lock_guard lk(gServiceMu);
  // gService stays set even after the thread has ended by itself, so a new start needs Stop first.
  if (gService) return;
  gService =
      std::make_unique<std::jthread>([shutdown, factory = std::move(factory)](std::stop_token own) {
        // Either the server's shutdown or Stop ends the loop.
        std::stop_source both;
        // The callbacks hold the stop source by reference and are declared after it, so they are
        // gone before it is destroyed. If a token has already been stopped, its callback runs at
        // once.
        std::stop_callback onShutdown(shutdown, [&] { both.request_stop(); });
        std::stop_callback onStop(own, [&] { both.request_stop(); });
        Service service;
        std::stop_token stop = both.get_token();
        while (!stop.stop_requested()) {
          try {
            service.run(stop, factory);
            return;
          } catch (const std::exception& e) {
            // Nothing may end the time clock for good: log, pause, start over.
            kLog.Error("NFC-Dienst unterbrochen", logx::Meta{{"error", e.what()}});
            if (!SystemClock().SleepFor(kMaxRetryWait, stop)) return;
          }
        }
      });
}

void Stop() {
  std::unique_ptr<std::jthread> service;
  {
    std::lock_guard lk(gServiceMu);
    // Taken out under the lock but joined outside it, so a long join does not block other callers.
    // The service thread itself must not call this, as it would wait for its own end.
    service = std::move(gService);
  }
  if (service) {
    service->request_stop();
    service->join();
  }
}

}  // namespace orvo::nfc
