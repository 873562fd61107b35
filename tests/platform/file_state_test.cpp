/*
 * Checks that a file's recorded state tells an untouched file from one replaced at the same path,
 * using real files in a temporary folder.
 */
#include "platform/file_state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace orvo::platform {
namespace {

namespace fs = std::filesystem;

TEST(FileState, TellsSizeKindAndWhichFileItIs) {
  // The random suffix keeps runs that share the temp folder apart.
  fs::path dir =
      fs::temp_directory_path() / ("orvo-file-state-" + std::to_string(std::random_device()()));
  fs::create_directories(dir);
  std::ofstream(dir / "a", std::ios::binary) << "AAAA";
  std::ofstream(dir / "b", std::ios::binary) << "BBBB";

  auto a = StatFile(dir / "a");
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_TRUE(a->regular);
  EXPECT_EQ(a->size, 4u);
  EXPECT_EQ(StatFile(dir / "a").value(), *a) << "an untouched file reads the same";

  // Another file renamed over the path is another file, even at equal size.
  FileState b = StatFile(dir / "b").value();
  // Both files exist at this moment, so their ids must differ.
  EXPECT_NE(b.fileId, a->fileId);
  fs::rename(dir / "b", dir / "a");
  FileState replaced = StatFile(dir / "a").value();
  // A rename moves the file itself, so b's id is now found under a's path, although the size is
  // still 4.
  EXPECT_EQ(replaced.fileId, b.fileId);
  EXPECT_EQ(replaced.device, a->device);
  EXPECT_NE(replaced, *a);

  EXPECT_FALSE(StatFile(dir).value().regular);
  auto missing = StatFile(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::NotFound);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orvo::platform
