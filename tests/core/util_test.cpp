/*
 * Checks helpers for ids, timestamps, file writes, JSON text and digests against fixed values or
 * the real file system. The write tests use temporary folders and compare the folder listing with
 * the one expected name, so a leftover temporary file fails them on success and on failure alike.
 * A fake clock makes the current time a known value.
 */
#include "core/util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <set>

#include "core/json.h"
#include "fake_clock.h"
#include "file_size_limit.h"
#include "temp_dir.h"

namespace orvo {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

TEST(Util, NewUUIDIsVersion4AndUnique) {
  // The fixed 4 is the version digit, and [89ab] is the variant, whose two top bits are 10.
  std::regex re("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = util::NewUUID();
    EXPECT_TRUE(std::regex_match(id, re)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Util, ISOTimestampsHaveMillisecondsAndZ) {
  Clock::time_point t{seconds(1740816930)};
  EXPECT_EQ(util::FormatISO(t), "2025-03-01T08:15:30.000Z");
  EXPECT_EQ(util::FormatISO(t + milliseconds(123)), "2025-03-01T08:15:30.123Z");
  // Fractions are cut, not rounded: 999999 microseconds give .999, where rounding would move on to
  // second 31.
  EXPECT_EQ(util::FormatISO(t + microseconds(999999)), "2025-03-01T08:15:30.999Z");
  testing::FakeClock clock(t + milliseconds(7));
  EXPECT_EQ(util::NowISO(clock), "2025-03-01T08:15:30.007Z");
  EXPECT_EQ(util::FormatDate(t), "2025-03-01");
}

// The names in a folder; a write leaves only its target behind.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // A directory iterator promises no order, so the names are sorted before they are compared.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Util, AtomicWriteCreatesFoldersReplacesAndSetsTheModeAskedFor) {
  testing::TempDir dir;
  fs::path target = dir / "a/b/state.json";
  // The mode is set as asked, not narrowed by the umask.
  mode_t oldMask = ::umask(022);
  // Under umask 022 a plain create with 0666 would give 0644, so reading back 0666 shows that the
  // mode was applied separately. The old mask is restored before the asserts, which may leave the
  // test early.
  auto first = util::AtomicWriteFile(target, "one", fs::perms(0666));
  ::umask(oldMask);
  ASSERT_TRUE(first) << first.error().message;
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);

  // The new file takes the mode asked for now and does not inherit 0666 from the file it replaces.
  ASSERT_TRUE(util::AtomicWriteFile(target, "two", fs::perms(0600)));
  EXPECT_EQ(testing::Slurp(target), "two");
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Names(target.parent_path()), std::vector<std::string>{"state.json"});
}

// Every way a write can fail after its temporary file exists: the error is
// returned, the old content stays and no temporary file is left.
TEST(Util, AtomicWriteFailureKeepsTheOldFileAndRemovesTheTemp) {
  struct Case {
    const char* name;
    // Puts the obstacle or the old content at the target before the write is tried.
    std::function<void(const fs::path& target)> arrange;
    rlim_t sizeLimit;  // 0: none
  } cases[] = {
      {"rename over a non-empty folder",
       [](const fs::path& t) { fs::create_directories(t / "occupied"); }, 0},
      {"write beyond the file size limit", [](const fs::path& t) { std::ofstream(t) << "old"; },
       1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    fs::path target = dir / "target";
    c.arrange(target);
    std::string before = fs::is_regular_file(target) ? testing::Slurp(target) : "";
    Result<> r;
    {
      // The limit object lives just for this block, so it is gone before the results are checked.
      // The 5000 bytes exceed the limit of 1000 in the second row; the first row runs without one.
      std::optional<testing::FileSizeLimit> limit;
      if (c.sizeLimit) limit.emplace(c.sizeLimit);
      r = util::AtomicWriteFile(target, std::string(5000, 'x'), fs::perms(0644));
    }
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().message.empty());
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"target"});
    if (fs::is_regular_file(target)) {
      EXPECT_EQ(testing::Slurp(target), before);
    }
  }
}

TEST(Json, EscapesHtmlCharactersAndKeepsKeyOrder) {
  json v = {{"z", "a<b>&c"}, {"a", 1}};
  // Type json sorts its keys, so a comes before z here although z was given first; ordered_json
  // below keeps the order of insertion.
  EXPECT_EQ(DumpJSON(v), R"({"a":1,"z":"a\u003cb\u003e\u0026c"})");
  ordered_json o;
  o["z"] = 1;
  o["a"] = 2;
  EXPECT_EQ(DumpJSON(o, 2), "{\n  \"z\": 1,\n  \"a\": 2\n}");
  // A byte that is not valid UTF-8 becomes U+FFFD (EF BF BD) in the output instead of raising an
  // error.
  EXPECT_EQ(DumpJSON(json(std::string("\xff"))), "\"\xEF\xBF\xBD\"");
}

}  // namespace
TEST(Util, HexAndSha256) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  // Every byte gives two digits, so the leading zeros of 00 and 0f are kept.
  EXPECT_EQ(util::HexLower(bytes), "000fa0ff");
  EXPECT_EQ(util::Sha256Hex("abc").value(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace orvo
