// Delivery of terminal errors to the fake cloud over real HTTP, driven by an
// outbox worker on a store in a temp folder.

#include <gtest/gtest.h>

#include <future>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "certapi/certapi.h"
#include "cloud/cert.h"
#include "cloud_sandbox.h"
#include "fake_clock.h"
#include "outbox/outbox.h"
#include "server_harness.h"
#include "store/store.h"
#include "sync/delivery.h"
#include "t2med/terminal_error.h"

namespace orvo::t2med {
namespace {

using namespace std::chrono_literals;
using orvo::testing::Call;
using orvo::testing::CloudReply;
using orvo::testing::CloudSandbox;

constexpr const char* kRoute = "POST /api/v1/client/t2med-error";
constexpr const char* kToken = "12345678901234567890";

// A loopback port on which nothing listens.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class TerminalErrorCloudTest : public ::testing::Test {
 protected:
  TerminalErrorCloudTest() { RegisterOutboxKinds(worker, st); }

  void Enroll() { ASSERT_TRUE(cert::SaveToken(kToken)); }
  void AcceptReports() { box.cloud.On(kRoute, CloudReply::Json(200, {{"ok", true}})); }

  std::vector<store::Item> Pending() { return st.ReadPendingByKind(kKindT2medError, 0); }
  size_t Delivered() { return box.cloud.Requests(kRoute).size(); }

  CloudSandbox box;
  orvo::testing::FakeClock clock;
  store::Store st{box.dir / "store.json", clock};
  outbox::Worker worker{st, clock};
  TerminalErrorQueue queue{clock, &st, [] {}};  // the tests run the passes themselves
};

TEST_F(TerminalErrorCloudTest, DeliversTheRecordWithTheCredential) {
  Enroll();
  AcceptReports();
  ASSERT_TRUE(queue.Queue({"t2med", 502, "Karte einlesen fehlgeschlagen: Fehler", "karteeinlesen",
                           "Hinweis: erneut einstecken\nAPI: Leser"}));
  std::string key = Pending().at(0).idempotencyKey;
  worker.RunTick();

  auto reqs = box.cloud.Requests(kRoute);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(
      reqs[0].body,
      R"({"source":"t2med","t2medCode":502,"statusText":"Karte einlesen fehlgeschlagen: Fehler",)"
      R"("operation":"karteeinlesen","details":"Hinweis: erneut einstecken\nAPI: Leser"})");
  EXPECT_EQ(reqs[0].headers.Get("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(reqs[0].headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].headers.Get("Idempotency-Key"), key);
  EXPECT_TRUE(Pending().empty());
  EXPECT_TRUE(st.IsProcessed(key));

  // Null members are sent as null; a stored record without a source gets "t2med".
  st.Enqueue(kKindT2medError, "t2med_error:manual", ordered_json{{"t2medCode", 7}}).value();
  worker.RunTick();
  reqs = box.cloud.Requests(kRoute);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(
      reqs[1].body,
      R"({"source":"t2med","t2medCode":7,"statusText":null,"operation":null,"details":null})");

  // Wired to the worker's kick, a queued report goes out without waiting for a tick.
  TerminalErrorQueue kicking{clock, &st, [this] { worker.Kick(); }};
  kicking.Queue({"outbound", std::nullopt, "ruecksatz failed", "ruecksatz", ""});
  ASSERT_TRUE(box.cloud.WaitForRequests(3, 10s));
  EXPECT_EQ(json::parse(box.cloud.Requests(kRoute).at(2).body)["source"], "outbound");
}

TEST_F(TerminalErrorCloudTest, FailedDeliveriesStayForRetry) {
  Enroll();
  AcceptReports();
  struct Case {
    const char* name;
    CloudReply reply;
    std::string error;
  };
  const Case cases[] = {
      {"ok false", CloudReply::Json(200, {{"ok", false}}), "t2med-error sync HTTP 200"},
      {"ok as text", CloudReply::Json(201, {{"ok", "true"}}), "t2med-error sync HTTP 201"},
      {"not JSON", CloudReply::Text(200, "ok"), "t2med-error sync HTTP 200"},
      {"server error", CloudReply::Json(503, {{"ok", true}}), "t2med-error sync HTTP 503"},
      {"refused", CloudReply::Json(422, {{"ok", true}}), "t2med-error sync HTTP 422"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = Delivered();
    box.cloud.Queue(kRoute, c.reply);
    ASSERT_TRUE(queue.Queue({"t2med", 1, c.name, "op", ""}));
    worker.RunTick();
    auto pending = Pending();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].attempts, 1);
    EXPECT_EQ(pending[0].lastError, c.error);
    EXPECT_EQ(*store::parseISO(pending[0].nextRetryAt), clock.Now() + 30s);

    // By the outbox's schedule the next attempt goes out and is accepted.
    clock.Advance(30s);
    worker.RunTick();
    EXPECT_TRUE(Pending().empty());
    EXPECT_EQ(Delivered(), before + 2);
  }
}

TEST_F(TerminalErrorCloudTest, UnreachableOrUnconfiguredBackendLeavesTheItem) {
  AcceptReports();
  queue.Queue({"t2med", 1, "no credential yet", "op", ""});
  worker.RunTick();
  ASSERT_EQ(Pending().size(), 1u);
  EXPECT_EQ(Pending()[0].lastError, "backend client not configured");

  Enroll();
  box.env.Set("BACKEND_PORT", std::to_string(ClosedPort()));
  clock.Advance(30s);
  worker.RunTick();
  ASSERT_EQ(Pending().size(), 1u);
  EXPECT_EQ(Pending()[0].attempts, 2);
  EXPECT_FALSE(Pending()[0].lastError.empty());
  EXPECT_EQ(Delivered(), 0u);

  box.env.Set("BACKEND_PORT", std::to_string(box.cloud.port()));
  clock.Advance(60s);
  worker.RunTick();
  EXPECT_TRUE(Pending().empty());
  EXPECT_EQ(Delivered(), 1u);
}

TEST_F(TerminalErrorCloudTest, ReportsFromBeforeEnrollmentGoOutRightAfterRegistration) {
  AcceptReports();
  box.cloud.On("POST /api/v1/certificate/terminal", CloudReply::Json(200, {{"registered", true}}));
  queue.Queue(
      {"t2med", std::nullopt, "APS-Zertifikat hat sich ge\xc3\xa4ndert", "aps_cert_pin", ""});
  queue.Queue({"t2med", 503, "Karte nicht erkannt", "karteeinlesen", ""});
  worker.RunTick();  // what the queue's kick does: fails for want of a credential
  ASSERT_EQ(Pending().size(), 2u);
  ASSERT_EQ(Pending()[0].attempts, 1);

  // Enrollment runs the hook on a thread of its own; the test waits for it.
  std::promise<void> flushed;
  auto done = flushed.get_future();
  orvo::testing::ServerHarness agent{
      box.dir / "ui", [&](httpapi::Server& s) {
        certapi::Register(s.Mux(), {.onRegistered = [&] {
                            FlushTerminalErrors(worker, st, clock);
                            flushed.set_value();
                          }});
      }};
  auto res =
      Call("POST", agent.url("/register-certificate"), R"({"token":"12345678901234567890"})");
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ASSERT_EQ(res.status, 200) << res.body;

  // No time has passed: the retry schedule did not send them, the flush did.
  auto reqs = box.cloud.Requests(kRoute);
  ASSERT_EQ(reqs.size(), 2u);
  std::set<std::string> operations;
  for (const auto& r : reqs) {
    operations.insert(json::parse(r.body)["operation"].get<std::string>());
    EXPECT_EQ(r.headers.Get("Authorization"), std::string("Bearer ") + kToken);
  }
  EXPECT_EQ(operations, (std::set<std::string>{"aps_cert_pin", "karteeinlesen"}));
  EXPECT_TRUE(Pending().empty());
}

TEST_F(TerminalErrorCloudTest, RefusedOutboundOrderIsReportedOnce) {
  Enroll();
  AcceptReports();
  box.env.Set("ORVO_PROXY_URL", box.cloud.url("/"));
  box.cloud.On("POST /api/v1/patient/outbound", CloudReply::Json(422, {{"error", "invalid"}}));
  orvo::SetTerminalErrorReporter([this](const TerminalErrorReport& r) { queue.Queue(r); });
  worker.Register(std::string(sync::kKindOutboundOrder),
                  [this](const store::Item& item) { return sync::handleOutboundOrder(item, st); });

  gdt::OutboundInfo info;
  info.FirstName = "Erika";
  info.LastName = "Mustermann";
  info.Email = "erika@example.org";
  auto file = box.dir / "gdt" / "auftrag1.gdt";
  ASSERT_TRUE(sync::EnqueueOutboundOrder(file.string(), (box.dir / "done").string(), info,
                                         sync::OutboxTarget{&st, [] {}}));
  worker.RunTick();  // the order is refused and reported
  worker.RunTick();  // the report goes out
  orvo::SetTerminalErrorReporter(nullptr);

  auto reqs = box.cloud.Requests(kRoute);
  ASSERT_EQ(reqs.size(), 1u);
  auto body = json::parse(reqs[0].body);
  EXPECT_EQ(body["source"], "outbound");
  EXPECT_EQ(body["operation"], "outbound_order");
  EXPECT_EQ(body["details"], "file=auftrag1.gdt status=422");
  EXPECT_TRUE(body["t2medCode"].is_null());
  EXPECT_TRUE(Pending().empty());
}

}  // namespace
}  // namespace orvo::t2med
