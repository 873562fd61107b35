// The pieces of the time clock that need no reader: answer parsing, error
// texts, reader choice, the debounce, the event record and the hub.

#include <gtest/gtest.h>

#include "env_guard.h"
#include "fake_clock.h"
#include "fake_transport.h"
#include "nfc/events.h"
#include "nfc/service.h"
#include "nfc/transport.h"

namespace orvo::nfc {
namespace {

using namespace std::chrono_literals;

// An answer counts only if it ends in 90 00; what stands before that becomes upper-case hex, so 0f
// 90 00 gives "0F". With no bytes before it, with any other ending, or with nothing at all, there
// is no UID. Data before another ending is dropped as well.
TEST(NfcTransport, ParsesUIDAnswers) {
  struct Case {
    std::vector<uint8_t> answer;
    std::optional<std::string> uid;
  } cases[] = {
      {{0x04, 0xA1, 0xB2, 0xC3, 0x90, 0x00}, "04A1B2C3"},
      {{0x0f, 0x90, 0x00}, "0F"},
      {{0x90, 0x00}, std::nullopt},
      {{0x6A, 0x81}, std::nullopt},
      {{0x04, 0xA1, 0x6A, 0x81}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseUIDResponse(c.answer), c.uid) << c.answer.size();
}

// A known code gets its name with the number behind it, an unknown one the number alone. Numbers
// are padded to eight digits, as the 1 shows.
TEST(NfcTransport, NamesKnownResultCodes) {
  EXPECT_EQ(scardErrText(0x8010000C), "SCARD_E_NO_SMARTCARD (0x8010000C)");
  EXPECT_EQ(scardErrText(0x80100010), "0x80100010");
  EXPECT_EQ(scardErrText(1), "ERROR_INVALID_FUNCTION (EscapeCommandEnable fehlt) (0x00000001)");
  EXPECT_EQ(scardError("SCardConnect", 0x80100009).message,
            "SCardConnect: SCARD_E_UNKNOWN_READER (0x80100009)");
  // A stopped service is trouble on the reader's level, a missing card is not.
  EXPECT_TRUE(readerLevelCode(0x8010001D));
  EXPECT_FALSE(readerLevelCode(0x8010000C));
}

TEST(NfcTransport, SplitsReaderList) {
  using namespace std::string_literals;
  // The s suffix keeps the zero bytes. As a plain C string the list would end after "Reader A".
  EXPECT_EQ(splitMultiString("Reader A\0Reader B PICC\0\0"s),
            (std::vector<std::string>{"Reader A", "Reader B PICC"}));
  // An empty buffer and a lone terminator both give no names, rather than one empty name.
  EXPECT_TRUE(splitMultiString(""s).empty());
  EXPECT_TRUE(splitMultiString("\0"s).empty());
}

// Without a filter, a name with PICC wins even if it is not the first; if there is none, the first
// reader is taken. A filter goes by part of the name, whatever its case, and never falls back to
// another reader.
TEST(NfcReaderChoice, PrefersPICCAndFollowsTheFilter) {
  testing::FakeReader r;
  r.readers = {"Reader X SAM", "Reader X PICC"};
  testing::FakeTransport t(r);
  EXPECT_EQ(pickReader(t, "").value(), "Reader X PICC");
  EXPECT_EQ(pickReader(t, "sam").value(), "Reader X SAM");
  auto none = pickReader(t, "Omni\"key");
  ASSERT_FALSE(none);
  // A quote inside the filter is escaped, so the message shows clearly where the filter ends.
  EXPECT_EQ(none.error().message, "kein Reader passt auf NFC_READER_NAME=\"Omni\\\"key\"");
  // The transport looks at r itself, so a changed list takes effect without a new transport.
  r.readers = {"Plain One", "Plain Two"};
  EXPECT_EQ(pickReader(t, "").value(), "Plain One");
  r.readers.clear();
  EXPECT_EQ(pickReader(t, "").error().message, "kein PC/SC-Reader angeschlossen");
}

TEST(NfcTapGate, CountsEachPresenceOnce) {
  // Polls every 200 ms: (uid or none, counted?)
  struct Poll {
    std::optional<std::string> uid;
    bool counted;
  };
  // Each sequence gets a fresh gate and its own time from zero, so poll i happens at i times 200
  // ms.
  auto run = [](const std::vector<Poll>& polls) {
    tapGate gate;
    Clock::steady_point t{};
    for (size_t i = 0; i < polls.size(); ++i) {
      EXPECT_EQ(gate.observe(polls[i].uid, t), polls[i].counted) << "poll " << i;
      // With four empty polls, the absence runs from 200 to 800 ms; 600 ms are reached and the
      // card at 1000 ms counts. With three, the last empty poll is at 600 ms, only 400 ms after
      // the first. The card at 800 ms does not count then, though 600 ms have passed by that time:
      // the absence is measured at empty polls.
      t += 200ms;
    }
  };
  const std::optional<std::string> none;
  // Held: once. Away 400 ms (2 polls): not again.
  run({{"A", true}, {"A", false}, {none, false}, {none, false}, {"A", false}});
  // Away for four polls (600 ms from the first absence): counts again.
  run({{"A", true}, {none, false}, {none, false}, {none, false}, {none, false}, {"A", true}});
  // Three polls away (400 ms since the first absence) are not enough.
  run({{"A", true}, {none, false}, {none, false}, {none, false}, {"A", false}});
  // Another card counts at once, and the first one again after it.
  run({{"A", true}, {"B", true}, {"A", true}, {"A", false}});
  // Nothing on an open gate.
  run({{none, false}, {none, false}});
}

// Blanks around the value are ignored, but its case is not. Any other value leaves the reader on,
// the empty one included.
TEST(NfcSettings, OnlyExactlyFalseSwitchesOff) {
  orvo::testing::EnvGuard env;
  struct Case {
    const char* value;
    bool enabled;
  } cases[] = {{"false", false}, {"  false\t", false}, {"False", true},
               {"0", true},      {"", true},           {"no", true}};
  for (const auto& c : cases) {
    env.Set("NFC_ENABLED", c.value);
    EXPECT_EQ(Enabled(), c.enabled) << '"' << c.value << '"';
  }
  // Not set at all is a case apart from set to nothing, and means on as well.
  env.Unset("NFC_ENABLED");
  EXPECT_TRUE(Enabled());
}

TEST(NfcUidPrefix, IsTheLowerCaseHashOfTheUpperCaseUID) {
  // sha256sum of "04A1B2C3" begins 84610f4c410a; support matches this text
  // against other logs, so case matters on both sides.
  EXPECT_EQ(uidPrefix("04A1B2C3"), "84610f4c410a");
  // The UID is turned to upper case before it is hashed, so both spellings give the same 12
  // digits.
  EXPECT_EQ(uidPrefix("04a1b2c3"), "84610f4c410a");
}

// The offset is not converted to UTC, only +00:00 is written as Z. Zeros at the end of the
// fraction go: .120000000 becomes .12.
TEST(NfcEvent, TimesKeepTheirOffsetAndFraction) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2025-03-01T09:15:30+01:00", "2025-03-01T09:15:30+01:00"},
      {"2025-03-01T09:15:30.1234567-05:30", "2025-03-01T09:15:30.1234567-05:30"},
      {"2025-03-01T08:15:30.120000000Z", "2025-03-01T08:15:30.12Z"},
      {"2025-03-01T08:15:30+00:00", "2025-03-01T08:15:30Z"},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(FormatRFC3339Nano(*t), c.out);
  }
  // Refused are a blank instead of the T, a day that does not exist, a missing offset, plain
  // words, a point without digits and characters after the end.
  for (const char* bad : {"2025-03-01 08:15:30Z", "2025-02-30T08:15:30Z", "2025-03-01T08:15:30",
                          "morgen", "2025-03-01T08:15:30.Z", "2025-03-01T08:15:30Zx"})
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
}

TEST(NfcEvent, CloudAnswerBecomesCamelCaseEvent) {
  auto a = ParseStempelAntwort(
      R"({"ergebnis":"kommen","anzeigename":"Anna <A&B>","zeit":"2025-03-01T09:15:30.5+01:00",)"
      R"("tages_ist_minuten":0,"pausen_auto_minuten":null,"hinweis":""})");
  ASSERT_TRUE(a);
  // The 123456700 ns must come out as .1234567. The prefix compared below stops before the receive
  // time, so its fraction is looked for separately.
  Event e{*a, Clock::time_point(1'740'816'930s) + 123456700ns};
  std::string text = DumpJSON(EventJSON(e));
  EXPECT_TRUE(text.starts_with(
      R"({"ergebnis":"kommen","anzeigename":"Anna \u003cA\u0026B\u003e",)"
      R"("zeit":"2025-03-01T09:15:30.5+01:00","tagesIstMinuten":0,"empfangenAm":")"))
      << text;
  EXPECT_NE(text.find(".1234567"), std::string::npos) << text;

  // Unset fields leave no key behind. The list of keys also fixes their order.
  Event fehler{StempelAntwort{.Ergebnis = "cloud_fehler", .Hinweis = "x"}, Clock::time_point{}};
  auto j = EventJSON(fehler);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ergebnis", "hinweis", "empfangenAm"}));

  // One field of the wrong type spoils the whole answer: a number as ergebnis, a fraction of a
  // minute, a time that cannot be parsed.
  for (const char* bad :
       {"[]", "not json", R"({"ergebnis":5})", R"({"ergebnis":"kommen","tages_ist_minuten":1.5})",
        R"({"ergebnis":"kommen","zeit":"gestern"})"})
    EXPECT_FALSE(ParseStempelAntwort(bad)) << bad;
}

// Each listener has its own queue with room for four. The fast one is emptied after every event
// and sees all six, while the slow one keeps the oldest four and loses 5 and 6.
TEST(NfcEventHub, FullQueueDropsOnlyForThatListener) {
  orvo::testing::FakeClock clock;
  EventHub hub(clock);
  auto slow = hub.Subscribe();
  auto fast = hub.Subscribe();
  int fastSeen = 0;
  for (int i = 1; i <= 6; ++i) {
    hub.Publish(StempelAntwort{.Ergebnis = "kommen", .Anzeigename = std::to_string(i)});
    while (fast.queue->Take()) ++fastSeen;
  }
  EXPECT_EQ(fastSeen, 6);
  std::vector<std::string> got;
  while (auto e = slow.queue->Take()) got.push_back(e->antwort.Anzeigename);
  EXPECT_EQ(got, (std::vector<std::string>{"1", "2", "3", "4"}));
  // Once emptied, the queue takes events again; a listener that fell behind is not cut off.
  hub.Publish(StempelAntwort{.Ergebnis = "gehen", .Anzeigename = "7"});
  EXPECT_EQ(slow.queue->Take()->antwort.Anzeigename, "7");

  // The second call must change nothing. If it removed a place once more, the count below would no
  // longer be 1 for the listener that remains.
  slow.unsubscribe();
  slow.unsubscribe();
  EXPECT_TRUE(slow.queue->closed());
  EXPECT_EQ(hub.subscribers(), 1u);
  // Publishing goes on for the others, and nothing more reaches the closed queue.
  hub.Publish(StempelAntwort{.Ergebnis = "gehen"});
  EXPECT_FALSE(slow.queue->Take());
}

}  // namespace
}  // namespace orvo::nfc
