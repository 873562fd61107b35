// The tap loop with a fake reader: debounce, stamping, feedback patterns,
// events, and the rebuild with its back-off when PC/SC or the reader fails.

#include <future>

#include "fake_transport.h"
#include "loop_fixture.h"

namespace orvo::nfc::testing {
namespace {

using namespace std::chrono_literals;
using orvo::testing::CloudReply;
using Bytes = std::vector<uint8_t>;

// Tests compare whole command lists byte for byte, so a missing, extra or reordered command fails
// them. kLed0 to kLed2 differ only in the last byte.
const Bytes kOff = {0xE0, 0x00, 0x00, 0x21, 0x01, 0x00};
const Bytes kLed0 = {0xE0, 0x00, 0x00, 0x29, 0x01, 0x00};
const Bytes kLed1 = {0xE0, 0x00, 0x00, 0x29, 0x01, 0x01};
const Bytes kLed2 = {0xE0, 0x00, 0x00, 0x29, 0x01, 0x02};
const Bytes kBeep = {0xE0, 0x00, 0x00, 0x28, 0x01, 0x05};

// Built anew for each use, so a test can chain a delay onto its own copy, as Kommen().Delay(5s)
// does further down.
CloudReply Kommen() {
  return CloudReply::Json(200, {{"ergebnis", "kommen"},
                                {"anzeigename", "Anna Schmidt"},
                                {"zeit", "2025-03-01T09:15:30+01:00"},
                                {"tages_ist_minuten", 0}});
}

// Put and Remove change only the fake reader. The loop notices at its next poll, so each change is
// followed by a Pass before anything is checked.
TEST_F(NfcLoopTest, StampsACardOnceWhileItStaysAndAgainAfterItWasAway) {
  Enroll();
  cloud.On(kStempelRoute, Kommen());
  FakeReader reader;
  auto listener = hub.Subscribe();
  StartLoop(FakeFactory(reader));
  Pass(400ms);
  // kOff is the one command sent before any card lies there. Taking it here empties the record, so
  // the comparison after the tap sees the feedback alone.
  EXPECT_EQ(reader.TakeCommands(), std::vector<Bytes>{kOff});
  EXPECT_TRUE(status.snapshot().readerPresent);
  EXPECT_EQ(status.snapshot().readerName, "Fake Reader PICC");
  EXPECT_FALSE(status.snapshot().lastTap);

  reader.Put("04A1B2C3");
  // A full minute with the card in place: the gate sees the same UID at every poll, and still only
  // one request may go out.
  Pass(60s, 200ms);
  auto stamps = cloud.Requests(kStempelRoute);
  ASSERT_EQ(stamps.size(), 1u);
  EXPECT_EQ(stamps[0].body, R"({"uid":"04A1B2C3"})");
  EXPECT_EQ(stamps[0].headers.Get("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(stamps[0].headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(reader.TakeCommands(), (std::vector<Bytes>{kLed2, kBeep, kLed0}));
  auto e = listener.queue->Take();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->antwort.Ergebnis, "kommen");
  EXPECT_EQ(e->antwort.Anzeigename, "Anna Schmidt");
  EXPECT_TRUE(status.snapshot().lastTap);

  // With polls every 200 ms, 400 ms away gives about two empty polls, too few for the 600 ms of
  // absence that the gate asks for. The returning card is still the same presence.
  reader.Remove();
  Pass(400ms);
  reader.Put("04A1B2C3");
  Pass(2s);
  EXPECT_EQ(cloud.Requests(kStempelRoute).size(), 1u) << "a short absence is forgotten";

  // One second away passes the 600 ms, so the same UID counts as a new tap.
  reader.Remove();
  Pass(1s);
  reader.Put("04A1B2C3");
  // The kommen pattern lasts 2 s. Three seconds let it finish, so its escape session is closed
  // again when OpenSessions is checked.
  Pass(3s);
  EXPECT_EQ(cloud.Requests(kStempelRoute).size(), 2u);
  EXPECT_EQ(reader.OpenSessions(), 0);

  // A tap stays traceable in the log through the hash prefix of the UID.
  std::string log = Log();
  EXPECT_NE(log.find("NFC-Tipp verarbeitet"), std::string::npos) << log;
  EXPECT_NE(log.find(uidPrefix("04A1B2C3")), std::string::npos) << log;
  EXPECT_EQ(log.find("04A1B2C3"), std::string::npos) << "the UID itself is never logged";
}

// Calls stempeln directly, without loop or reader. A usable answer passes its own ergebnis and
// hinweis through; everything else becomes cloud_fehler with a fixed hint. The reply with 70000
// characters is well-formed JSON and is still refused, so its length alone is enough for that.
TEST_F(NfcLoopTest, CloudAnswersBecomeResultsAndHints) {
  struct Case {
    CloudReply reply;
    bool enrolled;
    std::string ergebnis, hinweis;
  } cases[] = {
      {CloudReply::Json(401, {{"error", "unauthorized"}}), true, "cloud_fehler",
       "Stempeln nicht moeglich (Fehler 401)"},
      {CloudReply::Json(200, json::object()), true, "cloud_fehler",
       "Unerwartete Antwort vom Server"},
      {CloudReply::Text(200, "kein json"), true, "cloud_fehler", "Unerwartete Antwort vom Server"},
      {CloudReply::Json(200, {{"ergebnis", "urlaub"}, {"hinweis", "Schoenen Urlaub"}}), true,
       "urlaub", "Schoenen Urlaub"},
      {CloudReply::Text(200,
                        R"({"ergebnis":"gehen","hinweis":")" + std::string(70000, 'x') + "\"}"),
       true, "cloud_fehler", "Unerwartete Antwort vom Server"},
      {Kommen(), false, "cloud_fehler",
       "Terminal ist nicht angemeldet \u2014 bitte an der Rezeption melden"},
  };
  for (auto& c : cases) {
    // The token outlives a row, so each row sets or clears it for itself instead of relying on the
    // one before.
    if (c.enrolled)
      Enroll();
    else
      cert::ClearToken();
    // The row without a token queues a good answer too. Its cloud_fehler can therefore not stem
    // from the reply; the missing token decides.
    cloud.Queue(kStempelRoute, c.reply);
    StempelAntwort a = service.stempeln("04A1B2C3");
    EXPECT_EQ(a.Ergebnis, c.ergebnis) << c.reply.status << " " << c.reply.body.substr(0, 40);
    EXPECT_EQ(a.Hinweis, c.hinweis);
    // A failure carries nothing over from the cloud's reply: name, time and minutes stay unset.
    if (a.Ergebnis == "cloud_fehler") {
      EXPECT_TRUE(a.Anzeigename.empty() && !a.Zeit && !a.TagesIstMinuten && !a.PausenAutoMinuten);
    }
  }
  EXPECT_NE(Log().find("NFC-Stempel abgelehnt"), std::string::npos);
}

TEST_F(NfcLoopTest, CloudThatDoesNotAnswerInTimeGivesCloudFehler) {
  Enroll();
  cloud.On(kStempelRoute, Kommen().Delay(5s));
  // The production client gives up after 5 s; this one sooner.
  http::HttpClient quick({.timeout = 300ms});
  // A second service on the fixture's clock, status and hub; only the client differs. Nobody
  // advances the fake clock here, so the 300 ms run in real time.
  Service impatient(ServiceDeps{.clock = &clock, .status = &status, .hub = &hub, .client = &quick});
  StempelAntwort a = impatient.stempeln("04A1B2C3");
  EXPECT_EQ(a.Ergebnis, "cloud_fehler");
  EXPECT_EQ(a.Hinweis, "Cloud nicht erreichbar \u2014 bitte im Browser stempeln");
  EXPECT_NE(Log().find("NFC-Stempel fehlgeschlagen"), std::string::npos);
}

TEST_F(NfcLoopTest, FeedbackPatternsByResult) {
  struct Case {
    std::string ergebnis;
    std::vector<Bytes> commands;
    // Fake time from the call of Feedback to its return.
    Clock::duration lasts;
  } cases[] = {
      {"kommen", {kLed2, kBeep, kLed0}, 2s},
      {"zugewiesen", {kLed2, kBeep, kLed0}, 2s},
      {"ignoriert", {kBeep, kLed2, kLed0, kLed2, kLed0, kLed2, kLed0, kLed2, kLed0}, 1440ms},
      {"cloud_fehler", {kLed1, kBeep, kBeep, kLed0}, 2200ms},
      {"urlaub", {kLed1, kBeep, kBeep, kLed0}, 2200ms},
  };
  // Each row gets its own reader, so commands and open sessions are not carried over from the row
  // before.
  for (auto& c : cases) {
    FakeReader reader;
    reader.refuseCommands = true;  // a refused command does not end the pattern
    FakeTransport transport(reader);
    auto start = clock.Now();
    // Feedback sleeps on the fake clock and would block this thread for good, so it runs on
    // another one. The future is declared after reader and transport and is destroyed before them;
    // its destructor waits for the thread that uses both.
    auto done =
        std::async(std::launch::async, [&] { service.Feedback(transport, "r", c.ergebnis); });
    while (done.wait_for(0ms) != std::future_status::ready) {
      // Time moves only while the pattern is asleep. The 20 ms step has to divide the pattern's
      // pauses, or the measured time would overshoot: 1440 ms are 72 steps. The 20 ms limit on the
      // wait lets the outer loop notice a pattern that has ended and will not sleep again.
      if (clock.WaitForSleepers(1, 20ms)) clock.Advance(20ms);
    }
    EXPECT_EQ(reader.TakeCommands(), c.commands) << c.ergebnis;
    EXPECT_EQ(clock.Now() - start, c.lasts) << c.ergebnis;
    // The session has to be closed even though every command in it was refused.
    EXPECT_EQ(reader.OpenSessions(), 0) << c.ergebnis;
  }
  EXPECT_NE(Log().find("Reader-Kommando abgelehnt"), std::string::npos);
}

TEST_F(NfcLoopTest, ReaderWithoutEscapeStillStampsAndPublishes) {
  Enroll();
  cloud.On(kStempelRoute, CloudReply::Json(401, json::object()));
  FakeReader reader;
  // Every attempt to open an escape session fails with this text, both for the command at start-up
  // and for the feedback. That is why two different messages are expected in the log.
  reader.escapeError = "SCardConnect(direct): 0x80100001";
  auto listener = hub.Subscribe();
  StartLoop(FakeFactory(reader));
  reader.Put("04A1B2C3");
  Pass(1s);
  EXPECT_EQ(cloud.Requests(kStempelRoute).size(), 1u);
  auto e = listener.queue->Take();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->antwort.Ergebnis, "cloud_fehler");
  EXPECT_EQ(e->antwort.Hinweis, "Stempeln nicht moeglich (Fehler 401)");
  EXPECT_FALSE(listener.queue->Take()) << "one event per tap";
  std::string log = Log();
  EXPECT_NE(log.find("Reader-Automatik nicht abschaltbar"), std::string::npos);
  EXPECT_NE(log.find("Reader-Feedback nicht moeglich"), std::string::npos);
}

TEST_F(NfcLoopTest, ListenerThatNeverReadsDoesNotHoldUpStamping) {
  Enroll();
  cloud.On(kStempelRoute, CloudReply::Json(200, {{"ergebnis", "ignoriert"}}));
  FakeReader reader;
  auto stalled = hub.Subscribe();
  StartLoop(FakeFactory(reader));
  // Six different UIDs: another card counts at once, so none has to be removed first. Two seconds
  // per card outlast the 1440 ms of the ignoriert pattern and leave time for the next poll.
  for (int i = 0; i < 6; ++i) {
    reader.Put("CARD" + std::to_string(i));
    Pass(2s, 100ms);
  }
  EXPECT_EQ(cloud.Requests(kStempelRoute).size(), 6u);
  int buffered = 0;
  while (stalled.queue->Take()) ++buffered;
  // The queue holds four events. The fifth and sixth were dropped for this listener, while all six
  // stamps reached the cloud.
  EXPECT_EQ(buffered, 4);
}

// The waits run 1, 2, 4, 8, 16 and then 30 s, since 32 would exceed the upper limit. A successful
// rebuild in between does not start them over.
TEST_F(NfcLoopTest, RebuildsWithDoublingWaitsAndPicksTheReaderUpAgain) {
  FakeReader reader;
  reader.failFactory = 2;
  StartLoop(FakeFactory(reader));
  // The fake time between transport attempts.
  auto nextAttempt = [&] {
    // The loop thread counts its attempts under the same mutex, so both reads of the counter need
    // the lock.
    int before;
    {
      std::lock_guard lk(reader.mu);
      before = reader.transportsMade;
    }
    auto start = clock.Now();
    for (;;) {
      // The counter is read only once the loop sleeps again; before that, an attempt set off by
      // the last step might still be under way. ASSERT cannot be used in a lambda that returns a
      // value, so the next line leaves by hand and keeps a dead loop from spinning here forever.
      EXPECT_TRUE(clock.WaitForSleepers(1));
      if (::testing::Test::HasFailure()) return Clock::duration{};
      {
        std::lock_guard lk(reader.mu);
        if (reader.transportsMade > before) break;
      }
      clock.Advance(100ms);
    }
    return clock.Now() - start;
  };
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(status.snapshot().lastError, "SCardEstablishContext: SCARD_E_NO_SERVICE (0x8010001D)");
  EXPECT_FALSE(status.snapshot().readerPresent);
  EXPECT_NE(Log().find("PC/SC nicht verfuegbar"), std::string::npos);
  // The loop is already asleep after its first failure, so the whole wait is measured.
  EXPECT_EQ(nextAttempt(), 1s);
  EXPECT_EQ(nextAttempt(), 2s);  // this one succeeds
  Pass(400ms);
  EXPECT_TRUE(status.snapshot().readerPresent);

  // The reader is unplugged.
  {
    std::lock_guard lk(reader.mu);
    // Reads fail from now on, and the empty list makes the later attempts fail too: a transport is
    // made, but it finds no reader.
    reader.readError = "SCardConnect: SCARD_E_UNKNOWN_READER (0x80100009)";
    reader.readers.clear();
  }
  Pass(200ms);
  auto lost = status.snapshot();
  // The name of the lost reader stays on show until the next attempt finds none and clears it.
  EXPECT_EQ(lost.readerName, "Fake Reader PICC");
  EXPECT_FALSE(lost.readerPresent);
  EXPECT_EQ(lost.lastError, "SCardConnect: SCARD_E_UNKNOWN_READER (0x80100009)");
  EXPECT_NE(Log().find("NFC-Reader verloren, Neuaufbau"), std::string::npos);
  // Part of this wait may already have passed during the Pass above, hence the allowance of one
  // 100 ms step.
  EXPECT_GE(nextAttempt(), 3900ms);  // the wait is never reset: 4 s
  EXPECT_EQ(status.snapshot().lastError, "kein PC/SC-Reader angeschlossen");
  EXPECT_EQ(status.snapshot().readerName, "");
  EXPECT_EQ(nextAttempt(), 8s);
  EXPECT_EQ(nextAttempt(), 16s);
  EXPECT_EQ(nextAttempt(), 30s);
  EXPECT_EQ(nextAttempt(), 30s);

  // Plugged in again: found on the next attempt.
  {
    std::lock_guard lk(reader.mu);
    reader.readError.clear();
    reader.readers = {"Fake Reader PICC"};
  }
  // Plugging in does not shorten a wait that has begun.
  EXPECT_EQ(nextAttempt(), 30s);
  Pass(200ms);
  EXPECT_TRUE(status.snapshot().readerPresent);
  EXPECT_EQ(status.snapshot().lastError, "");
}

TEST_F(NfcLoopTest, FilterThatMatchesNothingIsShownAndRetried) {
  box.env.Set("NFC_READER_NAME", "  Omnikey ");
  FakeReader reader;
  StartLoop(FakeFactory(reader));
  // Covers the attempt at the start and the one after 1 s. The next would follow 2 s later, so
  // exactly two transports are made. The blanks around the filter are gone in the message.
  Pass(1100ms, 100ms);
  EXPECT_EQ(status.snapshot().lastError, "kein Reader passt auf NFC_READER_NAME=\"Omnikey\"");
  EXPECT_FALSE(status.snapshot().readerPresent);
  std::lock_guard lk(reader.mu);
  EXPECT_EQ(reader.transportsMade, 2);
}

}  // namespace
}  // namespace orvo::nfc::testing
