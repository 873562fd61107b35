/*
 * Checks the staff code from the stored file up to the HTTP routes: hashing with scrypt, setting
 * and changing the code, growing waits after wrong tries, damaged files, and what reaches the log.
 * The code lives in a file that Set writes and Check reads, and waits run on a fake clock that the
 * tests move by hand. Order matters within a test, because each wrong code starts a wait during
 * which even the right one is turned away.
 */
#include "kiosk/staff_code.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "fake_clock.h"
#include "kiosk/staff_routes.h"
#include "recorder.h"
#include "sandbox.h"
#include "temp_dir.h"

namespace orvo::kiosk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::MakeRequest;
using testing::Recorder;
using Verdict = StaffCode::Verdict;

// The smallest work factor a stored file may name: the tests check the
// rules, not the cost.
constexpr ScryptParams kQuick{.n = 1024, .r = 8, .p = 1};

// Member order matters: file() reads dir_, and code_ is built from file() and clock_, so both have
// to be declared before code_. No code is stored until a test sets one or writes the file itself.
class StaffCodeTest : public ::testing::Test {
 protected:
  fs::path file() const { return dir_ / "Orvo-Proxy/staff-code.json"; }

  testing::TempDir dir_;
  testing::FakeClock clock_;
  StaffCode code_{file(), clock_, kQuick};
};

TEST(StaffCodeHash, TheFileHoldsTheParametersAndNeverTheCode) {
  testing::TempDir dir;
  testing::FakeClock clock;
  fs::path file = dir / "staff-code.json";
  StaffCode code(file, clock);  // the production work factor
  // The null first argument means that no current code is given, which is accepted only while none
  // is set.
  ASSERT_EQ(code.Set(nullptr, "40718293").verdict, Verdict::Ok);

  // Only the owner may read or write the file. The mask drops special bits such as setgid, so that
  // just the rwx bits are compared.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::string content = testing::Slurp(file);
  EXPECT_EQ(content.find("40718293"), std::string::npos);
  json stored = json::parse(content);
  EXPECT_EQ(stored["kdf"], "scrypt");
  EXPECT_EQ(stored["n"], 32768);
  EXPECT_EQ(stored["r"], 8);
  EXPECT_EQ(stored["p"], 1);
  // Base64 turns each started group of 3 bytes into 4 characters: 16 bytes make 6 groups, 24
  // characters, and 32 bytes make 11 groups, 44 characters.
  EXPECT_EQ(stored["salt"].get<std::string>().size(), 24u);  // 16 bytes in Base64
  EXPECT_EQ(stored["hash"].get<std::string>().size(), 44u);  // 32 bytes
  // The time comes from the fake clock, which is why it can be compared literally.
  EXPECT_EQ(stored["setAt"], "2025-03-01T08:15:30.000Z");
  EXPECT_EQ(content.substr(0, 4), "{\n  ");

  // A fresh salt each time: the same code never gives the same file.
  auto again = HashStaffCode("40718293", kQuick, clock);
  auto other = HashStaffCode("40718293", kQuick, clock);
  ASSERT_TRUE(again && other);
  EXPECT_NE(json::parse(*again)["hash"], json::parse(*other)["hash"]);
  // The content was hashed with the production factor and no parameters are passed here: matching
  // takes them from the file, so files with different work factors stay usable.
  EXPECT_EQ(MatchStaffCode("40718293", content), true);
  EXPECT_EQ(MatchStaffCode("40718294", content), false);
}

TEST(StaffCodeHash, RefusesFilesItCannotCheckSafely) {
  json good = json::parse(*HashStaffCode("1234", kQuick, testing::FakeClock()));
  // Changes one field of a valid file, so that each case fails for that field alone.
  auto with = [&](const char* key, json value) {
    json f = good;
    f[key] = std::move(value);
    return f.dump();
  };
  // scrypt needs n to be a power of two, which rules out 1000. The large values would exhaust
  // memory: it needs about 128 * n * r bytes, so n = 2^30 with r = 8 comes to 1 TiB. "AAAA" is
  // valid Base64 but holds only 3 bytes.
  for (const std::string& bad : {std::string("not json"), std::string("[]"), with("kdf", "pbkdf2"),
                                 with("n", 1000), with("n", uint64_t{1} << 30), with("r", 0), with("p", -1),
                                 with("r", 1u << 20), with("salt", "***"), with("hash", "AAAA"), with("hash", 7)}) {
    auto m = MatchStaffCode("1234", bad);
    // The result must be an error, not false, so that a file that cannot be used is never reported
    // as a wrong code.
    ASSERT_FALSE(m) << bad;
    EXPECT_EQ(m.error().code, ErrorCode::InvalidArgument) << bad;
  }
}

TEST_F(StaffCodeTest, FirstCodeThenChangesOnlyWithTheCurrentOne) {
  EXPECT_FALSE(code_.IsSet());
  EXPECT_EQ(code_.Check("1234").verdict, Verdict::NotSet);
  // Codes of 4 to 12 digits only; a refused new code costs no try.
  for (const char* bad : {"", "123", "1234567890123", "12a4", " 1234", "１２３４"})
    EXPECT_EQ(code_.Set(nullptr, bad).verdict, Verdict::Invalid) << bad;
  // The last code tried above is four full-width digits. They take 12 bytes in UTF-8, which would
  // fit the length rule, but they are not ASCII digits.
  EXPECT_FALSE(code_.IsSet());
  ASSERT_EQ(code_.Set(nullptr, "2468").verdict, Verdict::Ok);
  EXPECT_TRUE(code_.IsSet());

  EXPECT_EQ(code_.Set(nullptr, "1357").verdict, Verdict::AlreadySet);
  std::string wrong = "1357";
  // A wrong current code costs a try in Set just as in Check, so the clock has to move 1 second
  // before the next attempt.
  EXPECT_EQ(code_.Set(&wrong, "1357").verdict, Verdict::Wrong);
  clock_.Advance(1s);
  std::string right = "2468";
  EXPECT_EQ(code_.Set(&right, "13572468").verdict, Verdict::Ok);
  // The old code stops working at once, and trying it starts a new wait of its own.
  EXPECT_EQ(code_.Check("2468").verdict, Verdict::Wrong);
  clock_.Advance(1s);
  EXPECT_EQ(code_.Check("13572468").verdict, Verdict::Ok);
}

TEST_F(StaffCodeTest, WrongCodesWaitLongerThenLockForAMinute) {
  ASSERT_EQ(code_.Set(nullptr, "2468").verdict, Verdict::Ok);
  // Each wrong code, its wait, and what a try one second early gets.
  struct Step { const char* code; long long wait; };
  // The wait doubles from 1 to 8 seconds, and from the fifth wrong code on it stays at 60. Input
  // that could never be a code, such as "abcd" or "", counts like any other wrong try.
  for (Step s : {Step{"1111", 1}, {"2222", 2}, {"abcd", 4}, {"", 8}, {"5555", 60}, {"6666", 60}}) {
    auto o = code_.Check(s.code);
    EXPECT_EQ(o.verdict, Verdict::Wrong) << s.code;
    EXPECT_EQ(o.retryAfterSec, s.wait) << s.code;
    // Stops one second short of the end; for the first step that means not moving at all. The
    // early try must not lengthen the wait: after one more second the next code is judged again.
    clock_.Advance(std::chrono::seconds(s.wait) - 1s);
    // Even the right code is not looked at while the wait runs.
    auto early = code_.Check("2468");
    EXPECT_EQ(early.verdict, Verdict::Wait) << s.code;
    EXPECT_EQ(early.retryAfterSec, 1) << s.code;
    clock_.Advance(1s);
  }
  EXPECT_EQ(code_.Check("2468").verdict, Verdict::Ok);
  // A good code starts the count again.
  EXPECT_EQ(code_.Check("1111").retryAfterSec, 1);
  // A step of the wall clock neither shortens nor extends the wait.
  clock_.Set(clock_.Now() + 1h);
  EXPECT_EQ(code_.Check("2468").verdict, Verdict::Wait);
}

TEST_F(StaffCodeTest, ADamagedFileKeepsTheCodeSetAndChecksNothing) {
  // The JSON is cut off before its closing brace.
  dir_.Write("Orvo-Proxy/staff-code.json", "{\"kdf\": \"scrypt\"");
  // A file that cannot be read still counts as a set code. Otherwise damaging it would be enough
  // to let anyone choose a new first code without knowing the old one.
  EXPECT_TRUE(code_.IsSet());
  EXPECT_EQ(code_.Check("1234").verdict, Verdict::Broken);
  EXPECT_EQ(code_.Set(nullptr, "1234").verdict, Verdict::AlreadySet);
  std::string any = "1234";
  EXPECT_EQ(code_.Set(&any, "5678").verdict, Verdict::Broken);

  // Returns true when a file was removed and false when there was none. The same StaffCode object
  // sees the change at once, so it must not hold on to an earlier answer.
  ASSERT_EQ(ResetStaffCode(file()), true);
  EXPECT_FALSE(code_.IsSet());
  EXPECT_EQ(ResetStaffCode(file()), false);
  EXPECT_EQ(code_.Set(nullptr, "1234").verdict, Verdict::Ok);
}

// What the tests compare of an answer; retryAfter is empty when the header was not sent.
struct Reply {
  int status;
  std::string body;
  std::string retryAfter;
};

class StaffRoutesTest : public StaffCodeTest {
 protected:
  // The base class is complete by now, so code_ exists when the routes are registered on it. mux_
  // belongs to the derived class and is destroyed first, so the routes do not outlive the code.
  StaffRoutesTest() { RegisterStaffCode(mux_, code_); }

  // The peer defaults to a loopback address because the routes refuse others.
  Reply call(const char* method, const char* path, std::string body = "", const char* peer = "127.0.0.1:5555") {
    auto req = MakeRequest(method, path, peer);
    req.body = std::move(body);
    Recorder w;
    mux_.Serve(req, w);
    return {w.status(), w.body, w.headers.Get("Retry-After")};
  }

  http::Router mux_;
};

TEST_F(StaffRoutesTest, AnswersInGermanWithTheWait) {
  struct Case { const char* method; const char* path; const char* body; int status; const char* reply; };
  // The rows build on each other and the clock stands still. "8642" becomes the code halfway down,
  // "0000" then starts a 1 second wait, and the next two rows run into it, a change with the right
  // current code included.
  const Case cases[] = {
      {"GET", "/staff/code", "", 200, R"({"set":false})"},
      {"POST", "/staff/check", R"({"code":"1234"})", 409, R"({"error":"Es ist noch kein Personalcode festgelegt."})"},
      {"POST", "/staff/code", R"({"newCode":"12"})", 400,
       R"({"error":"Der Personalcode muss aus 4 bis 12 Ziffern bestehen."})"},
      {"POST", "/staff/code", R"({"newCode":1234})", 400, R"({"error":"Ungültige Anfrage."})"},
      {"POST", "/staff/code", "{", 400, R"({"error":"Ungültige Anfrage."})"},
      {"POST", "/staff/code", R"({"newCode":"8642"})", 200, R"({"ok":true})"},
      {"GET", "/staff/code", "", 200, R"({"set":true})"},
      {"POST", "/staff/code", R"({"newCode":"1111"})", 409,
       R"({"error":"Es ist bereits ein Personalcode festgelegt. Zum Ändern wird der bisherige Code benötigt."})"},
      {"POST", "/staff/check", R"({"code":"8642"})", 200, R"({"ok":true})"},
      {"POST", "/staff/check", R"({"code":"0000"})", 403,
       R"({"error":"Der Personalcode ist falsch.","retryAfterSec":1})"},
      {"POST", "/staff/check", R"({"code":"8642"})", 429,
       R"({"error":"Zu viele falsche Versuche. Bitte warten Sie noch 1 Sekunde.","retryAfterSec":1})"},
      {"POST", "/staff/code", R"({"code":"8642","newCode":"97531"})", 429,
       R"({"error":"Zu viele falsche Versuche. Bitte warten Sie noch 1 Sekunde.","retryAfterSec":1})"},
      {"GET", "/staff/check", "", 405, R"({"error":"Method Not Allowed"})"},
      {"DELETE", "/staff/code", "", 405, R"({"error":"Method Not Allowed"})"},
  };
  for (const Case& c : cases) {
    Reply r = call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body;
    EXPECT_EQ(r.body, std::string(c.reply) + "\n") << c.method << " " << c.path << " " << c.body;
    // Only a wrong code (403) and a running wait (429) carry Retry-After, and the value is 1
    // because just one wrong code is sent.
    bool waits = c.status == 403 || c.status == 429;
    EXPECT_EQ(r.retryAfter, waits ? "1" : "") << c.body;
  }
  clock_.Advance(1s);
  EXPECT_EQ(call("POST", "/staff/code", R"({"code":"8642","newCode":"97531"})").status, 200);
  EXPECT_EQ(call("POST", "/staff/check", R"({"code":"97531"})").status, 200);

  // The good codes above reset the count, so this first wrong one waits 1 second. The four rounds
  // below move the clock by the wait just reported and get 2, 4, 8 and then 60.
  Reply wait = call("POST", "/staff/check", R"({"code":"1"})");
  for (int i = 0; i < 4; ++i) {
    clock_.Advance(std::chrono::seconds(json::parse(wait.body)["retryAfterSec"].get<int>()));
    wait = call("POST", "/staff/check", R"({"code":"1"})");
  }
  EXPECT_EQ(wait.retryAfter, "60");
  // 30 of the 60 seconds remain, which also brings in the plural "Sekunden".
  clock_.Advance(30s);
  EXPECT_EQ(call("POST", "/staff/check", R"({"code":"97531"})").body,
            "{\"error\":\"Zu viele falsche Versuche. Bitte warten Sie noch 30 Sekunden.\",\"retryAfterSec\":30}\n");

  // Only the terminal itself reaches the routes.
  EXPECT_EQ(call("POST", "/staff/check", R"({"code":"97531"})", "192.168.1.5:4000").status, 403);
  // The wait is still running, yet remote calls get 403 and not 429: the caller's address is
  // checked before the code.
  EXPECT_EQ(call("GET", "/staff/code", "", "192.168.1.5:4000").status, 403);
}

TEST_F(StaffRoutesTest, ADamagedFileSendsStaffToTheAdministrator) {
  dir_.Write("Orvo-Proxy/staff-code.json", "garbage");
  Reply r = call("POST", "/staff/check", R"({"code":"1234"})");
  // A damaged file is a server error with a hint, not a wrong code, so it does not look like a
  // typing mistake.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body,
            "{\"detail\":\"Der Administrator kann ihn am Terminal mit \\\"orvo-agent staff-code reset\\\" "
            "zurücksetzen.\",\"error\":\"Der gespeicherte Personalcode ist beschädigt.\"}\n");
  EXPECT_EQ(call("GET", "/staff/code").body, "{\"set\":true}\n");
}

// Every log record the staff code routes write, from the first code through
// wrong ones, the lockout and a change, names no code, hash or salt.
TEST(StaffCodeLogs, NoCodeReachesALog) {
  testing::SandboxEnv box;
  testing::FakeClock clock;
  fs::path file = box.ProxyConfigDir() / "staff-code.json";
  StaffCode code(file, clock, kQuick);
  http::Router mux;
  RegisterStaffCode(mux, code);
  auto post = [&](const char* path, const std::string& body) {
    auto req = MakeRequest("POST", path);
    req.body = body;
    Recorder w;
    mux.Serve(req, w);
    return w.status();
  };
  ASSERT_EQ(post("/staff/code", R"({"newCode":"739184265"})"), 200);
  // Read before the change below, which replaces the file along with its salt and hash.
  std::string firstFile = testing::Slurp(file);
  // Five wrong codes reach the lockout, with waits of 1, 2, 4, 8 and 60 seconds. Moving 60 seconds
  // each round covers the longest, so every round starts with a code that is really checked, and
  // the change afterwards is not held up.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(post("/staff/check", R"({"code":"582039471"})"), 403);
    EXPECT_EQ(post("/staff/check", R"({"code":"739184265"})"), 429);
    clock.Advance(60s);
  }
  ASSERT_EQ(post("/staff/code", R"({"code":"739184265","newCode":"610593827"})"), 200);

  std::string logs = box.Logs();
  // Proves that the routes' messages do end up in these logs; without it, the searches below would
  // also pass on an empty log.
  EXPECT_NE(logs.find("Staff code check locked after repeated wrong codes"), std::string::npos) << logs;
  json stored = json::parse(firstFile);
  for (std::string secret : {std::string("739184265"), std::string("582039471"), std::string("610593827"),
                             stored["hash"].get<std::string>(), stored["salt"].get<std::string>()})
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace orvo::kiosk
