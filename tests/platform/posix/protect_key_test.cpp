/*
 * Tests the key file behind Protect and Unprotect on POSIX: where it is created, with which
 * permissions, and when it is refused. Each test points XDG_CONFIG_HOME at its own temporary
 * folder before the first call, so it starts without a key. Tests then seal a value, change the
 * key file or the environment, and look at how opening it fails.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "env_guard.h"
#include "platform/protect.h"
#include "temp_dir.h"

namespace orvo::platform {
namespace {

namespace fs = std::filesystem;
using orvo::testing::EnvGuard;
using orvo::testing::TempDir;

class KeyFileTest : public ::testing::Test {
 protected:
  KeyFileTest() { env.Set("XDG_CONFIG_HOME", dir.path().string()); }
  fs::path keyPath() const { return dir / "TarnwickSystems/Orvo-Protect/key"; }
  // Keeps only the permission bits; st_mode also carries the file type.
  static unsigned mode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }

  TempDir dir;
  EnvGuard env;
};

TEST_F(KeyFileTest, FirstProtectCreatesAPrivateKey) {
  ASSERT_TRUE(Protect("secret"));
  ASSERT_TRUE(fs::exists(keyPath()));
  EXPECT_EQ(mode(keyPath()), 0600u);
  EXPECT_EQ(mode(keyPath().parent_path()), 0700u);
  EXPECT_EQ(fs::file_size(keyPath()), 32u);
  // Later values use the same key.
  std::string key = orvo::testing::Slurp(keyPath());
  ASSERT_TRUE(Protect("other"));
  EXPECT_EQ(orvo::testing::Slurp(keyPath()), key);
}

TEST_F(KeyFileTest, AnotherAccountsKeyCannotOpenTheValue) {
  auto sealed = Protect("secret");
  ASSERT_TRUE(sealed);
  TempDir other;
  env.Set("XDG_CONFIG_HOME", other.path().string());
  // Creates a key in the second folder. Without it Unprotect would fail with NotFound for a
  // missing key, not because the key is the wrong one.
  ASSERT_TRUE(Protect("makes a key of its own"));
  auto r = Unprotect(*sealed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::PermissionDenied);
}

TEST_F(KeyFileTest, MissingKeyFailsUnprotectWithoutCreatingOne) {
  auto sealed = Protect("secret");
  ASSERT_TRUE(sealed);
  fs::remove(keyPath());
  auto r = Unprotect(*sealed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::NotFound);
  EXPECT_NE(r.error().message.find(keyPath().string()), std::string::npos);
  EXPECT_FALSE(fs::exists(keyPath()));
}

TEST_F(KeyFileTest, KeyReadableByOthersOrDamagedIsRefused) {
  auto sealed = Protect("secret");
  ASSERT_TRUE(sealed);
  // The key bytes are unchanged, so the refusal comes from the mode alone, for sealing as well as
  // opening.
  fs::permissions(keyPath(), fs::perms(0644));
  EXPECT_EQ(Unprotect(*sealed).error().code, ErrorCode::PermissionDenied);
  EXPECT_EQ(Protect("x").error().code, ErrorCode::PermissionDenied);

  // One key is 5 bytes and one 64, where a good one has 32. The mode is put back to 0600 so that
  // only the content can be the reason.
  for (std::string damaged : {std::string("short"), std::string(64, 'k')}) {
    fs::remove(keyPath());
    dir.Write("TarnwickSystems/Orvo-Protect/key", damaged);
    fs::permissions(keyPath(), fs::perms(0600));
    EXPECT_FALSE(Unprotect(*sealed));
    EXPECT_FALSE(Protect("x"));
  }

  fs::remove(keyPath());
  // The link points at a name that does not exist; Protect must not create a key through it.
  fs::create_symlink(dir / "elsewhere", keyPath());
  EXPECT_FALSE(Protect("x"));
}

TEST_F(KeyFileTest, FallsBackToHomeConfigWhenXdgIsUnsetOrRelative) {
  // HOME is redirected too, so the fallback does not touch the real home folder.
  TempDir home;
  env.Set("HOME", home.path().string());
  for (bool relative : {false, true}) {
    if (relative)
      env.Set("XDG_CONFIG_HOME", "relative/dir");
    else
      env.Unset("XDG_CONFIG_HOME");
    ASSERT_TRUE(Protect("secret"));
    EXPECT_TRUE(fs::exists(home / ".config/TarnwickSystems/Orvo-Protect/key"));
  }
}

TEST_F(KeyFileTest, ProcessesCreatingTheKeyAtOnceAgreeOnOne) {
  std::vector<std::string> sealed(6);
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < sealed.size(); ++i) {
      threads.emplace_back([&sealed, i] { sealed[i] = Protect("secret").value_or(""); });
    }
  }
  // The inner scope has joined the threads. A value sealed under a key that lost the race could
  // not be opened with the one left on disk.
  for (const auto& s : sealed) EXPECT_EQ(Unprotect(s).value_or("?"), "secret");
}

}  // namespace
}  // namespace orvo::platform
