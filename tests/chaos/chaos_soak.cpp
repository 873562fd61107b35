// The soak under faults: the real agent beside the fake cloud, a driver that
// does what a practice does at a steady rate, and faults at moments drawn
// from a seed. At the end the faults stop, the agent drains, and one table
// tells whether every promise held. Exits 1 when one broke, 2 on bad usage.
//
//   chaos_soak [--seconds N] [--seed N] [--agent PATH] [--out DIR]

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.h"
#include "core/json.h"
#include "fake_cloud.h"
#include "fault_proxy.h"
#include "net/client.h"
#include "practice.h"
#include "sandbox.h"
#include "temp_dir.h"
#include "xdt.h"

namespace orvo::chaos {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::CloudReply;
using testing::CloudRequest;
using testing::XdtLine;

std::atomic<bool> gInterrupted{false};
extern "C" void OnSignal(int) { gInterrupted = true; }

// What the cloud answers while a fault of the cloud runs.
enum class CloudMode { Ok, Error500, Down503, Stall };

// One request the cloud accepted (answered 2xx).
struct Accepted {
  std::string key;
  Clock::time_point at;
};

// The cloud's side of the soak: scripts every route the agent delivers to and
// keeps, per delivered thing (patient call, upload, billing file), the
// idempotency keys of the requests it accepted.
class CloudBook {
 public:
  std::atomic<CloudMode> mode{CloudMode::Ok};
  std::atomic<int> stallMs{3000};

  void Install(testing::FakeCloud& cloud) {
    cloud.On("POST /api/v1/client/heartbeat", [this](const CloudRequest&) { return answer(); });
    for (const char* route : {"POST /api/v1/patient/call", "POST /api/v1/document/classify",
                              "POST /api/v1/abrechnung/sync/kvdt",
                              "POST /api/v1/abrechnung/sync/tagesliste"}) {
      cloud.On(route, [this](const CloudRequest& r) { return record(r); });
    }
    // Every other delivery (setup snapshots, terminal errors) is answered too.
    cloud.On("POST /*", [this](const CloudRequest&) { return answer(); });
  }

  std::map<std::string, std::vector<Accepted>> Snapshot() const {
    std::lock_guard lk(mu_);
    return accepted_;
  }
  bool WasAccepted(const std::string& id) const {
    std::lock_guard lk(mu_);
    return accepted_.contains(id);
  }
  std::set<std::string> Unscrubbed() const {
    std::lock_guard lk(mu_);
    return unscrubbed_;
  }
  long Requests() const { return requests_.load(); }
  long Refused() const { return refused_.load(); }

  // The fault of the moment for the routes the practice drivers script.
  CloudFault Fault() const {
    switch (mode.load()) {
      case CloudMode::Error500: return {CloudReply::Json(500, json{{"error", "internal"}}), {}};
      case CloudMode::Down503: return {CloudReply::Json(503, json{{"error", "unavailable"}}), {}};
      case CloudMode::Stall: return {std::nullopt, std::chrono::milliseconds(stallMs.load())};
      case CloudMode::Ok: break;
    }
    return {};
  }

 private:
  CloudReply answer() {
    switch (mode.load()) {
      case CloudMode::Error500:
        return CloudReply::Json(500, json{{"error", "internal"}});
      case CloudMode::Down503:
        return CloudReply::Json(503, json{{"error", "unavailable"}});
      case CloudMode::Stall:
        return CloudReply::Json(200, json::object()).Delay(std::chrono::milliseconds(stallMs.load()));
      case CloudMode::Ok:
        break;
    }
    return CloudReply::Json(200, json::object());
  }

  // The thing a request delivers: "call:<first name>", "file:<file name>".
  static std::string Identity(const CloudRequest& r) {
    if (r.path == "/api/v1/patient/call") {
      json j = json::parse(r.body, nullptr, false);
      if (j.is_object() && j.contains("firstName") && j["firstName"].is_string())
        return "call:" + j["firstName"].get<std::string>();
      return "call:?";
    }
    const std::string tag = "filename=\"";
    auto at = r.body.find(tag);
    if (at == std::string::npos) return "file:?";
    auto end = r.body.find('"', at + tag.size());
    return "file:" + r.body.substr(at + tag.size(), end - at - tag.size());
  }

  CloudReply record(const CloudRequest& r) {
    ++requests_;
    CloudReply reply = answer();
    if (reply.status / 100 != 2) {
      ++refused_;
      return reply;
    }
    std::lock_guard lk(mu_);
    std::string id = Identity(r);
    // Accepted counts from the moment the answer is decided; a stalled answer
    // reaches the agent later, never earlier.
    accepted_[id].push_back({r.headers.Get("Idempotency-Key"), Clock::now()});
    if (r.body.find("Rohname") != std::string::npos) unscrubbed_.insert(id);
    return reply;
  }

  mutable std::mutex mu_;
  std::map<std::string, std::vector<Accepted>> accepted_;
  std::set<std::string> unscrubbed_;
  std::atomic<long> requests_{0}, refused_{0};
};

struct Options {
  int seconds = 600;
  unsigned seed = 0;
  bool seedGiven = false;
  std::string agent = ORVO_AGENT_BIN;
  fs::path out;
};

std::optional<Options> ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    try {
      if (a == "--seconds") {
        auto v = next();
        if (!v) return std::nullopt;
        o.seconds = std::stoi(*v);
      } else if (a == "--seed") {
        auto v = next();
        if (!v) return std::nullopt;
        o.seed = static_cast<unsigned>(std::stoul(*v));
        o.seedGiven = true;
      } else if (a == "--agent") {
        auto v = next();
        if (!v) return std::nullopt;
        o.agent = *v;
      } else if (a == "--out") {
        auto v = next();
        if (!v) return std::nullopt;
        o.out = *v;
      } else {
        return std::nullopt;
      }
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  if (o.seconds < 0) return std::nullopt;
  if (!o.seedGiven) o.seed = std::random_device{}();
  if (o.out.empty()) o.out = fs::temp_directory_path() / fmt::format("orvo-chaos-{}", o.seed);
  return o;
}

// Resident memory (kB) and open descriptors of a process, from /proc.
struct Usage {
  long rssKb = -1;
  long fds = -1;
};
Usage Measure(int pid) {
  Usage u;
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) u.rssKb = std::atol(line.c_str() + 6);
  std::error_code ec;
  long n = 0;
  for (auto it = fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  if (!ec) u.fds = n;
  return u;
}

// Whether a file holds valid JSON; absent counts as valid (not written yet).
bool ParsesOrAbsent(const fs::path& p) {
  std::error_code ec;
  if (!fs::exists(p, ec)) return true;
  std::ifstream in(p, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return !json::parse(text, nullptr, false).is_discarded();
}

// Writes a file under a staging name and renames it into place, as the
// practice software's own writers should; false when the disk is full.
bool Drop(const fs::path& staging, const fs::path& dest, const std::string& bytes) {
  std::error_code ec;
  fs::path tmp = staging / dest.filename();
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) {
      out.close();
      fs::remove(tmp, ec);
      return false;
    }
  }
  fs::rename(tmp, dest, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return false;
  }
  return true;
}

// Regular files directly in a folder (subfolders such as "fehler" aside).
std::set<std::string> FilesIn(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    if (it->is_regular_file()) names.insert(it->path().filename().string());
  return names;
}

// The outbox items still pending; -1 when the store cannot be read.
int PendingItems(const fs::path& store) {
  std::ifstream in(store, std::ios::binary);
  if (!in) return 0;
  json j = json::parse(in, nullptr, false);
  if (j.is_discarded()) return -1;
  int n = 0;
  for (const auto& item : j.value("outbox", json::array()))
    if (item.value("status", "") == "pending") ++n;
  return n;
}
int DeadItems(const fs::path& store) {
  std::ifstream in(store, std::ios::binary);
  json j = json::parse(in, nullptr, false);
  int n = 0;
  if (!j.is_discarded())
    for (const auto& item : j.value("outbox", json::array()))
      if (item.value("status", "") == "dead") ++n;
  return n;
}

// Brings the retry time of every pending item forward to now, as if its
// delay had passed; only while the agent is stopped.
void BringRetriesForward(const fs::path& store) {
  std::ifstream in(store, std::ios::binary);
  if (!in) return;
  ordered_json j = ordered_json::parse(in, nullptr, false);
  in.close();
  if (j.is_discarded() || !j.contains("outbox")) return;
  for (auto& item : j["outbox"])
    if (item.value("status", "") == "pending") item.erase("nextRetryAt");
  fs::path tmp = store;
  tmp += ".chaos";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << j.dump(2);
  }
  std::error_code ec;
  fs::rename(tmp, store, ec);
}

std::string Kvdt(int n) {
  std::string s = XdtLine("8000", "0101") + XdtLine("9206", "3");
  for (int i = 0; i < 8; ++i) s += XdtLine("6001", "I10");
  return s + XdtLine("3000", std::to_string(40000 + n)) +
         XdtLine("3101", fmt::format("Rohname{:05}", n)) + XdtLine("3103", "24121970") +
         XdtLine("8000", "0102");
}

std::string DayList(int n) {
  return fmt::format(
      "Patientennummer;Datum;Fachinformationstyp;Name;Geburtsdatum\r\n"
      "{};01.03.2025;Diagnose;Rohname{:05};15.06.1980\r\n",
      50000 + n, n);
}

// A tmpfs mounted over the sandbox, so the disk can run full; unmounted on
// every way out.
class Mount {
 public:
  explicit Mount(const fs::path& dir) : dir_(dir) {
    if (::geteuid() != 0) {
      note_ = "not root";
      return;
    }
    std::string cmd = fmt::format("mount -t tmpfs -o size=8m,mode=0700 tmpfs '{}' 2>&1", dir.string());
    if (std::system(cmd.c_str()) == 0)
      mounted_ = true;
    else
      note_ = "mount -t tmpfs failed";
  }
  ~Mount() { Unmount(); }
  void Unmount() {
    if (!mounted_) return;
    std::string cmd = fmt::format("umount '{}' 2>/dev/null || umount -l '{}'", dir_.string(), dir_.string());
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "chaos: could not unmount %s\n", dir_.c_str());
    mounted_ = false;
  }
  bool mounted() const { return mounted_; }
  const std::string& note() const { return note_; }

 private:
  fs::path dir_;
  bool mounted_ = false;
  std::string note_;
};

// Fills the file system that holds path with one file, until a write fails.
long FillDisk(const fs::path& ballast) {
  std::FILE* f = std::fopen(ballast.c_str(), "wb");
  if (!f) return 0;
  std::vector<char> block(64 * 1024, 'x');
  long written = 0;
  for (size_t size : {block.size(), size_t{4096}, size_t{512}}) {
    for (int i = 0; i < 100000; ++i) {
      if (std::fwrite(block.data(), 1, size, f) != size || std::fflush(f) != 0) {
        std::clearerr(f);
        break;
      }
      written += static_cast<long>(size);
    }
  }
  std::fclose(f);
  return written;
}

enum class Fault { Error500, Reset, Stall, Down, Kill, FolderAway, DiskFull, PcscdAway, ClockStep };
const char* Name(Fault f) {
  switch (f) {
    case Fault::Error500: return "cloud answers 500";
    case Fault::Reset: return "connection reset";
    case Fault::Stall: return "slow cloud (stall)";
    case Fault::Down: return "cloud down (503)";
    case Fault::Kill: return "agent SIGKILL + restart";
    case Fault::FolderAway: return "watched folder away";
    case Fault::DiskFull: return "disk full";
    case Fault::PcscdAway: return "pcscd stopped";
    case Fault::ClockStep: return "wall clock step";
  }
  return "?";
}

// libfaketime (Debian's faketime package), preloaded into the agent so that
// the soak can step the agent's wall clock (CLOCK_REALTIME, time(),
// gettimeofday) while its steady clock runs on; empty when not installed.
std::string FaketimeLibrary() {
  for (const char* p : {"/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1",
                        "/usr/lib/aarch64-linux-gnu/faketime/libfaketimeMT.so.1",
                        "/usr/lib/faketime/libfaketimeMT.so.1"})
    if (fs::exists(p)) return p;
  return {};
}

// Writes the offset libfaketime reads ("+3600", "-90000") in one rename, so
// the agent never reads half a file.
void WriteOffset(const fs::path& file, long seconds) {
  fs::path tmp = file;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << (seconds < 0 ? "" : "+") << seconds << "\n";
  }
  std::error_code ec;
  fs::rename(tmp, file, ec);
}

class Soak {
 public:
  explicit Soak(Options o)
      : opt_(std::move(o)),
        rng_(opt_.seed),
        proxy_(cloud_.port()),
        mount_(box_.dir.path()),
        taps_(agentPort_, [this] { return book_.Fault(); }),
        checkins_(agentPort_),
        returns_(box_.dir / "out", [this] { return book_.Fault(); }) {
    book_.Install(cloud_);
    taps_.Install(cloud_);
    returns_.Install(cloud_);
    fs::create_directories(opt_.out);
    faketime_ = FaketimeLibrary();
    WriteOffset(OffsetFile(), 0);
  }

  int Run();

 private:
  fs::path Dir(const char* rel) const { return box_.dir / rel; }
  fs::path OffsetFile() const { return opt_.out / "wall-offset"; }
  template <class T>
  T Uniform(T lo, T hi) {
    if constexpr (std::is_integral_v<T>)
      return std::uniform_int_distribution<T>(lo, hi)(rng_);
    else
      return std::uniform_real_distribution<T>(lo, hi)(rng_);
  }
  Clock::time_point After(double lo, double hi) {
    return Clock::now() + std::chrono::milliseconds(static_cast<long>(Uniform(lo, hi) * 1000));
  }

  void Prepare();
  bool StartAgent();
  void KillAndRestart();
  void CheckStateFiles(const char* when);
  void Probe();
  void Heartbeat();
  void BeginFault(Fault f);
  void EndFault();
  void WatchBilling();
  void SaveSyncSettings();
  bool Drained(std::string* why);
  bool Drain();
  int Report();

  Options opt_;
  std::mt19937 rng_;
  testing::FakeCloud cloud_;
  CloudBook book_;
  FaultProxy proxy_;
  testing::Sandbox box_;
  Mount mount_;
  std::unique_ptr<testing::AgentProcess> agent_;
  AgentPort agentPort_{0};
  int starts_ = 0;
  TapDriver taps_;
  CheckinDriver checkins_;
  ReturnRecords returns_;
  std::string faketime_, pcscdNote_, t2medNote_;
  long offset_ = 0;  // the agent's wall clock minus the real one, seconds
  std::vector<std::pair<Clock::time_point, Clock::time_point>> clockSteps_;
  std::map<long, int> stepsTo_;
  long settingsSaved_ = 0, settingsRefused_ = 0;
  std::optional<bool> lastTap_;
  http::HttpClient probeClient_{http::ClientOptions{
      .timeout = 1000ms, .connectTimeout = 1000ms, .followRedirects = false, .noProxy = true}};

  // What the driver dropped.
  std::vector<std::string> calls_;    // first names; file "Ruf<n>.gdt"
  std::vector<std::string> uploads_;  // file names in watch/
  std::vector<std::string> billing_;  // file names in abr/inbox
  std::map<std::string, std::string> callFile_;
  std::map<std::string, Clock::time_point> callDropped_;
  int nextId_ = 1;
  long dropsRefused_ = 0;  // drops that failed on a full disk or an absent folder
  std::set<std::string> billingGone_;
  std::vector<std::string> earlyDeleted_;

  // Probes.
  long probes_ = 0, probeMisses_ = 0, heartbeats_ = 0, heartbeatMisses_ = 0;
  std::chrono::milliseconds slowestProbe_{0};

  // State files.
  long stateChecks_ = 0;
  std::vector<std::string> stateBroken_;

  // Faults.
  std::map<Fault, int> faultCount_;
  std::optional<Fault> current_;
  fs::path away_;
  std::string notes_;
  bool agentFailed_ = false;
  std::vector<std::string> unexpectedExits_;

  Usage startUsage_, endUsage_, lastStartUsage_;
  std::optional<int> agentExit_;
  bool drained_ = false;
  bool broughtForward_ = false;
  std::string drainWhy_;
};

void Soak::Prepare() {
  box_.dir.Write("home/certificate-token.json", R"({"token":"term-chaos"})");
  for (const char* d : {"gdt", "watch", "processed", "abr/inbox", "staging", "out"})
    fs::create_directories(Dir(d));
  json cfg = {{"enabled", true},
              {"setup_completed", false},
              {"gdt_folder", Dir("gdt").string()},
              {"watch_folder", Dir("watch").string()},
              {"processed_folder", Dir("processed").string()},
              {"abrechnung_folder", Dir("abr").string()},
              {"outbound_folder", Dir("out").string()},
              {"upload_enabled", true}};
  box_.WriteSyncConfig(cfg.dump(2));
}

bool Soak::StartAgent() {
  for (int attempt = 0; attempt < 3; ++attempt) {
    agentPort_ = 0;
    agent_.reset();
    fs::path logs = opt_.out / fmt::format("agent-{:03}", ++starts_);
    fs::create_directories(logs);
    // A small quarantine (ASan's default holds 256 MB of freed memory before
    // reusing it) keeps the resident memory of the table near what the agent
    // itself holds; see the README.
    std::map<std::string, std::string> extra = {
        {"BACKEND_HOST", "127.0.0.1"},
        {"BACKEND_PORT", std::to_string(proxy_.port())},
        {"BACKEND_PROTOCOL", ""},
        {"ASAN_OPTIONS", "detect_leaks=1:quarantine_size_mb=16:verify_asan_link_order=0"},
        {"NFC_ENABLED", "true"},
        {"NFC_READER_NAME", nfc::testing::kFirstVirtualReader},
    };
    if (!faketime_.empty()) {
      extra["LD_PRELOAD"] = faketime_;
      extra["FAKETIME_TIMESTAMP_FILE"] = OffsetFile().string();
      extra["FAKETIME_NO_CACHE"] = "1";
      extra["DONT_FAKE_MONOTONIC"] = "1";
      extra["NO_FAKE_STAT"] = "1";  // file times stay the file system's, as on a real machine
    }
    agent_ = std::make_unique<testing::AgentProcess>(opt_.agent, box_, logs, extra);
    if (agent_->up()) {
      lastStartUsage_ = Measure(agent_->process().pid());
      agentPort_ = agent_->port();
      return true;
    }
    std::fprintf(stderr, "chaos: the agent did not come up (attempt %d), logs in %s\n", attempt + 1,
                 logs.c_str());
  }
  agentFailed_ = true;
  return false;
}

void Soak::CheckStateFiles(const char* when) {
  for (const fs::path& p : {box_.StoreFile(), box_.SyncConfigFile(), box_.ProxyConfigDir() / "t2med.config.json",
                            box_.ProxyConfigDir() / "aps-pin.json"}) {
    ++stateChecks_;
    if (!ParsesOrAbsent(p)) {
      stateBroken_.push_back(fmt::format("{} ({})", p.filename().string(), when));
      // Keeps the broken file for a look.
      std::error_code ec;
      fs::copy_file(p, opt_.out / fmt::format("broken-{}-{}", stateBroken_.size(), p.filename().string()),
                    ec);
    }
  }
}

void Soak::KillAndRestart() {
  agentPort_ = 0;
  agent_->process().Signal(SIGKILL);
  agent_->process().Wait(15s);
  CheckStateFiles("after SIGKILL");
  StartAgent();
}

void Soak::Probe() {
  if (!agent_ || !agent_->up()) return;
  http::ClientRequest req;
  req.url = agent_->url("/health");
  auto t0 = Clock::now();
  auto res = probeClient_.Do(req);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
  ++probes_;
  slowestProbe_ = std::max(slowestProbe_, took);
  if (!res || res->status != 200 || took > 1000ms) ++probeMisses_;
}

void Soak::Heartbeat() {
  if (!agent_ || !agent_->up()) return;
  http::ClientRequest req;
  req.method = "POST";
  req.url = agent_->url("/kiosk/heartbeat");
  auto res = probeClient_.Do(req);
  ++heartbeats_;
  if (!res || res->status != 204) ++heartbeatMisses_;
}

// Staff saves the sync settings (the outbound folder, unchanged): the agent
// writes its configuration file and reloads the sync runtime, whose first
// heartbeat pulls the return records the cloud offers.
void Soak::SaveSyncSettings() {
  if (!agent_ || !agent_->up()) return;
  http::ClientRequest req;
  req.method = "POST";
  req.url = agent_->url("/sync/config");
  req.headers.Set("Content-Type", "application/json");
  req.body = json{{"outbound_folder", Dir("out").string()}}.dump();
  http::HttpClient client(http::ClientOptions{.timeout = 10s, .followRedirects = false, .noProxy = true});
  auto res = client.Do(req);
  ++settingsSaved_;
  if (!res || res->status != 200) ++settingsRefused_;
}

void Soak::WatchBilling() {
  // A raw export may leave the inbox only after its scrubbed copy was accepted.
  auto inbox = FilesIn(Dir("abr/inbox"));
  for (const auto& name : billing_) {
    if (billingGone_.contains(name) || inbox.contains(name)) continue;
    billingGone_.insert(name);
    if (!book_.WasAccepted("file:" + name)) earlyDeleted_.push_back(name);
  }
}

void Soak::BeginFault(Fault f) {
  ++faultCount_[f];
  current_ = f;
  switch (f) {
    case Fault::Error500: book_.mode = CloudMode::Error500; break;
    case Fault::Down: book_.mode = CloudMode::Down503; break;
    case Fault::Stall:
      book_.stallMs = Uniform(2000, 8000);
      book_.mode = CloudMode::Stall;
      break;
    case Fault::Reset:
      proxy_.SetMode(Uniform(0, 1) ? ResetMode::AfterReply : ResetMode::BeforeRequest);
      break;
    case Fault::Kill:
      KillAndRestart();
      current_.reset();
      break;
    case Fault::FolderAway: {
      const char* which = Uniform(0, 1) ? "gdt" : "watch";
      away_ = Dir(which);
      std::error_code ec;
      fs::rename(away_, fs::path(away_.string() + ".away"), ec);
      if (ec) {
        notes_ += fmt::format("could not move {} away: {}\n", which, ec.message());
        current_.reset();
      }
      break;
    }
    case Fault::DiskFull:
      FillDisk(box_.dir / "ballast");
      break;
    case Fault::PcscdAway:
      taps_.StopPcscd();
      break;
    case Fault::ClockStep: {
      // An hour either way (daylight saving, a wrong NTP answer) or a day and
      // a bit (a CMOS clock reset, a day's worth of retention and receipts).
      static constexpr long kSteps[] = {-3600, 3600, -90000, 90000};
      offset_ = kSteps[Uniform<size_t>(0, std::size(kSteps) - 1)];
      ++stepsTo_[offset_];
      WriteOffset(OffsetFile(), offset_);
      clockSteps_.push_back({Clock::now(), Clock::time_point::max()});
      break;
    }
  }
}

void Soak::EndFault() {
  if (!current_) return;
  switch (*current_) {
    case Fault::Error500:
    case Fault::Down:
    case Fault::Stall: book_.mode = CloudMode::Ok; break;
    case Fault::Reset: proxy_.SetMode(ResetMode::None); break;
    case Fault::Kill: break;
    case Fault::FolderAway: {
      fs::path parked(away_.string() + ".away");
      std::error_code ec;
      if (fs::exists(away_)) {
        // Something made the folder again: its files and the parked ones join.
        notes_ += fmt::format("{} was made again while it was away\n", away_.filename().string());
        for (auto it = fs::directory_iterator(parked, ec); !ec && it != fs::directory_iterator();
             it.increment(ec))
          fs::rename(it->path(), away_ / it->path().filename(), ec);
        fs::remove_all(parked, ec);
      } else {
        fs::rename(parked, away_, ec);
      }
      break;
    }
    case Fault::DiskFull: {
      std::error_code ec;
      fs::remove(box_.dir / "ballast", ec);
      CheckStateFiles("after disk full");
      break;
    }
    case Fault::PcscdAway: {
      std::string why = taps_.StartPcscd();
      if (!why.empty()) notes_ += "pcscd did not start again: " + why + "\n";
      break;
    }
    case Fault::ClockStep:
      offset_ = 0;  // and back
      WriteOffset(OffsetFile(), 0);
      clockSteps_.back().second = Clock::now();
      break;
  }
  current_.reset();
}

bool Soak::Drained(std::string* why) {
  int pending = PendingItems(box_.StoreFile());
  auto gdt = FilesIn(Dir("gdt"));
  auto watch = FilesIn(Dir("watch"));
  auto inbox = FilesIn(Dir("abr/inbox"));
  auto open = returns_.Tally().open;
  *why = fmt::format("{} pending, {} in gdt, {} in watch, {} in abr/inbox, {} return records open", pending,
                     gdt.size(), watch.size(), inbox.size(), open.size());
  return pending == 0 && gdt.empty() && watch.empty() && inbox.empty() && returns_.Settled();
}

bool Soak::Drain() {
  auto waitFor = [&](std::chrono::seconds limit) {
    auto deadline = Clock::now() + limit;
    auto nextSave = Clock::now() + 10s;
    while (Clock::now() < deadline && !gInterrupted) {
      WatchBilling();
      returns_.ImportOnce();
      if (Drained(&drainWhy_)) return true;
      // Return records offered since the last heartbeat are pulled by the
      // next one; a saved setting brings it forward.
      if (Clock::now() >= nextSave && !returns_.Settled()) {
        SaveSyncSettings();
        nextSave = Clock::now() + 20s;
      }
      std::this_thread::sleep_for(500ms);
    }
    return Drained(&drainWhy_);
  };
  if (waitFor(60s)) return true;
  // Items that failed a few times wait minutes for their next try. The agent
  // is stopped, their retry times are brought forward, and it starts again.
  broughtForward_ = true;
  agent_.reset();  // SIGTERM and wait
  CheckStateFiles("after SIGTERM");
  BringRetriesForward(box_.StoreFile());
  if (!StartAgent()) return false;
  return waitFor(120s);
}

int Soak::Run() {
  std::printf("chaos: seed %u (repeat with --seed %u), %d s of faults, agent %s\n", opt_.seed, opt_.seed,
              opt_.seconds, opt_.agent.c_str());
  std::printf("chaos: logs in %s\n", opt_.out.c_str());
  if (!mount_.mounted())
    std::printf("chaos: the disk-full fault is skipped (%s)\n", mount_.note().c_str());
  if (faketime_.empty())
    std::printf("chaos: the wall-clock step is skipped (libfaketime is not installed: scripts/install-deps)\n");
  std::fflush(stdout);
  Prepare();
  pcscdNote_ = taps_.StartPcscd();
  if (!pcscdNote_.empty()) std::printf("chaos: no card taps: %s\n", pcscdNote_.c_str());
  if (!StartAgent()) return Report();
  startUsage_ = Measure(agent_->process().pid());
  t2medNote_ = checkins_.SetUp();
  if (!t2medNote_.empty()) std::printf("chaos: the T2med station setup failed: %s\n", t2medNote_.c_str());
  std::fflush(stdout);
  if (pcscdNote_.empty()) taps_.Run();
  if (t2medNote_.empty()) checkins_.Run();

  std::vector<Fault> faults = {Fault::Error500, Fault::Reset,      Fault::Stall,   Fault::Down,
                               Fault::Kill,     Fault::FolderAway};
  if (mount_.mounted()) faults.push_back(Fault::DiskFull);
  if (pcscdNote_.empty() && taps_.ownsPcscd()) faults.push_back(Fault::PcscdAway);
  if (!faketime_.empty()) faults.push_back(Fault::ClockStep);

  const auto end = Clock::now() + std::chrono::seconds(opt_.seconds);
  auto nextCall = After(1, 4), nextUpload = After(2, 6), nextBilling = After(5, 25);
  auto nextBeat = After(4, 6), nextProbe = After(0.5, 1.5);
  auto nextFault = After(8, 15);
  auto nextRecord = After(3, 10), nextImport = After(1, 2), nextSave = After(20, 40);
  auto nextPcscdCheck = Clock::now() + 5s;
  Clock::time_point faultEnd{};
  int billingN = 0;

  while (Clock::now() < end && !gInterrupted && !agentFailed_) {
    auto now = Clock::now();
    bool gdtHere = fs::exists(Dir("gdt")), watchHere = fs::exists(Dir("watch"));
    if (now >= nextCall) {
      int n = nextId_++;
      std::string first = fmt::format("S{:06}", n);
      std::string file = fmt::format("Ruf{:06}.gdt", n);
      std::string body = XdtLine("8000", "6302") + XdtLine("3000", std::to_string(n)) +
                         XdtLine("3101", "Soak") + XdtLine("3102", first) + XdtLine("3103", "01021980");
      if (gdtHere && Drop(Dir("staging"), Dir("gdt") / file, body)) {
        calls_.push_back(first);
        callFile_[first] = file;
        callDropped_[first] = Clock::now();
      } else {
        ++dropsRefused_;
      }
      nextCall = After(1, 4);
    }
    if (now >= nextUpload) {
      int n = nextId_++;
      std::string file = fmt::format("Scan{:06}.pdf", n);
      if (watchHere && Drop(Dir("staging"), Dir("watch") / file, fmt::format("%PDF-1.7 soak {}\n", n)))
        uploads_.push_back(file);
      else
        ++dropsRefused_;
      nextUpload = After(2, 6);
    }
    if (now >= nextBilling) {
      int n = ++billingN;
      bool dayList = n % 3 == 0;
      std::string file = dayList ? fmt::format("Tagesliste{:05}.csv", n) : fmt::format("Abr{:05}.con", n);
      if (Drop(Dir("staging"), Dir("abr/inbox") / file, dayList ? DayList(n) : Kvdt(n)))
        billing_.push_back(file);
      else
        ++dropsRefused_;
      nextBilling = After(10, 30);
    }
    if (now >= nextRecord) {
      returns_.Offer();
      nextRecord = After(15, 40);
    }
    if (now >= nextImport) {
      returns_.ImportOnce();
      nextImport = After(1, 3);
    }
    if (now >= nextPcscdCheck) {
      if (current_ != Fault::PcscdAway && taps_.KeepPcscd())
        notes_ += fmt::format("pcscd ended without the soak stopping it ({:.0f} s); started again\n",
                              std::chrono::duration<double>(opt_.seconds * 1s - (end - now)).count());
      nextPcscdCheck = now + 5s;
    }
    if (now >= nextSave) {
      SaveSyncSettings();
      nextSave = After(30, 60);
    }
    if (now >= nextBeat) {
      Heartbeat();
      nextBeat = After(4, 6);
    }
    if (now >= nextProbe) {
      Probe();
      nextProbe = After(0.5, 1.5);
    }
    if (current_ && now >= faultEnd) {
      EndFault();
      nextFault = After(5, 20);
    } else if (!current_ && now >= nextFault) {
      Fault f = faults[Uniform<size_t>(0, faults.size() - 1)];
      double lo = 10, hi = 30;
      if (f == Fault::Down) lo = 30, hi = 60;
      if (f == Fault::FolderAway) lo = 5, hi = 20;
      if (f == Fault::Reset) lo = 10, hi = 20;
      faultEnd = After(lo, hi);
      std::printf("chaos: %5.0f s  %s\n",
                  std::chrono::duration<double>(opt_.seconds * 1s - (end - now)).count(), Name(f));
      std::fflush(stdout);
      BeginFault(f);
      if (!current_) nextFault = After(5, 20);
    }
    if (agent_ && !agent_->process().Running()) {
      // The agent ended on its own: a crash; its output stays in its folder.
      agent_->process().Wait(1s);
      unexpectedExits_.push_back(fmt::format("start {}", starts_));
      StartAgent();
    }
    WatchBilling();
    std::this_thread::sleep_for(100ms);
  }
  EndFault();
  book_.mode = CloudMode::Ok;
  proxy_.SetMode(ResetMode::None);
  std::printf("chaos: faults stop, the agent drains\n");
  std::fflush(stdout);
  taps_.StopTapping();
  checkins_.Stop();
  if (!agentFailed_) drained_ = Drain();
  // The reader works again after every pcscd restart: one more tap is stamped
  // and shown (the NFC service retries at most 30 s apart).
  if (!agentFailed_ && pcscdNote_.empty()) {
    if (taps_.KeepPcscd()) notes_ += "pcscd ended without the soak stopping it (drain); started again\n";
    lastTap_ = taps_.TapAndWait(60s);
  }
  if (agent_ && agent_->up()) {
    endUsage_ = Measure(agent_->process().pid());
    // The kiosk's event stream stays open through the stop, as it would.
    agent_->process().Signal(SIGTERM);
    agentExit_ = agent_->process().Wait(30s);
    CheckStateFiles("after the last stop");
  }
  WatchBilling();
  return Report();
}

int Soak::Report() {
  auto acc = book_.Snapshot();
  bool ok = true;
  std::vector<std::tuple<std::string, std::string, std::string>> rows;
  auto row = [&](std::string what, std::string value, bool good, bool counts = true) {
    if (counts && !good) ok = false;
    rows.emplace_back(std::move(what), std::move(value), !counts ? "info" : good ? "ok" : "BROKEN");
  };

  // Delivery and duplicates of calls and uploads.
  struct Tally {
    long delivered = 0, missing = 0, waiting = 0, sameKey = 0, newKey = 0;
    std::vector<std::string> lost;
  };
  auto tally = [&](const std::vector<std::string>& ids, const char* prefix, const fs::path& folder,
                   auto fileOf) {
    Tally t;
    auto present = FilesIn(folder);
    for (const auto& id : ids) {
      auto it = acc.find(prefix + id);
      bool waiting = present.contains(fileOf(id));
      if (it == acc.end()) {
        ++t.missing;
        if (waiting)
          ++t.waiting;
        else
          t.lost.push_back(fileOf(id));
        continue;
      }
      ++t.delivered;
      std::set<std::string> keys;
      for (size_t i = 0; i < it->second.size(); ++i) {
        const auto& k = it->second[i].key;
        if (i > 0) {
          if (!k.empty() && keys.contains(k))
            ++t.sameKey;
          else
            ++t.newKey;
        }
        keys.insert(k);
      }
    }
    return t;
  };
  auto calls = tally(calls_, "call:", Dir("gdt"), [&](const std::string& id) { return callFile_[id]; });
  auto ups = tally(uploads_, "file:", Dir("watch"), [](const std::string& f) { return f; });
  auto bills = tally(billing_, "file:", Dir("abr/inbox"), [](const std::string& f) { return f; });
  long missingKeys = 0;
  for (const auto& [id, list] : acc)
    for (const auto& a : list)
      if (a.key.empty() && !id.ends_with("?")) ++missingKeys;

  row("seed", std::to_string(opt_.seed), true, false);
  row("fault time", fmt::format("{} s", opt_.seconds), true, false);
  std::string faults;
  for (const auto& [f, n] : faultCount_) faults += fmt::format("{}{} x{}", faults.empty() ? "" : ", ", Name(f), n);
  row("faults", faults.empty() ? "none" : faults, true, false);
  row("agent starts", std::to_string(starts_), !agentFailed_);
  std::string exits = std::to_string(unexpectedExits_.size());
  for (const auto& e : unexpectedExits_) exits += " " + e;
  row("agent ended on its own", exits, unexpectedExits_.empty());
  row("cloud requests (refused by fault)",
      fmt::format("{} ({}), proxy resets {}", book_.Requests(), book_.Refused(), proxy_.Resets()), true, false);
  row("drained", drained_ ? (broughtForward_ ? "yes (retry times brought forward)" : "yes") : "no: " + drainWhy_,
      drained_);
  row("patient calls delivered", fmt::format("{}/{}", calls.delivered, calls_.size()),
      calls.missing == 0);
  row("uploads delivered", fmt::format("{}/{}", ups.delivered, uploads_.size()), ups.missing == 0);
  row("billing exports delivered", fmt::format("{}/{}", bills.delivered, billing_.size()),
      bills.missing == 0);
  row("duplicates with same key (calls, uploads)", fmt::format("{}, {}", calls.sameKey, ups.sameKey), true,
      false);
  row("duplicates with a new key (calls, uploads)", fmt::format("{}, {}", calls.newKey, ups.newKey),
      calls.newKey == 0 && ups.newKey == 0);
  row("billing duplicates (same key, new key)", fmt::format("{}, {}", bills.sameKey, bills.newKey), true,
      false);
  row("deliveries without Idempotency-Key", std::to_string(missingKeys), missingKeys == 0);
  std::vector<std::string> lost;
  for (auto* t : {&calls, &ups, &bills}) lost.insert(lost.end(), t->lost.begin(), t->lost.end());
  std::string lostText = std::to_string(lost.size());
  for (size_t i = 0; i < lost.size() && i < 5; ++i) lostText += (i ? ", " : ": ") + lost[i];
  row("source files lost", lostText, lost.empty());
  row("source files still waiting", std::to_string(calls.waiting + ups.waiting + bills.waiting),
      calls.waiting + ups.waiting + bills.waiting == 0);
  row("files in gdt/fehler", std::to_string(FilesIn(Dir("gdt/fehler")).size()),
      FilesIn(Dir("gdt/fehler")).empty());
  int dead = DeadItems(box_.StoreFile());
  row("dead outbox items", std::to_string(dead), dead == 0);
  row("drops refused (disk full, folder away)", std::to_string(dropsRefused_), true, false);
  auto unscrubbed = book_.Unscrubbed();
  row("billing uploads unscrubbed", std::to_string(unscrubbed.size()), unscrubbed.empty());
  std::string early = std::to_string(earlyDeleted_.size());
  for (size_t i = 0; i < earlyDeleted_.size() && i < 5; ++i) early += (i ? ", " : ": ") + earlyDeleted_[i];
  row("raw exports deleted before acceptance", early, earlyDeleted_.empty());
  std::string broken = std::to_string(stateBroken_.size());
  for (const auto& b : stateBroken_) broken += " " + b;
  row("state files checked / not JSON", fmt::format("{} / {}", stateChecks_, broken), stateBroken_.empty());
  row("/health probes (missed > 1 s or not 200)",
      fmt::format("{} ({}), slowest {} ms", probes_, probeMisses_, slowestProbe_.count()), probeMisses_ == 0);
  row("kiosk heartbeats (failed)", fmt::format("{} ({})", heartbeats_, heartbeatMisses_), heartbeatMisses_ == 0);
  row("RSS kB first start, last start -> end",
      fmt::format("{}, {} -> {}", startUsage_.rssKb, lastStartUsage_.rssKb, endUsage_.rssKb), true, false);
  row("open fds first start, last start -> end",
      fmt::format("{}, {} -> {}", startUsage_.fds, lastStartUsage_.fds, endUsage_.fds), true, false);

  // The practice's other hands: card taps, check-ins, return records.
  if (pcscdNote_.empty()) {
    auto t = taps_.Tally();
    row("card taps (reader away, not read)", fmt::format("{} ({}, {})", t.taps, t.readerAway, t.notRead), true,
        false);
    row("stamps at the cloud (same card again)", fmt::format("{} ({})", t.stamps, t.duplicateStamps), true, false);
    row("tap results shown (cloud_fehler shown)", fmt::format("{} ({})", t.acknowledged, t.cloudFehler), true,
        false);
    row("taps shown as stamped, no stamp at the cloud", std::to_string(t.ackedWithoutStamp),
        t.ackedWithoutStamp == 0);
    row("stamps with no result shown", std::to_string(t.stampedWithoutEvent), true, false);
    if (t.pcscdRevived > 0)
      row("pcscd ended on its own, started again (see notes)", std::to_string(t.pcscdRevived), true, false);
    row("a tap after the faults: stamped and shown",
        lastTap_ ? (*lastTap_ ? "yes" : "no") : "not tried", lastTap_.value_or(false));
    std::string offsets;
    for (const auto& [m, n] : t.wallOffsets) offsets += fmt::format("{}{:+} min x{}", offsets.empty() ? "" : ", ", m, n);
    row("agent wall clock in tap events", offsets.empty() ? "no events" : offsets, true, false);
  } else {
    row("card taps", "skipped: " + pcscdNote_, true, false);
  }
  if (t2medNote_.empty()) {
    auto c = checkins_.Tally();
    row("check-ins (acknowledged, failed, cut by a kill)",
        fmt::format("{} ({}, {}, {})", c.started, c.acknowledged, c.failed, c.cut), true, false);
    row("check-ins acknowledged, not in the waiting room", std::to_string(c.ackedNotAtAps), c.ackedNotAtAps == 0);
    row("check-ins answered with another patient", std::to_string(c.wrongPatient), c.wrongPatient == 0);
    row("cards read, not ejected (answered, cut)",
        fmt::format("{}, {}", c.readsWithoutEjectAnswered, c.readsWithoutEject - c.readsWithoutEjectAnswered),
        c.readsWithoutEjectAnswered == 0);
  } else {
    row("check-ins", "skipped: T2med setup failed: " + t2medNote_, false);
  }
  {
    auto r = returns_.Tally();
    std::string open = std::to_string(r.open.size());
    for (size_t i = 0; i < r.open.size() && i < 5; ++i) open += (i ? ", " : ": ") + r.open[i];
    row("return records confirmed / offered", fmt::format("{}/{}", r.confirmed, r.offered), r.open.empty());
    row("return records confirmed, never written", std::to_string(r.confirmedNotImported),
        r.confirmedNotImported == 0);
    row("return records written again (kill before the marker)", std::to_string(r.writtenTwice), true, false);
    row("return records reported as fehler", std::to_string(r.fehler), r.fehler == 0);
    row("return GDT files with a wrong or missing receipt", std::to_string(r.badReceipt), r.badReceipt == 0);
  }
  if (!faketime_.empty()) {
    std::string steps;
    for (const auto& [o, n] : stepsTo_) steps += fmt::format("{}{:+} s x{}", steps.empty() ? "" : ", ", o, n);
    row("wall-clock steps (and back)", steps.empty() ? "none" : steps, true, false);
    // Patient calls dropped while the clock stood elsewhere reach the cloud
    // as fast as any other: the agent's loops run on the steady clock.
    long n = 0;
    Clock::duration slowest{};
    for (const auto& first : calls_) {
      auto dropped = callDropped_[first];
      bool inStep = false;
      for (const auto& [from, to] : clockSteps_) inStep = inStep || (dropped >= from && dropped < to);
      auto it = acc.find("call:" + first);
      if (!inStep || it == acc.end() || it->second.empty()) continue;
      ++n;
      slowest = std::max(slowest, it->second.front().at - dropped);
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count();
    row("patient calls during a clock step: slowest delivery", fmt::format("{} calls, {} ms", n, ms), ms <= 15000);
  } else {
    row("wall-clock step", "skipped: libfaketime not installed", true, false);
  }
  row("sync settings saved (refused)", fmt::format("{} ({})", settingsSaved_, settingsRefused_), true, false);
  row("agent exit at the end", agentExit_ ? std::to_string(*agentExit_) : "not stopped",
      agentExit_ && *agentExit_ == 0);
  if (!mount_.mounted()) row("disk-full fault", "skipped: " + mount_.note(), true, false);

  size_t w0 = 0, w1 = 0;
  for (const auto& [a, b, c] : rows) w0 = std::max(w0, a.size()), w1 = std::max(w1, b.size());
  w1 = std::min<size_t>(w1, 70);
  std::printf("\n%-*s | %-*s | %s\n", static_cast<int>(w0), "promise / figure", static_cast<int>(w1), "value",
              "verdict");
  std::printf("%s\n", std::string(w0 + w1 + 14, '-').c_str());
  for (const auto& [a, b, c] : rows)
    std::printf("%-*s | %-*s | %s\n", static_cast<int>(w0), a.c_str(), static_cast<int>(w1), b.c_str(),
                c.c_str());
  if (!notes_.empty()) std::printf("\nnotes:\n%s", notes_.c_str());
  std::printf("\nchaos: %s (seed %u)\n", ok ? "every promise held" : "a promise broke", opt_.seed);
  std::fflush(stdout);
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace orvo::chaos

int main(int argc, char** argv) {
  auto opt = orvo::chaos::ParseArgs(argc, argv);
  if (!opt) {
    std::fprintf(stderr, "usage: chaos_soak [--seconds N] [--seed N] [--agent PATH] [--out DIR]\n");
    return 2;
  }
  struct sigaction sa{};
  sa.sa_handler = orvo::chaos::OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  try {
    orvo::chaos::Soak soak(*opt);
    return soak.Run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "chaos: %s\n", e.what());
    return 1;
  }
}
