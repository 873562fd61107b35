// The PC/SC transport and the tap loop against the real smart-card service:
// pcscd with the virtual reader and a virtual card on its TCP port.

#include <future>

#include "http_call.h"
#include "loop_fixture.h"
#include "nfc/routes.h"
#include "pcscd.h"
#include "raw_client.h"
#include "server_harness.h"
#include "time_lapse_clock.h"
#include "virtual_card.h"
#include "wait.h"

namespace orvo::nfc::testing {
namespace {

using namespace std::chrono_literals;
using orvo::testing::CloudReply;
using orvo::testing::Eventually;
using orvo::testing::RawConnection;
using orvo::testing::VirtualCard;

// ReadUID returns these bytes as upper-case hex, "04A1B2C3".
const std::vector<uint8_t> kUID = {0x04, 0xA1, 0xB2, 0xC3};

class NfcPcscTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so a machine without the service
  // fails with the reason instead of a string of follow-up errors.
  void SetUp() override {
    std::string why = pcscd.Ensure();
    ASSERT_TRUE(why.empty()) << why;
  }

  // Returns null after noting the failure, because ASSERT cannot be used in a function that
  // returns a value. Callers have to check the result before they use it.
  std::unique_ptr<Transport> Open() {
    auto t = NewTransport();
    EXPECT_TRUE(t) << t.error().message;
    return t ? std::move(*t) : nullptr;
  }

  // Each test has its own. Its destructor ends a service that this test started and leaves one
  // that was already running alone.
  Pcscd pcscd;
};

TEST_F(NfcPcscTest, ListsTheReadersAndReadsTheCardUID) {
  auto t = Open();
  ASSERT_TRUE(t);
  auto names = t->Readers();
  ASSERT_TRUE(names) << names.error().message;
  // The list may hold further readers, so only the presence of these two is checked, not its
  // length or order.
  EXPECT_NE(std::find(names->begin(), names->end(), kFirstVirtualReader), names->end());
  EXPECT_NE(std::find(names->begin(), names->end(), kSecondVirtualReader), names->end());

  // Two layers: the outer value says whether the read worked, the inner one whether a card was
  // there. An empty reader is a successful read without a UID.
  auto empty = t->ReadUID(kFirstVirtualReader);
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_FALSE(*empty) << "no card, no UID, no error";

  VirtualCard card(kUID);
  ASSERT_TRUE(card.Insert());
  // The card connects over TCP and the service notices it a little later. Reads that fail or find
  // nothing in the meantime just lead to another try.
  EXPECT_TRUE(Eventually([&] {
    auto uid = t->ReadUID(kFirstVirtualReader);
    return uid && *uid == std::optional<std::string>("04A1B2C3");
  }));
  card.Remove();
  EXPECT_TRUE(Eventually([&] {
    auto uid = t->ReadUID(kFirstVirtualReader);
    return uid && !*uid;
  }));

  // A reader that does not exist must give an error, unlike an empty one. Either of the two codes
  // is accepted.
  auto gone = t->ReadUID("Unplugged Reader 00 00");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message.starts_with("SCardConnect: SCARD_E_UNKNOWN_READER") ||
              gone.error().message.starts_with("SCardConnect: SCARD_E_READER_UNAVAILABLE"))
      << gone.error().message;
  // The explicit length keeps the zero byte inside the name: 7 + 1 + 3 = 11 characters. Without it
  // the string would end after "Virtual". Such a name has to be refused.
  auto nul = t->ReadUID(std::string("Virtual\0PCD", 11));
  EXPECT_FALSE(nul);
}

// Two rules of the transport: a read waits until an open escape session is closed, and a closed
// session takes no more commands, while closing it again does no harm.
TEST_F(NfcPcscTest, EscapeSessionHoldsTheTransportUntilItsCloseAndClosesOnce) {
  auto t = Open();
  ASSERT_TRUE(t);
  auto first = t->OpenEscape(kFirstVirtualReader);
  if (!first) {
    // The virtual reader may refuse a direct connection outright.
    EXPECT_TRUE(first.error().message.starts_with("SCardConnect(direct): "))
        << first.error().message;
    return;
  }
  const uint8_t beep[] = {0xE0, 0x00, 0x00, 0x28, 0x01, 0x05};
  auto refused = (*first)->Send(beep);
  ASSERT_FALSE(refused) << "the virtual reader takes no escape commands";
  EXPECT_TRUE(refused.error().message.starts_with("SCardControl: ")) << refused.error().message;
  (*first)->Close();
  // The session itself answers here; the text has no SCardControl in front, unlike the refusal
  // before the close.
  EXPECT_EQ((*first)->Send(beep).error().message, "Escape-Sitzung ist bereits geschlossen");
  (*first)->Close();

  // Opening again shows that the first session gave the transport back.
  auto second = t->OpenEscape(kFirstVirtualReader);
  ASSERT_TRUE(second) << second.error().message;
  // The read needs a thread of its own at once. With a deferred start it would run only at get(),
  // and wait_for would report deferred instead of timeout.
  auto read = std::async(std::launch::async, [&] { return t->ReadUID(kFirstVirtualReader); });
  EXPECT_EQ(read.wait_for(200ms), std::future_status::timeout) << "a read ran during the session";
  (*second)->Close();
  ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
  // No card is inserted, so the read succeeds without a UID.
  EXPECT_TRUE(read.get());
}

// The tap loop on the virtual reader, on a clock ten times faster than real
// time, stamping at the fake cloud and streaming to two kiosk listeners.
class NfcPcscLoopTest : public NfcLoopTest {
 protected:
  // The service lists at least two readers, so the filter ties the loop to the one on which the
  // tests insert their card.
  void SetUp() override {
    std::string why = pcscd.Ensure();
    ASSERT_TRUE(why.empty()) << why;
    Enroll();
    box.env.Set("NFC_READER_NAME", kFirstVirtualReader);
  }

  // Reads the response head first, so what a caller reads next begins with the events. The head
  // does not prove that the stream has subscribed; tests wait for the hub's count before they
  // insert a card.
  std::unique_ptr<RawConnection> OpenStream() {
    auto c = std::make_unique<RawConnection>(server.port());
    c->Send("GET /nfc/events HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_NE(c->ReadUntil("\r\n\r\n", 5s).find("200"), std::string::npos);
    return c;
  }

  // Runs the loop of fast, not that of the fixture's service, until the thread is asked to stop. A
  // test may pass its own factory to watch the attempts.
  void StartRealLoop(TransportFactory factory = NewTransport) {
    loop_ = std::jthread(
        [this, factory = std::move(factory)](std::stop_token st) { fast.run(st, factory); });
  }
  // The loop uses the clock, status and hub, so it has to end while the fixture is still whole.
  void TearDown() override {
    loop_.request_stop();
    if (loop_.joinable()) loop_.join();
  }

  Pcscd pcscd;
  // Declared before fast and server because both keep its address: members are built in this order
  // and destroyed in reverse.
  TimeLapseClock lapse;
  // Shares status and hub with the fixture and with the routes below. What this loop publishes
  // thus reaches the open streams, and the tests read its state through status.
  Service fast{ServiceDeps{.clock = &lapse, .status = &status, .hub = &hub}};
  orvo::testing::ServerHarness server{"", [this](httpapi::Server& s) {
                                        Register(s.Mux(),
                                                 {.clock = &lapse, .status = &status, .hub = &hub});
                                      }};
  std::jthread loop_;
};

TEST_F(NfcPcscLoopTest, CardOnTheVirtualReaderIsStampedOnceAndShownToEveryListener) {
  cloud.On(kStempelRoute,
           CloudReply::Json(200, {{"ergebnis", "kommen"}, {"anzeigename", "Anna Schmidt"}}));
  auto a = OpenStream();
  auto b = OpenStream();
  // An event goes only to those subscribed when it is published. A card inserted earlier could be
  // missed by one of the streams.
  ASSERT_TRUE(Eventually([&] { return hub.subscribers() == 2; }));
  StartRealLoop();
  ASSERT_TRUE(Eventually([&] { return status.snapshot().readerPresent; }, 10s))
      << status.snapshot().lastError;
  EXPECT_EQ(status.snapshot().readerName, kFirstVirtualReader);

  VirtualCard card(kUID);
  ASSERT_TRUE(card.Insert());
  ASSERT_TRUE(cloud.WaitForRequests(kStempelRoute, 1, 10s));
  EXPECT_EQ(cloud.Requests(kStempelRoute)[0].body, R"({"uid":"04A1B2C3"})");
  for (auto* c : {a.get(), b.get()}) {
    // Compares the text up to the opening quote of the receive time, which differs from run to
    // run.
    std::string got = c->ReadUntil("\n\n", 5s);
    EXPECT_NE(
        got.find(R"(data: {"ergebnis":"kommen","anzeigename":"Anna Schmidt","empfangenAm":")"),
        std::string::npos)
        << got;
  }
  // Many polls later (two real seconds are twenty on the loop's clock) the
  // card that stayed has not been stamped again.
  int readsBefore = card.uidReads();
  // Counting reads shows that the loop kept polling the card. After a mere pause, the single stamp
  // would also be found if the loop had stalled.
  ASSERT_TRUE(Eventually([&] { return card.uidReads() > readsBefore + 20; }, 10s));
  EXPECT_EQ(cloud.Requests(kStempelRoute).size(), 1u);

  card.Remove();
  // A transport of its own tells when the service has noticed the removal. Only from then on does
  // the pause below count as absence for the loop.
  auto probe = NewTransport();
  ASSERT_TRUE(probe);
  ASSERT_TRUE(Eventually([&] {
    auto uid = (*probe)->ReadUID(kFirstVirtualReader);
    return uid && !*uid;
  }));
  // The loop needs 600 ms of absence on its clock; 300 ms real are 3 s there.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(card.Insert());
  ASSERT_TRUE(cloud.WaitForRequests(kStempelRoute, 2, 10s));
  EXPECT_EQ(cloud.Requests(kStempelRoute).size(), 2u);
  // The virtual reader refuses the LED and buzzer commands; stamping went on.
  EXPECT_NE(Log().find("Reader-Kommando abgelehnt"), std::string::npos);
}

TEST_F(NfcPcscLoopTest, ServiceThatGoesAwayIsPickedUpAgainWithDoublingWaits) {
  // Stop does nothing to a service it did not start, so the loss that this test waits for would
  // never come.
  if (!pcscd.owned())
    GTEST_FAIL()
        << "a pcscd not started by this test is running; this test stops and restarts the service "
           "and needs its own (stop the system's pcscd first)";
  std::mutex mu;
  std::vector<Clock::time_point> attempts;
  // Notes the time of each attempt on the loop's clock and then opens a real transport. This runs
  // on the loop's thread while the test reads the list, hence the mutex; it is released before the
  // transport is opened.
  StartRealLoop([&]() {
    {
      std::lock_guard lk(mu);
      attempts.push_back(lapse.Now());
    }
    return NewTransport();
  });
  ASSERT_TRUE(Eventually([&] { return status.snapshot().readerPresent; }, 10s))
      << status.snapshot().lastError;

  pcscd.Stop();
  ASSERT_TRUE(Eventually([&] { return !status.snapshot().readerPresent; }, 10s));
  EXPECT_TRUE(Eventually(
      [&] { return status.snapshot().lastError.starts_with("SCardEstablishContext: "); }, 10s))
      << status.snapshot().lastError;
  // Four attempts after the loss: the waits between them are 1, 2 and 4 s on the loop's clock.
  ASSERT_TRUE(Eventually(
      [&] {
        std::lock_guard lk(mu);
        return attempts.size() >= 4;
      },
      10s));
  std::string why = pcscd.Start();
  ASSERT_TRUE(why.empty()) << why;
  // Twenty real seconds are 200 s on the loop's clock, more than its longest wait of 30 s.
  ASSERT_TRUE(Eventually([&] { return status.snapshot().readerPresent; }, 20s))
      << status.snapshot().lastError;
  EXPECT_EQ(status.snapshot().lastError, "");

  std::lock_guard lk(mu);
  // attempts[0] opened the first transport, attempts[1] followed the loss.
  for (size_t i = 2; i < attempts.size() && i < 5; ++i) {
    auto gap = attempts[i] - attempts[i - 1];
    // For i = 2 this is 1 << 1 = 2 s, then 4 s and 8 s. The gap before attempts[1] is left out, as
    // it also holds the time during which the reader worked.
    auto want = std::chrono::seconds(1 << (i - 1));
    EXPECT_GE(gap, want) << "wait before attempt " << i;
    // The 5 s of tolerance are on the loop's clock, only half a second of real time for scheduling
    // and the attempt itself.
    EXPECT_LT(gap, want + 5s) << "wait before attempt " << i;
  }
  std::string log = Log();
  EXPECT_NE(log.find("NFC-Reader verloren, Neuaufbau"), std::string::npos);
  EXPECT_NE(log.find("PC/SC nicht verfuegbar"), std::string::npos);
}

}  // namespace
}  // namespace orvo::nfc::testing
