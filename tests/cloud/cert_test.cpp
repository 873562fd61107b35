#include "cloud/cert.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <chrono>
#include <filesystem>

#include "cloud_sandbox.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using testing::CloudSandbox;
using testing::Slurp;

TEST(Credential, SaveWritesAPrivateThreeLineFile) {
  CloudSandbox box;
  EXPECT_FALSE(cert::SaveToken(""));
  EXPECT_FALSE(fs::exists(box.tokenFile()));
  EXPECT_EQ(cert::LoadToken(), "");

  ASSERT_TRUE(cert::SaveToken("12345678901234567890"));
  EXPECT_EQ(Slurp(box.tokenFile()), "{\n  \"token\": \"12345678901234567890\"\n}");
  EXPECT_EQ(fs::status(box.tokenFile()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(cert::LoadToken(), "12345678901234567890");

  // Replacing a credential that an older version left readable makes it private.
  fs::permissions(box.tokenFile(),
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(cert::SaveToken("2"));
  EXPECT_EQ(fs::status(box.tokenFile()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(Credential, SaveFailureIsLogged) {
  CloudSandbox box;
  box.dir.Write("blocker", "a file where a folder is needed");
  box.env.Set("CERTIFICATE_TOKEN_PATH", (box.dir / "blocker" / "token.json").string());
  EXPECT_FALSE(cert::SaveToken("1"));
  EXPECT_NE(box.Log("cert.log").find("\"Failed to save token\""), std::string::npos)
      << box.Log("cert.log");
}

TEST(Credential, LoadTriesTheCandidatesInOrder) {
  CloudSandbox box;
  fs::path env = box.dir / "env-token.json";
  box.env.Set("CERTIFICATE_TOKEN_PATH", "  " + env.string() + " ");

  box.dir.Write(fs::relative(box.tokenFile(), box.dir.path()), R"({"token": "from-proxy-dir"})");
  EXPECT_EQ(cert::LoadToken(), "from-proxy-dir");
  box.dir.Write("home/certificate-token.json", R"({"token": ""})");
  EXPECT_EQ(cert::LoadToken(), "from-proxy-dir") << "an empty token does not count";
  box.dir.Write("home/certificate-token.json", R"({"token": "from-home", "other": 1})");
  EXPECT_EQ(cert::LoadToken(), "from-home");
  box.dir.Write("env-token.json", "{not json");
  EXPECT_EQ(cert::LoadToken(), "from-home") << "a malformed file is skipped";
  EXPECT_NE(box.Log("cert.log").find("\"Failed to load token\""), std::string::npos);
  box.dir.Write("env-token.json", R"({"token": "from-env"})");
  EXPECT_EQ(cert::LoadToken(), "from-env");
}

TEST(Credential, AFifoInPlaceOfTheFileDoesNotHang) {
  CloudSandbox box;
  fs::path fifo = box.dir / "token.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  box.env.Set("CERTIFICATE_TOKEN_PATH", fifo.string());
  box.dir.Write("home/certificate-token.json", R"({"token": "from-home"})");
  EXPECT_EQ(cert::LoadToken(), "from-home");
}

// The verdict on a file is kept while its identity stays; every change of the
// file must still count on the next read, the way a new enrollment does.
TEST(Credential, KeptVerdictsFollowEveryChangeOfTheFile) {
  CloudSandbox box;
  cert::SetCredentialSettleWindow(std::chrono::nanoseconds(0));
  struct Restore {
    ~Restore() { cert::SetCredentialSettleWindow(std::chrono::seconds(2)); }
  } restore;
  const fs::path file = box.tokenFile();
  const fs::path spare = box.dir / "spare.json";
  auto pinTimes = [](const fs::path& p, const struct stat& like) {
    timespec times[2] = {like.st_atim, like.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  };

  box.dir.Write(fs::relative(file, box.dir.path()), R"({"token": "aaaaaaaaaaaa"})");
  EXPECT_EQ(cert::LoadToken(), "aaaaaaaaaaaa");
  EXPECT_EQ(cert::LoadToken(), "aaaaaaaaaaaa") << "kept";

  struct {
    const char* what;
    const char* body;
    const char* expected;
  } const kCases[] = {
      {"replaced, same size and modification time", R"({"token": "bbbbbbbbbbbb"})",
       "bbbbbbbbbbbb"},
      {"replaced by an empty token", R"({"token": ""})", ""},
      {"replaced by a malformed file", "{not json at all}", ""},
      {"enrolled again", R"({"token": "cccccccccccc"})", "cccccccccccc"},
  };
  for (const auto& c : kCases) {
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    box.dir.Write("spare.json", c.body);
    pinTimes(spare, before);
    fs::rename(spare, file);
    EXPECT_EQ(cert::LoadToken(), c.expected) << c.what;
    EXPECT_EQ(cert::LoadToken(), c.expected) << c.what << ", read again";
  }

  fs::remove(file);
  EXPECT_EQ(cert::LoadToken(), "") << "a removed credential counts as not enrolled";
  box.dir.Write(fs::relative(file, box.dir.path()), R"({"token": "cccccccccccc"})");
  EXPECT_EQ(cert::LoadToken(), "cccccccccccc") << "the same file written anew";

  // A symbolic link turned to another file.
  box.dir.Write("one.json", R"({"token": "one"})");
  box.dir.Write("two.json", R"({"token": "two"})");
  fs::remove(file);
  fs::create_symlink(box.dir / "one.json", file);
  EXPECT_EQ(cert::LoadToken(), "one");
  fs::remove(file);
  fs::create_symlink(box.dir / "two.json", file);
  EXPECT_EQ(cert::LoadToken(), "two");
}

TEST(Credential, ClearRemovesOnlyTheFileItWritesTo) {
  CloudSandbox box;
  EXPECT_FALSE(cert::ClearToken()) << "nothing there";

  box.dir.Write(fs::relative(box.tokenFile(), box.dir.path()), R"({"token": "b"})");
  box.dir.Write("home/certificate-token.json", R"({"token": "a"})");
  // A non-empty file below the install root is the one written and removed.
  EXPECT_TRUE(cert::ClearToken());
  EXPECT_FALSE(fs::exists(box.Home() / "certificate-token.json"));
  EXPECT_TRUE(fs::exists(box.tokenFile()));
  EXPECT_EQ(cert::LoadToken(), "b");
  EXPECT_TRUE(cert::ClearToken());
  EXPECT_EQ(cert::LoadToken(), "");
  EXPECT_FALSE(cert::ClearToken());
}

}  // namespace
}  // namespace orvo
