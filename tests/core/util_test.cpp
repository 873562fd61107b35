#include "core/util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <set>

#include "core/json.h"
#include "fake_clock.h"
#include "temp_dir.h"

namespace orvo {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

TEST(Util, NewUUIDIsVersion4AndUnique) {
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
  EXPECT_EQ(util::FormatISO(t + microseconds(999999)), "2025-03-01T08:15:30.999Z");
  testing::FakeClock clock(t + milliseconds(7));
  EXPECT_EQ(util::NowISO(clock), "2025-03-01T08:15:30.007Z");
  EXPECT_EQ(util::FormatDate(t), "2025-03-01");
}

TEST(Util, AtomicWriteCreatesFoldersReplacesAndLeavesNoTemp) {
  testing::TempDir dir;
  fs::path target = dir / "a/b/state.json";
  ASSERT_TRUE(util::AtomicWriteFile(target, "one", fs::perms(0600)));
  ASSERT_TRUE(util::AtomicWriteFile(target, "two", fs::perms(0600)));
  EXPECT_EQ(testing::Slurp(target), "two");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int files = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(target.parent_path())) ++files;
  EXPECT_EQ(files, 1);
}

TEST(Util, AtomicWriteFailsWhenRenameIsImpossibleAndRemovesTemp) {
  testing::TempDir dir;
  fs::path target = dir / "target";
  fs::create_directories(target / "occupied");  // a non-empty folder cannot be renamed over
  auto r = util::AtomicWriteFile(target, "x", fs::perms(0644));
  ASSERT_FALSE(r);
  for (auto& e : fs::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().extension(), "") << e.path();
}

TEST(Json, EscapesHtmlCharactersAndKeepsKeyOrder) {
  json v = {{"z", "a<b>&c"}, {"a", 1}};
  EXPECT_EQ(DumpJSON(v), R"({"a":1,"z":"a\u003cb\u003e\u0026c"})");
  ordered_json o;
  o["z"] = 1;
  o["a"] = 2;
  EXPECT_EQ(DumpJSON(o, 2), "{\n  \"z\": 1,\n  \"a\": 2\n}");
  EXPECT_EQ(DumpJSON(json(std::string("\xff"))), "\"\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace orvo
