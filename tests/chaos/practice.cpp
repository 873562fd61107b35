/*
 * Puts an agent through three kinds of simulated traffic and counts what was lost or doubled: NFC
 * taps, patient check-ins and return records. Each part plays both ends, the server the agent
 * talks to and the user, listener or importer on the other side. Server handlers and drivers note
 * ids under mu_, and Tally compares these collections, so a loss shows as an id known to one end
 * only. Run starts the periodic threads and Stop ends them, while return records move forward
 * through Offer and ImportOnce.
 */
#include "practice.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <ctime>
#include <fstream>

#include "core/json.h"
#include "net/client.h"
#include "virtual_card.h"

namespace orvo::chaos {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CloudReply;
using testing::CloudRequest;

// Waits for d or until the stop is asked; false when it was asked.
bool SleepFor(std::stop_token st, std::chrono::milliseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  // The predicate is constantly false and nobody notifies cv, so the wait ends only by timeout or
  // through the stop token. The result therefore depends on stop_requested alone.
  return !cv.wait_for(lk, st, d, [] { return false; }) && !st.stop_requested();
}

// A replacement reply skips real, so the handler's bookkeeping does not happen, as if the request
// had never arrived. A delay is added after real has run: the cloud has booked the request
// although the caller may give up waiting.
CloudReply WithFault(const FaultOf& faultOf, const std::function<CloudReply()>& real) {
  CloudFault f = faultOf();
  if (f.instead) return *f.instead;
  CloudReply r = real();
  if (f.delay > 0ms) r.Delay(f.delay);
  return r;
}

// A loopback caller of the agent's local API with a time limit.
http::ClientResponse Call(int port, const std::string& method, const std::string& path, const json& body,
                          bool* cut, std::chrono::milliseconds limit = 30s) {
  http::HttpClient client(http::ClientOptions{
      .timeout = limit, .connectTimeout = 2000ms, .followRedirects = false, .noProxy = true});
  http::ClientRequest req;
  req.method = method;
  req.url = fmt::format("http://127.0.0.1:{}{}", port, path);
  if (method != "GET") {
    req.headers.Set("Content-Type", "application/json");
    req.body = body.dump();
  }
  auto res = client.Do(req);
  if (!res) {
    // Set when no HTTP response came back at all, which callers count apart from a response with a
    // bad status.
    if (cut) *cut = true;
    return {};
  }
  if (cut) *cut = false;
  return *res;
}

// Seconds since the epoch of an RFC 3339 time with a zone offset; nullopt
// when it does not read.
std::optional<long> EpochOf(const std::string& t) {
  std::tm tm{};
  // The shortest accepted form has 20 characters, such as 1970-01-01T00:00:00Z.
  if (t.size() < 20 || std::sscanf(t.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                                   &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 6)
    return std::nullopt;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  long epoch = static_cast<long>(timegm(&tm));
  // Position 19 is just past the seconds, so the search skips the hyphens of the date and any
  // fraction of a second.
  auto zone = t.find_first_of("Z+-", 19);
  if (zone == std::string::npos) return std::nullopt;
  if (t[zone] != 'Z') {
    int h = 0, m = 0;
    if (std::sscanf(t.c_str() + zone + 1, "%2d:%2d", &h, &m) != 2) return std::nullopt;
    long off = h * 3600L + m * 60L;
    // Local time minus its offset gives UTC: 12:00:00+02:00 loses 7200 seconds and becomes
    // 10:00:00Z.
    epoch -= t[zone] == '+' ? off : -off;
  }
  return epoch;
}

// Links a cloud reply to its card: the stamp handler puts the uid into the name, and OnEvent cuts
// it out again.
std::string AnzeigenameOf(const std::string& uid) { return "Karte " + uid; }

}  // namespace

// ---- taps ----

std::string TapDriver::StartPcscd() {
  std::lock_guard lk(pcscdMu_);
  if (!ownsPcscd_ && nfc::testing::Pcscd::Ready()) {
    pcscdUp_ = true;  // somebody else's service: used, never stopped
    return {};
  }
  std::string why = pcscd_.Start();
  // Ownership sticks after the first successful start, so a later failed start does not make the
  // service count as somebody else's.
  ownsPcscd_ = ownsPcscd_ || why.empty();
  pcscdUp_ = why.empty();
  return why;
}

void TapDriver::StopPcscd() {
  std::lock_guard lk(pcscdMu_);
  if (!ownsPcscd_) return;
  pcscdUp_ = false;
  pcscd_.Stop();
}

// Restarts an owned service that should be up but no longer answers. After StopPcscd the flag
// pcscdUp_ is false, so a deliberate outage is left alone. True means a restart was tried;
// pcscdUp_ tells whether it worked.
bool TapDriver::KeepPcscd() {
  std::lock_guard lk(pcscdMu_);
  if (!ownsPcscd_ || !pcscdUp_ || nfc::testing::Pcscd::Ready()) return false;
  pcscd_.Stop();
  pcscdUp_ = pcscd_.Start().empty();
  // The lock order is pcscdMu_ before mu_, as in Tap; taking them the other way round elsewhere
  // could deadlock.
  std::lock_guard lk2(mu_);
  ++pcscdRevived_;
  return true;
}

void TapDriver::Install(testing::FakeCloud& cloud) {
  cloud.On("POST /api/v1/zeiterfassung/terminal/nfc-stempel", [this](const CloudRequest& r) {
    return WithFault(fault_, [&] {
      json body = json::parse(r.body, nullptr, false);
      std::string uid = body.is_object() ? body.value("uid", std::string()) : std::string();
      {
        std::lock_guard lk(mu_);
        // Counted per uid, so a stamp that the agent sends again for the same card shows up as a
        // duplicate in Tally.
        ++stamps_[uid];
      }
      return CloudReply::Json(200, {{"ergebnis", "kommen"}, {"anzeigename", AnzeigenameOf(uid)}});
    });
  });
}

// Presents one new card and returns its uid in hex, even if the card could not be inserted or was
// not read. pcscdMu_ is held for the whole tap, so the service is not started, stopped or revived
// by the other methods halfway through.
std::string TapDriver::Tap() {
  std::lock_guard lk(pcscdMu_);
  long n;
  {
    std::lock_guard lk2(mu_);
    n = nextCard_++;
    ++taps_;
  }
  // The low 24 bits of the card number follow the fixed first byte: number 258 gives C5 00 01 02
  // and the text C5000102. Each tap thus has its own uid until the number passes 24 bits.
  std::vector<uint8_t> uid = {0xC5, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                              static_cast<uint8_t>(n)};
  std::string hex = fmt::format("C5{:02X}{:02X}{:02X}", uid[1], uid[2], uid[3]);
  if (!pcscdUp_) {
    std::lock_guard lk2(mu_);
    ++readerAway_;
    return hex;
  }
  testing::VirtualCard card(uid);
  if (!card.Insert(2s)) {
    std::lock_guard lk2(mu_);
    ++readerAway_;
    return hex;
  }
  // Gives the reader up to about 3 seconds (300 times 10 ms) to ask for the uid.
  for (int i = 0; i < 300 && card.uidReads() == 0; ++i) std::this_thread::sleep_for(10ms);
  bool read = card.uidReads() > 0;
  std::this_thread::sleep_for(300ms);  // the reader sees the card for a moment
  card.Remove();
  if (!read) {
    std::lock_guard lk2(mu_);
    ++notRead_;
  }
  return hex;
}

void TapDriver::Run() {
  listener_ = std::jthread([this](std::stop_token st) { Listen(st); });
  tapper_ = std::jthread([this](std::stop_token st) {
    while (SleepFor(st, 4s)) Tap();
  });
}

// Assigning an empty jthread requests a stop on the old one and joins it, so a running tap is
// finished first. The listener goes on and can still receive late events.
void TapDriver::StopTapping() { tapper_ = {}; }

void TapDriver::Stop() {
  // Tapping ends before listening, so the listener is still there during the last tap.
  tapper_ = {};
  listener_ = {};
}

// Succeeds once a single card has both its stamp at the cloud and its event at the listener. Each
// round uses a new card and waits about 8 seconds for it. The limit is checked only between
// rounds, so the call can run past it by one round.
bool TapDriver::TapAndWait(std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string uid = Tap();
    for (int i = 0; i < 80; ++i) {
      {
        std::lock_guard lk(mu_);
        if (seen_.contains(uid) && stamps_.contains(uid)) return true;
      }
      std::this_thread::sleep_for(100ms);
    }
  }
  return false;
}

// Keeps an event stream open to the agent, reconnecting after errors. Port 0 means there is
// nothing to connect to yet, and a changed port makes the inner loop drop the old connection.
void TapDriver::Listen(std::stop_token st) {
  while (!st.stop_requested()) {
    int port = port_.load();
    if (port == 0) {
      SleepFor(st, 200ms);
      continue;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string req = "GET /nfc/events HTTP/1.1\r\nHost: localhost\r\nAccept: text/event-stream\r\n\r\n";
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
      if (fd >= 0) ::close(fd);
      SleepFor(st, 200ms);
      continue;
    }
    std::string buf;
    while (!st.stop_requested() && port_.load() == port) {
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, 300);
      if (r < 0) break;
      // The 300 ms poll timeout brings the loop back to its stop and port checks while the stream
      // is quiet.
      if (r == 0) continue;
      char chunk[4096];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      for (;;) {
        // Response headers and other stream lines need no parsing, because the search jumps to the
        // next data line. A line without its newline stays in buf until more bytes arrive.
        auto at = buf.find("data: ");
        if (at == std::string::npos) break;
        auto end = buf.find('\n', at);
        if (end == std::string::npos) break;
        OnEvent(buf.substr(at + 6, end - at - 6));
        buf.erase(0, end + 1);
      }
      // Bounds the buffer when no complete data line comes; the kept tail can still hold the start
      // of one.
      if (buf.size() > 65536) buf.erase(0, buf.size() - 4096);
    }
    ::close(fd);
  }
}

void TapDriver::OnEvent(const std::string& data) {
  json e = json::parse(data, nullptr, false);
  if (!e.is_object()) return;
  std::string ergebnis = e.value("ergebnis", "");
  std::string name = e.value("anzeigename", "");
  auto when = EpochOf(e.value("empfangenAm", ""));
  long real = static_cast<long>(std::time(nullptr));
  std::lock_guard lk(mu_);
  ++events_;
  // Groups events by how far the agent's time is from this machine's clock, in rounded minutes:
  // 3605 seconds ahead lands in group 60.
  if (when) ++wallOffsets_[std::lround((*when - real) / 60.0)];
  // A cloud error counts as an event but does not enter seen_, so the card is not taken as
  // acknowledged.
  if (ergebnis == "cloud_fehler") {
    ++cloudFehler_;
    return;
  }
  const std::string prefix = AnzeigenameOf("");
  if (name.starts_with(prefix)) seen_[name.substr(prefix.size())] = ergebnis;
}

TapDriver::Counts TapDriver::Tally() const {
  std::lock_guard lk(mu_);
  Counts c;
  c.taps = taps_;
  c.readerAway = readerAway_;
  c.notRead = notRead_;
  c.events = events_;
  c.cloudFehler = cloudFehler_;
  c.pcscdRevived = pcscdRevived_;
  c.acknowledged = static_cast<long>(seen_.size());
  for (const auto& [uid, n] : stamps_) {
    c.stamps += n;
    // The first stamp of a card is the expected one; 3 stamps count as 2 duplicates.
    c.duplicateStamps += n - 1;
    if (!seen_.contains(uid)) ++c.stampedWithoutEvent;
  }
  for (const auto& [uid, r] : seen_)
    if (!stamps_.contains(uid)) ++c.ackedWithoutStamp;
  c.wallOffsets = wallOffsets_;
  return c;
}

// ---- check-ins ----

CheckinDriver::CheckinDriver(const AgentPort& port) : port_(port) {
  aps_.SetHandler([this](const testing::ApsCall& c) { return Answer(c); });
}

// Plays the practice server. Setup calls get fixed answers, while session calls are counted per
// handle so that Tally can compare them with what the agent reported.
testing::ApsReply CheckinDriver::Answer(const testing::ApsCall& call) {
  const std::string base = "/aps/rest/selfcheckin/v1/";
  std::string path = call.path.substr(0, call.path.find('?'));
  if (!path.starts_with(base)) return {404, "{}", {}};
  std::string op = path.substr(base.size());
  auto ok = [](const json& j) { return testing::ApsReply{200, j.dump(), {}}; };
  if (op == "start/versionenabfragen") return ok({{"statusCode", 0}, {"apsVersion", "25.4.0"}});
  if (op == "start/stationanmelden") return ok({{"statusCode", 0}, {"stationId", 4711}});
  if (op == "einrichten/praxisstrukturabfragen")
    return ok({{"statusCode", 0},
               {"arztrollen", {{{"arztrolleId", 11}, {"bezeichnung", "Dr. Schmidt"}}}},
               {"behandlungsorte", {{{"behandlungsortId", 21}, {"bezeichnung", "Praxis"}}}}});
  if (op == "einrichten/terminalsabfragen")
    return ok({{"statusCode", 0}, {"terminals", {{{"terminalId", "T-1"}, {"bezeichnung", "Empfang"}}}}});
  if (op == "einrichten/wartebereicheabfragen")
    return ok({{"statusCode", 0}, {"wartebereiche", {{{"wartebereichId", 12}, {"beschreibung", "Wartezimmer 1"}}}}});
  json body = json::parse(call.body, nullptr, false);
  std::string h = body.is_object() && body.contains("sitzungHandle") && body["sitzungHandle"].is_string()
                      ? body["sitzungHandle"].get<std::string>()
                      : "";
  // The patient is derived from the session handle, H5 giving first name KH5 and number H5.
  // CheckIn can thus tell when an answer belongs to another session.
  json patient = {{"vorname", "K" + h}, {"nachname", "Soak"}, {"geburtsdatum", "1964-08-12"}, {"nummer", h}};
  std::lock_guard lk(mu_);
  if (op == "checkin/karteanfordern") return ok({{"statusCode", 0}, {"sitzungHandle", fmt::format("H{}", nextHandle_++)}});
  if (op == "checkin/karteeinlesen") {
    ++reads_[h];
    return ok({{"statusCode", 0}, {"kartendaten", patient}});
  }
  if (op == "checkin/karteauswerfen") {
    ++ejects_[h];
    return ok({{"statusCode", 0}});
  }
  if (op == "checkin/karteverarbeiten") return ok({{"statusCode", 0}, {"patientendaten", patient}});
  if (op == "checkin/wartebereicheintragerstellen") {
    ++entries_[h];
    return ok({{"statusCode", 0}, {"eintragId", static_cast<long>(entries_.size())}});
  }
  return {404, "{}", {}};
}

// Walks the agent through its setup in order and stops at the first status other than 200,
// returning a description of that step. An empty result means success. The ids sent here are those
// that Answer offers, such as doctor role 11 and waiting room 12.
std::string CheckinDriver::SetUp() {
  int port = port_.load();
  struct Step {
    const char* method;
    const char* path;
    json body;
  };
  std::vector<Step> steps = {
      {"POST", "/t2med/auth",
       {{"host", "127.0.0.1"}, {"port", aps_.port()}, {"username", "empfang"}, {"password", "geheim"},
        {"apiKey", "key-soak"}, {"stationName", "Kiosk Soak"}}},
      {"GET", "/t2med/structure", nullptr},
      {"POST", "/t2med/terminals", {{"doctorRoleId", 11}, {"treatmentLocationId", 21}}},
      {"GET", "/t2med/waiting-room", nullptr},
      {"POST", "/t2med/complete",
       {{"terminalId", "T-1"}, {"slotNr", 1}, {"waitingRoomId", 12}, {"terminalName", "Empfang"},
        {"waitingRoomName", "Wartezimmer 1"}}},
  };
  for (const auto& s : steps) {
    auto r = Call(port, s.method, s.path, s.body, nullptr);
    if (r.status != 200) return fmt::format("{} {}: {} {}", s.method, s.path, r.status, r.body);
  }
  return {};
}

void CheckinDriver::CheckIn() {
  int port = port_.load();
  if (port == 0) return;
  // Locks only for the update. Answer needs mu_ while the agent handles a request, so holding it
  // across a Call would block the very request being waited for.
  auto note = [this](long& counter) {
    std::lock_guard lk(mu_);
    ++counter;
  };
  bool cut = false;
  auto r = Call(port, "POST", "/t2med/requestCheckin", json::object(), &cut);
  if (cut || r.status != 200) return note(cut ? cut_ : failed_);
  json j = json::parse(r.body, nullptr, false);
  std::string h = j.is_object() ? j.value("sitzungHandle", "") : "";
  note(started_);
  r = Call(port, "POST", "/t2med/checkin", {{"sitzungHandle", h}}, &cut);
  if (cut) return note(cut_);
  {
    std::lock_guard lk(mu_);
    // Noted for any HTTP answer, before the status is looked at. Tally uses it to separate missing
    // ejects after an answered check-in from those where the connection was cut.
    answeredCheckin_.insert(h);
  }
  if (r.status != 200) return note(failed_);
  j = json::parse(r.body, nullptr, false);
  // A wrong patient is counted, but the session still goes on to the waiting room entry.
  if (!j.is_object() || j.value("firstName", "") != "K" + h || j.value("patientNumber", "") != h)
    note(wrongPatient_);
  r = Call(port, "POST", "/t2med/waiting-room/entry",
           {{"sitzungHandle", h}, {"note", "Soak"}, {"wartebereichId", ""}}, &cut);
  if (cut) return note(cut_);
  if (r.status != 200) return note(failed_);
  std::lock_guard lk(mu_);
  // Reached only after a 200 for the entry, so each handle in acked_ must also be in entries_;
  // Tally reports those that are not.
  acked_.insert(h);
}

void CheckinDriver::Run() {
  thread_ = std::jthread([this](std::stop_token st) {
    while (SleepFor(st, 9s)) CheckIn();
  });
}

void CheckinDriver::Stop() { thread_ = {}; }

CheckinDriver::Counts CheckinDriver::Tally() const {
  std::lock_guard lk(mu_);
  Counts c;
  c.started = started_;
  c.acknowledged = static_cast<long>(acked_.size());
  c.failed = failed_;
  c.cut = cut_;
  c.wrongPatient = wrongPatient_;
  c.apsEntries = static_cast<long>(entries_.size());
  for (const auto& h : acked_)
    if (!entries_.contains(h)) ++c.ackedNotAtAps;
  for (const auto& [h, n] : reads_) {
    auto e = ejects_.find(h);
    // Each read needs its own eject: 2 reads with 1 eject mark the session, which is counted once
    // however many ejects are missing.
    if (e == ejects_.end() || e->second < n) {
      ++c.readsWithoutEject;
      if (answeredCheckin_.contains(h)) ++c.readsWithoutEjectAnswered;
    }
  }
  return c;
}

// ---- return records ----

void ReturnRecords::Install(testing::FakeCloud& cloud) {
  const std::string base = "/api/v1/outbound/ruecksaetze/";
  cloud.On("GET " + base + "*", [this, base](const CloudRequest& r) {
    std::string id = r.path.substr(base.size());
    // Keeps only the id when more path follows it: RS0007/x becomes RS0007.
    id = id.substr(0, id.find('/'));
    // The id is part of the content, so ImportOnce can detect a receipt that is missing, cut short
    // or belongs to another record.
    return WithFault(fault_, [&] { return CloudReply::Text(200, "%PDF-1.4 soak " + id, "application/pdf"); });
  });
  cloud.On("GET " + base + "pending", [this](const CloudRequest&) {
    return WithFault(fault_, [&] {
      json list = json::array();
      std::lock_guard lk(mu_);
      for (const auto& id : offered_) {
        // A record is listed on every poll until its confirmation is booked. If the confirmation
        // is lost, the agent is offered the same record again.
        if (confirmed_.contains(id)) continue;
        list.push_back({{"id", id}, {"patient_ref", "4711"}, {"nachname", "Soak"}, {"vorname", id},
                        {"geburtsdatum", "1970-12-24"}, {"ort", "Kiel"}, {"gdt_empfaenger", "T2MD"},
                        {"gdt_sender", "ORVO"}, {"nachweis_text", "Befund " + id}, {"inhalt", "Beleg"}});
      }
      return CloudReply::Json(200, list);
    });
  });
  cloud.On("POST " + base + "*", [this, base](const CloudRequest& r) {
    std::string id = r.path.substr(base.size());
    id = id.substr(0, id.find('/'));
    return WithFault(fault_, [&] {
      json body = json::parse(r.body, nullptr, false);
      std::lock_guard lk(mu_);
      // Only this result confirms a record. Any other body counts as an error and leaves the
      // record pending.
      if (body.is_object() && body.value("ergebnis", "") == "geschrieben")
        confirmed_.insert(id);
      else
        ++fehler_;
      return CloudReply::Json(200, json::object());
    });
  });
}

void ReturnRecords::Offer() {
  std::lock_guard lk(mu_);
  offered_.push_back(fmt::format("RS{:04}", next_++));
}

// Plays the program that picks up the exported file: takes the id from the record, checks the
// receipt and deletes the record. Does nothing when no file is there.
void ReturnRecords::ImportOnce() {
  fs::path gdt = out_ / "T2MDOR.gdt";
  std::error_code ec;
  if (!fs::exists(gdt, ec)) return;
  std::ifstream in(gdt, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  // The record names its receipt (GDT 6305): ".../Orvo-Beleg-<id>.pdf".
  const std::string tag = "Orvo-Beleg-";
  auto at = text.find(tag);
  // Searching from the tag onwards ignores an earlier .pdf in the text; Orvo-Beleg-RS0007.pdf
  // yields RS0007.
  auto end = text.find(".pdf", at == std::string::npos ? 0 : at);
  std::lock_guard lk(mu_);
  if (at == std::string::npos || end == std::string::npos) {
    ++badReceipt_;
  } else {
    std::string id = text.substr(at + tag.size(), end - at - tag.size());
    ++imports_[id];
    std::ifstream pdf(out_ / (tag + id + ".pdf"), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(pdf)), std::istreambuf_iterator<char>());
    // A receipt that cannot be opened reads as empty and fails this comparison too. The import is
    // counted either way.
    if (bytes != "%PDF-1.4 soak " + id) ++badReceipt_;
  }
  // Removed even if the receipt was bad, because Settled stays false while the file exists.
  fs::remove(gdt, ec);
}

// True when no record waits for import and every offered one is confirmed.
bool ReturnRecords::Settled() const {
  std::error_code ec;
  if (fs::exists(out_ / "T2MDOR.gdt", ec)) return false;
  std::lock_guard lk(mu_);
  for (const auto& id : offered_)
    if (!confirmed_.contains(id)) return false;
  return true;
}

ReturnRecords::Counts ReturnRecords::Tally() const {
  std::lock_guard lk(mu_);
  Counts c;
  c.offered = static_cast<long>(offered_.size());
  c.confirmed = static_cast<long>(confirmed_.size());
  c.fehler = fehler_;
  c.badReceipt = badReceipt_;
  for (const auto& [id, n] : imports_) {
    ++c.imported;
    // Imports beyond the first are repeats, so 3 imports of one id add 2 here but only 1 to
    // imported.
    c.writtenTwice += n > 1 ? n - 1 : 0;
  }
  // Finds records the agent reported as written that ImportOnce never picked up.
  for (const auto& id : confirmed_)
    if (!imports_.contains(id)) ++c.confirmedNotImported;
  for (const auto& id : offered_)
    if (!confirmed_.contains(id)) c.open.push_back(id);
  return c;
}

}  // namespace orvo::chaos
