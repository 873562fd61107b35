#pragma once
// The practice's other hands in the soak (tests/chaos/chaos_soak.cpp): staff
// cards held to pcscd's virtual reader, patients checking in at the kiosk
// against the fake practice server (APS), and return records that the cloud
// offers and T2med imports from the outbound folder. Each keeps the counts its
// promises are checked against; the soak prints them in its table.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_aps.h"
#include "fake_cloud.h"
#include "pcscd.h"

namespace orvo::chaos {

// The cloud's fault of the moment for a request: an answer to give instead
// (500, 503), or a delay before the real one (a stall).
struct CloudFault {
  std::optional<testing::CloudReply> instead;
  std::chrono::milliseconds delay{0};
};
using FaultOf = std::function<CloudFault()>;

// The port of the agent while it serves, 0 while it is down or restarting.
using AgentPort = std::atomic<int>;

// Staff cards on the virtual reader; the cloud's time-recording endpoint; the
// kiosk's event stream (/nfc/events), which is how the local API tells of a
// tap. Every tap uses a card of its own, so each stamp and event names it.
class TapDriver {
 public:
  TapDriver(const AgentPort& port, FaultOf fault) : port_(port), fault_(std::move(fault)) {}
  ~TapDriver() { Stop(); }

  // Starts a pcscd of the soak's own; empty when it serves, else why not.
  std::string StartPcscd();
  void StopPcscd();
  bool ownsPcscd() const { return ownsPcscd_; }
  // Starts the soak's pcscd again when it ended without being stopped (on a
  // shared machine another program's test may end it); true when it did.
  bool KeepPcscd();
  void Install(testing::FakeCloud& cloud);
  // Taps every few seconds and listens to the event stream, on two threads.
  void Run();
  // Ends the taps; the event stream stays open (for TapAndWait).
  void StopTapping();
  void Stop();
  // One tap now, waited for: true when the cloud got its stamp and the stream
  // showed its result within the limit.
  bool TapAndWait(std::chrono::seconds limit);

  struct Counts {
    long taps = 0, readerAway = 0, notRead = 0;
    long stamps = 0, events = 0, acknowledged = 0, cloudFehler = 0;
    long ackedWithoutStamp = 0, stampedWithoutEvent = 0, duplicateStamps = 0, pcscdRevived = 0;
    std::map<long, long> wallOffsets;  // agent wall clock minus real, in minutes -> events
  };
  Counts Tally() const;

 private:
  std::string Tap();
  void Listen(std::stop_token st);
  void OnEvent(const std::string& data);

  const AgentPort& port_;
  FaultOf fault_;
  nfc::testing::Pcscd pcscd_;
  std::mutex pcscdMu_;  // held while a card is on the reader and while pcscd stops or starts
  std::atomic<bool> pcscdUp_{false};
  bool ownsPcscd_ = false;
  std::jthread tapper_, listener_;

  mutable std::mutex mu_;
  long nextCard_ = 1;
  long taps_ = 0, readerAway_ = 0, notRead_ = 0, pcscdRevived_ = 0;
  std::map<std::string, long> stamps_;       // uid -> stamps the cloud accepted
  std::map<std::string, std::string> seen_;  // uid -> last result shown by the stream
  long events_ = 0, cloudFehler_ = 0;
  std::map<long, long> wallOffsets_;
};

// Patients checking in at the kiosk through the local API (/t2med/...)
// against the fake APS, one after another on a thread of their own.
class CheckinDriver {
 public:
  explicit CheckinDriver(const AgentPort& port);
  ~CheckinDriver() { Stop(); }

  // The station setup through the local routes, as the setup screens do it;
  // empty on success, else what failed.
  std::string SetUp();
  void Run();
  void Stop();

  struct Counts {
    long started = 0, acknowledged = 0, failed = 0, cut = 0;  // cut: no HTTP answer (agent killed)
    long apsEntries = 0, ackedNotAtAps = 0, wrongPatient = 0;
    long readsWithoutEject = 0, readsWithoutEjectAnswered = 0;
  };
  Counts Tally() const;

 private:
  testing::ApsReply Answer(const testing::ApsCall& call);
  void CheckIn();

  const AgentPort& port_;
  testing::FakeAps aps_;
  std::jthread thread_;

  mutable std::mutex mu_;
  long nextHandle_ = 1;
  std::map<std::string, long> reads_, ejects_, entries_;
  std::set<std::string> acked_, answeredCheckin_;
  long started_ = 0, failed_ = 0, cut_ = 0, wrongPatient_ = 0;
};

// Return records: the cloud offers them, the agent writes each into the
// outbound folder and confirms it; "T2med" (ImportOnce) takes the GDT file.
class ReturnRecords {
 public:
  ReturnRecords(std::filesystem::path outbound, FaultOf fault)
      : out_(std::move(outbound)), fault_(std::move(fault)) {}
  void Install(testing::FakeCloud& cloud);
  void Offer();
  // T2med's import: reads and removes T2MDOR.gdt when it is there.
  void ImportOnce();
  // Every offered record confirmed and the folder's GDT file taken.
  bool Settled() const;

  struct Counts {
    long offered = 0, confirmed = 0, fehler = 0, imported = 0, writtenTwice = 0;
    long confirmedNotImported = 0, badReceipt = 0;
    std::vector<std::string> open;
  };
  Counts Tally() const;

 private:
  std::filesystem::path out_;
  FaultOf fault_;
  mutable std::mutex mu_;
  long next_ = 1;
  std::vector<std::string> offered_;
  std::set<std::string> confirmed_;
  std::map<std::string, long> imports_;
  long fehler_ = 0, badReceipt_ = 0;
};

}  // namespace orvo::chaos
