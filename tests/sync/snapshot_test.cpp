// The setup snapshot: when it is queued, what it holds and how its delivery
// ends at the fake cloud.

#include "sync/snapshot.h"

#include <gtest/gtest.h>

#include "core/config.h"

#include "sync/runtime.h"
#include "sync/smb.h"
#include "sync_fixture.h"

namespace orvo::sync {
namespace {

using namespace orvo::sync::testing;

// Ties the snapshot code to the outbox fixture: reports enqueue through target, and a tick of the
// worker runs the handler registered below. The login token and the station state are plain
// members that a test changes between two reports.
class SnapshotTest : public OutboxFixture {
 protected:
  SnapshotTest() {
    worker.Register("setup_snapshot", [this](const store::Item& item) { return handleSetupSnapshotItem(item, st); });
    // The sources read the members when they are called, so an assignment in a test counts from
    // the next report on.
    SetTokenSource([this] { return token; });
    SetSnapshotSources({.t2medSetupExists = [this] { return stationSetUp; },
                        .t2medFields = [] { return json{{"terminalId", "T1"}, {"hasSecret", true}}; }});
  }
  ~SnapshotTest() override {
    // The sources are set outside the fixture and hold its this pointer. Left in place, they would
    // point to a destroyed object in the next test.
    SetTokenSource({});
    SetSnapshotSources({});
  }
  std::vector<store::Item> Queued() { return st.ReadPendingByKind("setup_snapshot", 0); }

  std::string token = "tok";
  bool stationSetUp = false;
};

TEST_F(SnapshotTest, QueuedOnlyWhenSetUpAndEnrolled) {
  ReportSetupSnapshotIfReady(target);
  EXPECT_TRUE(Queued().empty());  // neither the sync nor the station is set up

  stationSetUp = true;
  token.clear();
  ReportSetupSnapshotIfReady(target);
  EXPECT_TRUE(Queued().empty());  // not enrolled yet

  token = "tok";
  ReportSetupSnapshotIfReady(target);
  ReportSetupSnapshotIfReady(target);
  auto items = Queued();
  ASSERT_EQ(items.size(), 2u);  // the station setup counts; two reports, two items
  // Each report needs its own key, since the store keeps one item for a key and the second report
  // would be lost.
  EXPECT_NE(items[0].idempotencyKey, items[1].idempotencyKey);
  EXPECT_TRUE(items[0].idempotencyKey.starts_with("setup_snapshot:"));
}

TEST_F(SnapshotTest, BodyHoldsTheSetupAndNoSecret) {
  Config cfg = env.FolderConfig();
  cfg.SetupCompleted = true;
  ASSERT_TRUE(SaveConfig(cfg));
  ASSERT_TRUE(SaveSmbConfig("\\\\nas\\daten", "praxis", "Geheim!1"));
  ordered_json s = BuildSetupSnapshot();
  EXPECT_EQ(s["schema_version"], 1);
  EXPECT_EQ(s["agent_version"], "0.0.0");
  EXPECT_EQ(s["t2med"], (json{{"hasSecret", true}, {"terminalId", "T1"}}));
  EXPECT_EQ(s["sync"]["setup_completed"], true);
  EXPECT_EQ(s["sync"]["gdt_folder"], cfg.GdtFolder);
  // A folder that is not set is sent as null and not as an empty string.
  EXPECT_TRUE(s["sync"]["outbound_folder"].is_null());
  EXPECT_EQ(s["smb"], (ordered_json{{"unc", "\\\\nas\\daten"}, {"user", "praxis"}, {"configured", true},
                                    {"password_set", true}}));
  // Searches for a part of the password in the whole text, so a shortened or misplaced copy would
  // be found too.
  EXPECT_EQ(s.dump().find("Geheim"), std::string::npos);
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.items()) keys.push_back(k);
  // The order of the top-level keys is fixed as well, which is why the snapshot is an
  // ordered_json.
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "reported_at", "agent_version", "t2med", "sync", "smb"}));

  // A stored password that cannot be opened counts as not set.
  env.dir.Write(config::SmbConfigPath().lexically_relative(env.dir.path()),
                R"({"unc":"\\\\nas\\d","user":"u","password":"DPAPI:AAAA","configured":true})");
  EXPECT_EQ(BuildSetupSnapshot()["smb"]["password_set"], false);
}

TEST_F(SnapshotTest, DeliveryEndsOn2xxAnd401Or403AndRetriesOtherwise) {
  stationSetUp = true;
  struct Case {
    int status;
    size_t pendingAfter;
  } cases[] = {{200, 0}, {403, 0}, {401, 0}, {500, 1}};
  // The 500 has to come last: its item stays pending, and a later case would send it again and
  // break the count of one request.
  for (const auto& c : cases) {
    cloud.On("POST /proxy/api/v1/client/setup-snapshot", CloudReply::Json(c.status, json::object()));
    ReportSetupSnapshotIfReady(target);
    // The cloud keeps the requests of the earlier cases, so only the increase belongs to this one.
    size_t before = cloud.Requests("POST /proxy/api/v1/client/setup-snapshot").size();
    worker.RunTick();
    auto sent = cloud.Requests("POST /proxy/api/v1/client/setup-snapshot");
    ASSERT_EQ(sent.size(), before + 1) << c.status;
    json body = json::parse(sent.back().body);
    EXPECT_EQ(body["snapshot"]["t2med"]["terminalId"], "T1");
    EXPECT_TRUE(sent.back().headers.Get("Idempotency-Key").starts_with("setup_snapshot:"));
    EXPECT_EQ(Queued().size(), c.pendingAfter) << c.status;
  }
}

}  // namespace
}  // namespace orvo::sync
