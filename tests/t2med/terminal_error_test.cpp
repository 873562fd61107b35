// Audit texts, patient messages, route error replies and the duplicate window
// of the terminal-error queue.

#include "t2med/terminal_error.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "outbox/outbox.h"
#include "recorder.h"
#include "terminal_error_fixture.h"

namespace orvo::t2med {
namespace {

using namespace std::chrono_literals;
using orvo::testing::Recorder;
using testing::QueueTest;

// Three outcomes are pinned. A code with its own wording, such as 502, gives a fixed status text,
// and details made of a hint line and the APS text after "API: ". A code without one, such as 999,
// uses the APS text as status. If that is empty too, the whole error message takes its place.
TEST(TerminalErrorTexts, BusinessAuditFields) {
  struct Case {
    std::int64_t code;
    const char* operation;
    const char* apsText;
    const char* statusText;
    const char* details;
  };
  const Case cases[] = {
      {502, "karteeinlesen", "Leser meldet Fehler",
       "Karte einlesen fehlgeschlagen: Es ist ein Fehler beim Karte einlesen aufgetreten.",
       "Hinweis: Bitte Karte erneut einstecken und die Hinweise am Ger\xc3\xa4t beachten.\n"
       "API: Leser meldet Fehler"},
      // No hint and no APS text: no details; the message names the code, so it is left out.
      {1, "auth", "", "Kein Ergebnis: Kein Ergebnis.", ""},
      {999, "checkin", "Etwas ging schief", "Etwas ging schief",
       "T2med checkin failed (statusCode=999): Etwas ging schief"},
      {999, "checkin", "", "T2med checkin failed (statusCode=999)",
       "T2med checkin failed (statusCode=999)"},
  };
  // Two rows share code 999, so the trace alone does not tell them apart; the expected texts in
  // the failure output do.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto r = buildBusinessAuditFields(T2medError{c.code, c.apsText, c.operation});
    EXPECT_EQ(r.source, "t2med");
    // The error carries a 64-bit code while the audit field is compared as an int, hence the cast.
    EXPECT_EQ(r.code, static_cast<int>(c.code));
    EXPECT_EQ(r.operation, c.operation);
    EXPECT_EQ(r.statusText, c.statusText);
    EXPECT_EQ(r.details, c.details);
  }
}

// A transport failure passes its HTTP status on as the audit code. Status 0, used here for a
// refused connection, must become no code at all rather than a zero in the record.
TEST(TerminalErrorTexts, TransportAuditFields) {
  auto r =
      buildTransportAuditFields(transportError{401, "Request failed with status code 401"}, "auth");
  EXPECT_EQ(r.code, 401);
  EXPECT_EQ(r.statusText, "Request failed with status code 401");
  EXPECT_EQ(r.details, "Request failed with status code 401");
  EXPECT_EQ(r.operation, "auth");

  r = buildTransportAuditFields(transportError{0, "Connection refused"}, "checkin");
  EXPECT_EQ(r.code, std::nullopt);
  // An error of another kind has no code to give. With an empty message only the status text gets
  // a fallback; the details stay empty, so the fallback is not repeated there.
  r = buildTransportAuditFields(Error{ErrorCode::InvalidArgument, ""}, "structure");
  EXPECT_EQ(r.statusText, "Unbekannter Fehler");
  EXPECT_EQ(r.details, "");

  // 5000 one-byte characters are cut to exactly 2048. RecordShapeAndCuts covers the case where the
  // limit falls inside a character.
  std::string huge(5000, 'x');
  EXPECT_EQ(buildTransportAuditFields(Error{ErrorCode::Internal, huge}, "x").details.size(), 2048u);
}

// Letter case varies between the rows, as in KarteEinlesen and karteauswerfen, and an empty
// operation is a valid input. Whatever is neither a card nor a waiting room step must end at the
// generic text, never at an empty one.
TEST(TerminalErrorTexts, PatientMessageByOperation) {
  const std::pair<const char*, std::string_view> cases[] = {
      {"requestCheckin", kMsgCard},
      {"checkin", kMsgCard},
      {"KarteEinlesen", kMsgCard},
      {"karteauswerfen", kMsgCard},
      {"waitingRoom", kMsgRegistration},
      {"waitingRoomEntry", kMsgRegistration},
      {"wartebereicheintragerstellen", kMsgRegistration},
      {"auth", kMsgGeneric},
      {"structure", kMsgGeneric},
      {"terminals", kMsgGeneric},
      {"completeSetup", kMsgGeneric},
      {"", kMsgGeneric},
  };
  for (const auto& [op, msg] : cases) EXPECT_EQ(patientMessage(op), msg) << op;
}

// The client sees the generic text for 401 and 403 whatever the message says, for an empty
// message, and for a message that is exactly the status phrase plus a number. The phrase is
// matched whole: a trailing "(x)" or a missing number lets the message through unchanged. The
// match is on the text, so a plain Error with "status code 42" is replaced as well.
TEST(TerminalErrorTexts, ClientErrorMessage) {
  const std::string generic(kGenericClientError);
  const std::pair<Failure, std::string> cases[] = {
      {transportError{401, "anything"}, generic},
      {transportError{403, "anything"}, generic},
      {transportError{500, "Request failed with status code 500"}, generic},
      {Error{ErrorCode::Unknown, "Request failed with status code 42"}, generic},
      {Error{ErrorCode::Unknown, ""}, generic},
      {transportError{404, "Request failed with status code 404 (x)"},
       "Request failed with status code 404 (x)"},
      {Error{ErrorCode::Unknown, "Request failed with status code "},
       "Request failed with status code "},
      {Error{ErrorCode::InvalidArgument, "Missing required field: host"},
       "Missing required field: host"},
      {transportError{0, "Connection refused"}, "Connection refused"},
  };
  for (const auto& [err, want] : cases) EXPECT_EQ(toClientErrorMessage(err), want) << err.message();
}

// A business failure names its own operation, here karteeinlesen, while the route passes checkin.
// The stored record keeps the operation of the error. The route's label "Check-in failed" appears
// only in the reply, as its error field.
TEST_F(QueueTest, BusinessFailureRepliesWith422AndQueuesTheAuditRecord) {
  Recorder w;
  sendT2medError(w, T2medError{502, "Leser meldet Fehler", "karteeinlesen"}, "Check-in failed",
                 "checkin", queue_);
  EXPECT_EQ(w.status(), 422);
  // Comparing whole objects also proves that no further field reaches the client, such as the
  // audit details.
  EXPECT_EQ(json::parse(w.body), (json{{"error", "Check-in failed"},
                                       {"source", "t2med"},
                                       {"t2medCode", 502},
                                       {"userMessage", kMsgCard},
                                       {"level", "error"}}));
  auto queued = Queued();
  ASSERT_EQ(queued.size(), 1u);
  // The dumped text is compared, not the object, because this also pins the order of the keys in
  // the stored payload.
  EXPECT_EQ(
      queued[0].dump(),
      ordered_json({{"source", "t2med"},
                    {"t2medCode", 502},
                    {"statusText",
                     "Karte einlesen fehlgeschlagen: Es ist ein Fehler beim Karte einlesen "
                     "aufgetreten."},
                    {"operation", "karteeinlesen"},
                    {"details",
                     "Hinweis: Bitte Karte erneut einstecken und die Hinweise am Ger\xc3\xa4t "
                     "beachten.\nAPI: Leser meldet Fehler"}})
          .dump());
  EXPECT_EQ(kicks_, 1);

  Recorder w2;
  // An empty APS text is no obstacle to the reply. This failure is only a warning, where the 502
  // above is an error.
  sendT2medError(w2, T2medError{604, "", "wartebereicheintragerstellen"},
                 "Waiting room entry failed", "waitingRoomEntry", queue_);
  EXPECT_EQ(w2.status(), 422);
  auto body = json::parse(w2.body);
  EXPECT_EQ(body["userMessage"], kMsgRegistration);
  EXPECT_EQ(body["level"], "warning");
}

// Failures that are not business errors get 500, and the reply has an operation field instead of
// t2medCode. The route's label is not used in either reply: the first shows the generic text, the
// second the message of the error itself.
TEST_F(QueueTest, OtherFailuresReplyWith500) {
  Recorder w;
  sendT2medError(w, transportError{401, "Request failed with status code 401"}, "Auth failed",
                 "auth", queue_);
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(json::parse(w.body), (json{{"error", kGenericClientError},
                                       {"source", "t2med"},
                                       {"userMessage", kMsgGeneric},
                                       {"level", "error"},
                                       {"operation", "auth"}}));

  Recorder w2;
  sendT2medError(w2, Error{ErrorCode::InvalidArgument, "Missing required field: host"},
                 "Auth failed", "auth", queue_);
  EXPECT_EQ(json::parse(w2.body)["error"], "Missing required field: host");

  auto queued = Queued();
  ASSERT_EQ(queued.size(), 2u);
  // The client was told nothing about the 401, but the audit record keeps it as its code.
  EXPECT_EQ(queued[0]["t2medCode"], 401);
  EXPECT_EQ(queued[0]["operation"], "auth");
  EXPECT_TRUE(queued[1]["t2medCode"].is_null());
  EXPECT_EQ(queued[1]["statusText"], "Missing required field: host");

  // A duplicate is not queued, but the reply is written all the same.
  Recorder w3;
  // The clock has not moved since the second reply, and source, code, status text and operation
  // are the same, so this falls into the duplicate window.
  sendT2medError(w3, Error{ErrorCode::InvalidArgument, "Missing required field: host"},
                 "Auth failed", "auth", queue_);
  EXPECT_EQ(w3.status(), 500);
  EXPECT_EQ(w3.body, w2.body);
  EXPECT_EQ(Queued().size(), 2u);
}

// An empty report is still accepted. Its empty source turns into "t2med", and the other empty
// fields are stored as null, so a reader of the payload finds all five keys each time.
TEST_F(QueueTest, RecordShapeAndCuts) {
  EXPECT_TRUE(queue_.Queue({"", std::nullopt, "", "", ""}));
  // The two-byte character sits at offsets 2047 and 2048, so a plain cut at 2048 bytes would keep
  // only its first half and leave invalid UTF-8 in the payload.
  std::string longText = std::string(2047, 'a') + "\xc3\xa4" + std::string(100, 'b');
  EXPECT_TRUE(queue_.Queue({"outbound", 422, longText, "outbound_order", longText}));

  auto items = store_.ReadPendingByKind(kKindT2medError, 0);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(
      items[0].payload.dump(),
      R"({"source":"t2med","t2medCode":null,"statusText":null,"operation":null,"details":null})");
  EXPECT_TRUE(items[0].idempotencyKey.starts_with("t2med_error:"));
  EXPECT_EQ(items[0].idempotencyKey.size(), std::string("t2med_error:").size() + 36);
  // Two reports must not share an idempotency key, even when they are queued at the same moment.
  EXPECT_NE(items[0].idempotencyKey, items[1].idempotencyKey);
  // Cut to 2048 bytes, backing off the two-byte character the cut would split.
  EXPECT_EQ(items[1].payload["statusText"], std::string(2047, 'a'));
  EXPECT_EQ(items[1].payload["details"], std::string(2047, 'a'));
  EXPECT_EQ(items[1].payload["t2medCode"], 422);
}

// The duplicate key is made of source, code, status text and operation. Details are left out, so a
// report that differs only there is dropped within the window and its details are not stored.
TEST_F(QueueTest, DuplicateWindow) {
  TerminalErrorReport card{"t2med", 502, "Karte einlesen fehlgeschlagen", "karteeinlesen", "first"};
  EXPECT_TRUE(queue_.Queue(card));
  clock_.Advance(5s);
  auto other = card;
  other.details = "differs only in details";
  EXPECT_FALSE(queue_.Queue(other));
  EXPECT_EQ(Queued().size(), 1u);
  EXPECT_NE(Logs().find("Skipping duplicate terminal error within dedupe window."),
            std::string::npos);
  EXPECT_NE(Logs().find("\"operation\":\"karteeinlesen\""), std::string::npos);

  // Another code, operation, source or status text is another key.
  for (auto change : {+[](TerminalErrorReport& r) { r.code = 503; },
                      +[](TerminalErrorReport& r) { r.code.reset(); },
                      +[](TerminalErrorReport& r) { r.operation = "checkin"; },
                      +[](TerminalErrorReport& r) { r.source = "outbound"; },
                      +[](TerminalErrorReport& r) { r.statusText += "!"; }}) {
    // Each change is applied to a fresh copy of card, so each variant differs from it in exactly
    // one field. The unary plus turns the lambdas into plain function pointers, which gives the
    // braced list a single element type.
    auto r = card;
    change(r);
    EXPECT_TRUE(queue_.Queue(r));
  }
  // The first report plus five variants; the dropped duplicate left nothing behind.
  EXPECT_EQ(Queued().size(), 6u);

  // 16 s after the first report it is queued again.
  clock_.Advance(11s);
  EXPECT_TRUE(queue_.Queue(card));
  EXPECT_EQ(Queued().size(), 7u);
  // One kick for each stored report: the duplicate at 5 s caused none.
  EXPECT_EQ(kicks_, 7);
}

// A dropped report must not renew the window. With one report every 10 s, the one at 10 s is
// dropped and the one at 20 s is queued, being 20 s after the last stored one. If drops renewed
// the window, a steady failure would be reported once and then never again.
TEST_F(QueueTest, WindowCountsFromTheLastQueuedReport) {
  TerminalErrorReport r{"t2med", 603, "Eintrag fehlgeschlagen", "waitingRoomEntry", ""};
  int queued = 0;
  for (int second = 0; second <= 60; second += 10) {
    // Queue returns a bool, which adds 1 for a stored report and 0 for a dropped one.
    queued += queue_.Queue(r);
    clock_.Advance(10s);
  }
  EXPECT_EQ(queued, 4);  // at 0, 20, 40 and 60 s
  // Exactly 15 s later counts as outside the window.
  clock_.Advance(5s);
  // The loop left the clock at 70 s, so it now stands at 75 s, 15 s after the report queued at 60
  // s.
  EXPECT_TRUE(queue_.Queue(r));
}

// Old keys are purged while a report is being queued, so the table cannot grow with every new
// error.
TEST_F(QueueTest, DuplicateTableKeepsOnlyTheWindow) {
  for (int i = 0; i < 20; ++i) {
    // Each code is a new key, queued at seconds 0 to 19. The last call, at 19 s, keeps seconds 5
    // to 19, which makes 15 keys; the one from second 4 is exactly 15 s old and goes.
    queue_.Queue({"t2med", i, "x", "op", ""});
    clock_.Advance(1s);
  }
  // Keys of the last 15 s only (the current one included).
  EXPECT_EQ(queue_.Remembered(), 15u);
  clock_.Advance(15s);
  queue_.Queue({"t2med", 1000, "x", "op", ""});
  // The youngest earlier key is from second 19 and the clock stands at 35 s, so just the new key
  // is left.
  EXPECT_EQ(queue_.Remembered(), 1u);

  // A clock set back does not silence a key until it catches up again.
  TerminalErrorReport r{"t2med", 1, "y", "op", ""};
  EXPECT_TRUE(queue_.Queue(r));
  clock_.Advance(-std::chrono::hours(1));
  // The remembered time now lies an hour ahead. A negative age must count as outside the window,
  // and queuing again stores the earlier time, which is why the next call is a duplicate once
  // more.
  EXPECT_TRUE(queue_.Queue(r));
  EXPECT_FALSE(queue_.Queue(r));
}

TEST_F(QueueTest, AReportTheStoreCannotKeepIsLoggedAndTriedAgainNextTime) {
  // The store's folder is a plain file: every write fails, also for root.
  std::filesystem::path folder = dir / "state";
  std::ofstream(folder) << "a file where a folder should be";
  store::Store blocked(folder / "store.json", clock_);
  TerminalErrorQueue queue(clock_, &blocked, [this] { ++kicks_; });
  TerminalErrorReport r{"t2med", 502, "Karte einlesen fehlgeschlagen", "karteeinlesen", ""};
  EXPECT_FALSE(queue.Queue(r));
  EXPECT_EQ(kicks_, 0);
  // A key may be remembered only after the store has kept the report. Otherwise the retry below
  // would be dropped as a duplicate of a report that exists nowhere.
  EXPECT_EQ(queue.Remembered(), 0u);
  EXPECT_NE(Logs().find("Terminal error could not be queued"), std::string::npos);

  // This removes the blocking file and leaves no folder in its place, so the next write also
  // depends on the store creating its own folder.
  std::filesystem::remove(folder);
  EXPECT_TRUE(queue.Queue(r)) << "not dropped as a duplicate of the lost report";
  EXPECT_EQ(kicks_, 1);
  auto waiting = blocked.ReadPendingByKind(kKindT2medError, 0);
  ASSERT_EQ(waiting.size(), 1u);

  // A flush that cannot store the fresh copy leaves the waiting report as it is.
  blocked.MarkRetry(waiting[0].id, "no credential");
  // By now the folder is a real directory holding store.json, so remove_all is needed. The reports
  // read after this can only come from the store's memory.
  std::filesystem::remove_all(folder);
  std::ofstream(folder) << "blocked again";
  outbox::Worker worker(blocked, clock_);
  FlushTerminalErrors(worker, blocked, clock_);
  auto after = blocked.ReadPendingByKind(kKindT2medError, 0);
  ASSERT_EQ(after.size(), 1u);
  // The same id shows that the old report was not swapped for a copy, and attempts still at 1
  // shows that the failed flush did not count as another try.
  EXPECT_EQ(after[0].id, waiting[0].id);
  EXPECT_EQ(after[0].attempts, 1);
}

}  // namespace
}  // namespace orvo::t2med
