/*
 * Covers behaviour specific to Windows: paths with blanks, large exit codes, batch files, the
 * PowerShell lookup, sessions and network drives. Child runs use the same modes of the test binary
 * as the portable tests, while ScratchDir and ScopedEnv set up files and environment and undo that
 * when they leave scope. The environment belongs to the whole process, so a ScopedEnv must not
 * overlap with code in other threads that depends on the same variable.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "helpers.h"
#include "platform/network_drive.h"
#include "platform/process.h"
#include "platform/windows/win.h"

namespace orvo::platform {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::Child;
using testing::SelfPath;

constexpr milliseconds kGenerous{30000};

std::string utf8(const fs::path& p) {
  return detail::narrow(p.wstring());
}
// Goes through UTF-16, because a path built straight from a narrow string is read in the system's
// code page and non-ASCII names would change.
fs::path pathOf(const std::string& utf8_path) {
  return fs::path(detail::widen(utf8_path));
}

class ScratchDir {
 public:
  ScratchDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("orvo test " + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~ScratchDir() {
    // With an error code remove_all reports a failure instead of throwing, which in a destructor
    // would end the program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Sets an environment variable for one test.
class ScopedEnv {
 public:
  ScopedEnv(const wchar_t* name, const std::wstring* value) : name_(name) {
    wchar_t buf[32767];
    DWORD n = ::GetEnvironmentVariableW(name, buf, 32767);
    // A length of 0 leaves old_ empty, and the destructor then deletes the variable.
    if (n > 0) old_ = std::wstring(buf, n);
    ::SetEnvironmentVariableW(name, value ? value->c_str() : nullptr);
  }
  ~ScopedEnv() { ::SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }

 private:
  // Only the pointer is kept, so the name must outlive the object, as a literal does.
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

TEST(RunWindows, ProgramInAFolderWithBlanksStarts) {
  ScratchDir dir;
  fs::path copy = dir.path() / "child copy.exe";
  fs::copy_file(pathOf(SelfPath()), copy);
  auto r = platform::Run(kGenerous, utf8(copy), Child("print", "from the copy", ""));
  EXPECT_TRUE(r.success) << (r.error ? r.error->message : "");
  EXPECT_EQ(r.stdout_text, "from the copy");
}

TEST(RunWindows, LargeExitCodesAreShownUnsigned) {
  // The code is read as unsigned 32 bits: 4294967296 - 1073741819 = 3221225477.
  auto r = platform::Run(kGenerous, SelfPath(), Child("exit", "-1073741819"));
  EXPECT_EQ(r.error.value_or(Error{}).message, "exit status 3221225477");
}

TEST(RunWindows, BatchFilesAreRefused) {
  ScratchDir dir;
  fs::path bat = dir.path() / "x.bat";
  std::ofstream(bat) << "@echo %1\r\n";
  auto r = platform::Run(kGenerous, utf8(bat), {"a&calc"});
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error.value_or(Error{}).code, ErrorCode::InvalidArgument);
}

TEST(RunWindows, PowerShellPathPrefersTheSystemCopy) {
  ScratchDir dir;
  fs::path ps = dir.path() / "System32" / "WindowsPowerShell" / "v1.0" / "powershell.exe";
  fs::create_directories(ps.parent_path());
  std::ofstream(ps) << "";
  std::wstring root = dir.path().wstring();
  {
    ScopedEnv env(L"SystemRoot", &root);
    EXPECT_EQ(pathOf(PowerShellPath()), ps);
  }
  {
    ScopedEnv env(L"SystemRoot", nullptr);
    EXPECT_EQ(PowerShellPath(), "powershell.exe");
  }
}

TEST(RunWindows, OutsideSessionZeroTheActiveSessionRunIsAVisibleRun) {
  DWORD session = 0;
  ASSERT_TRUE(::ProcessIdToSessionId(::GetCurrentProcessId(), &session));
  if (session == 0) GTEST_SKIP() << "runs in session 0";
  auto r = RunInActiveSession(kGenerous, SelfPath(), Child("print", "shown", ""));
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.stdout_text, "shown");
  auto slow = RunInActiveSession(milliseconds(300), SelfPath(), Child("sleep", "60000"));
  EXPECT_EQ(slow.error.value_or(Error{}).message, "command timed out");
}

TEST(NetworkDrive, UnmappedOrMalformedDrivesGiveNothing) {
  // Q: is well formed, so its empty result relies on no network drive being mapped to that letter.
  for (std::string drive : {"", "Q", "Q:", "1:", "QQ:", "Q:\\x"}) {
    EXPECT_EQ(NetworkDriveUNC(drive), "") << drive;
  }
}

}  // namespace
}  // namespace orvo::platform
