// Many threads saving one file at once: every save lands whole, readers never
// see a mix of two saves, and no temporary file is left behind.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/util.h"
#include "temp_dir.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;

constexpr int kWriters = 8;
constexpr int kWritesEach = 50;

// Save i of writer w: a header naming the save, then a body whose length and
// letter depend on both, so bytes of two saves never read as one save.
std::string Content(int w, int i) {
  std::size_t len = 1 + static_cast<std::size_t>(w * 7919 + i * 104729) % 6000;
  return fmt::format("{}:{}:", w, i) + std::string(len, static_cast<char>('a' + (w * 31 + i) % 26));
}

// Whether bytes are exactly one save; names it in *which.
bool IsOneSave(const std::string& bytes, std::pair<int, int>* which = nullptr) {
  int w = -1, i = -1;
  if (std::sscanf(bytes.c_str(), "%d:%d:", &w, &i) != 2) return false;
  if (w < 0 || w >= kWriters || i < 0 || i >= kWritesEach) return false;
  if (which) *which = {w, i};
  return bytes == Content(w, i);
}

TEST(AtomicWriteConcurrency, ParallelSavesOfOneFileNeverMix) {
  testing::TempDir dir;
  fs::path target = dir / "state.json";
  ASSERT_TRUE(util::AtomicWriteFile(target, Content(0, 0), fs::perms(0644)));

  std::atomic<bool> writing{true};
  std::atomic<int> failedSaves{0}, badReads{0}, reads{0};
  std::string firstBadRead;
  {
    std::vector<std::jthread> readers;
    for (int r = 0; r < 2; ++r) {
      readers.emplace_back([&] {
        while (writing.load()) {
          std::string bytes = testing::Slurp(target);
          ++reads;
          if (!IsOneSave(bytes) && badReads++ == 0) firstBadRead = bytes.substr(0, 40);
        }
      });
    }
    {
      std::vector<std::jthread> writers;
      for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
          for (int i = 0; i < kWritesEach; ++i)
            if (!util::AtomicWriteFile(target, Content(w, i), fs::perms(0644))) ++failedSaves;
        });
      }
    }
    writing = false;
  }
  EXPECT_EQ(failedSaves.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(badReads.load(), 0) << "first bad read begins " << firstBadRead;

  // The last rename is some writer's last save.
  std::pair<int, int> which{-1, -1};
  ASSERT_TRUE(IsOneSave(testing::Slurp(target), &which));
  EXPECT_EQ(which.second, kWritesEach - 1);

  // Saves one after the other: the last one wins.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(util::AtomicWriteFile(target, Content(3, i), fs::perms(0644)));
  EXPECT_EQ(testing::Slurp(target), Content(3, 2));

  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path()))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"state.json"});
}

}  // namespace
}  // namespace orvo
