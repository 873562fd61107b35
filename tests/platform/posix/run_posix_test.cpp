/*
 * Runs real shell commands and checks what the caller gets back: exit result, captured output,
 * time-outs and which processes survive. Scripts report process ids through files in a temporary
 * folder, so a test can look for them after the run has ended. The PowerShell tests put a shell
 * script named pwsh first on PATH, so they check the call itself without needing PowerShell.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "env_guard.h"
#include "platform/process.h"
#include "temp_dir.h"

namespace orvo::platform {
namespace {

namespace fs = std::filesystem;
using orvo::testing::EnvGuard;
using orvo::testing::Slurp;
using orvo::testing::TempDir;
using std::chrono::milliseconds;

// For runs that should end by themselves; reaching this limit means a hang.
constexpr milliseconds kGenerous{30000};

// Alive and not a zombie waiting for a parent that is gone.
bool alive(pid_t pid) {
  // The state letter follows the program name, which stands in parentheses and may itself contain
  // one, hence the search for the last. In "42 (sleep) S" it is two characters after it. A process
  // that is gone gives no text and counts as not alive.
  std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Waits up to two seconds, 200 times 10 ms, for the script to write its id. If nothing comes the
// result is 0, which callers must not take for a process.
pid_t readPid(const fs::path& p) {
  for (int i = 0; i < 200 && Slurp(p).empty(); ++i) std::this_thread::sleep_for(milliseconds(10));
  return static_cast<pid_t>(std::atol(Slurp(p).c_str()));
}

fs::path writeScript(const TempDir& dir, const std::string& name, const std::string& body) {
  fs::path p = dir.Write(name, "#!/bin/sh\n" + body);
  fs::permissions(p, fs::perms(0755));
  return p;
}

TEST(RunPosix, TimeOutKillsEverythingTheProgramStarted) {
  TempDir dir;
  // The script starts sleep in the background, writes its id to the file named by the first
  // argument, and waits. Killing only the shell would leave the sleep running.
  auto script = writeScript(dir, "tree.sh", "sleep 60 &\necho $! > \"$1\"\nwait\n");
  auto r = platform::Run(milliseconds(300), script.string(), {(dir / "pid").string()});
  EXPECT_EQ(r.error.value_or(Error{}).message, "command timed out");
  pid_t grandchild = readPid(dir / "pid");
  ASSERT_GT(grandchild, 0);
  // Death after a kill is not instant, so allow it up to a second.
  for (int i = 0; i < 100 && alive(grandchild); ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_FALSE(alive(grandchild));
}

TEST(RunPosix, OutputBeforeTheTimeOutIsKept) {
  // The program never ends by itself, so both texts must have been collected while it ran. They
  // are compared without their final newline.
  auto r = platform::Run(milliseconds(300), "/bin/sh",
                         {"-c", "echo started; echo oops >&2; exec sleep 60"});
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.stdout_text, "started");
  EXPECT_EQ(r.stderr_text, "oops");
}

TEST(RunPosix, BackgroundProgramHoldingTheOutputDoesNotHoldTheCaller) {
  TempDir dir;
  auto start = std::chrono::steady_clock::now();
  // The background sleep inherits the output pipe and keeps it open for 30 seconds. A caller that
  // read until end of file would wait that long, hence the five-second bound.
  auto r = platform::Run(kGenerous, "/bin/sh",
                         {"-c", "sleep 30 & echo $! > " + (dir / "pid").string() + "; echo done"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(5000));
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.stdout_text, "done");
  ::kill(readPid(dir / "pid"), SIGKILL);
}

TEST(RunPosix, DeathBySignalIsAFailure) {
  // The shell signals itself; SIGTERM is number 15.
  auto r = platform::Run(kGenerous, "/bin/sh", {"-c", "kill -TERM $$"});
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error.value_or(Error{}).message, "signal: 15");
}

TEST(RunPosix, InputIsEmptyAndNothingPassesThroughAShell) {
  // Without arguments cat copies its input until it ends, so a quick success shows that the input
  // is at its end from the start.
  auto r = platform::Run(kGenerous, "cat", {});
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.stdout_text, "");
  auto echo = platform::Run(kGenerous, "echo", {"$HOME", "a;b", "`id`"});
  EXPECT_EQ(echo.stdout_text, "$HOME a;b `id`");
}

class PowerShellTest : public ::testing::Test {
 protected:
  // The test folder comes first, so a script placed there wins, while the system folders still
  // supply sleep.
  void usePath(const fs::path& dir) { env.Set("PATH", dir.string() + ":/usr/bin:/bin"); }
  TempDir dir;
  EnvGuard env;
};

TEST_F(PowerShellTest, MissingPwshFailsClearly) {
  usePath(dir.path());
  EXPECT_EQ(PowerShellPath(), "pwsh");
  auto r = RunPowerShell(kGenerous, "Get-Date");
  EXPECT_FALSE(r.success);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, ErrorCode::NotFound);
  EXPECT_NE(r.error->message.find("pwsh"), std::string::npos);
}

TEST_F(PowerShellTest, RunsPwshWithTheFixedSwitchesAndTheScriptAsOneArgument) {
  // Prints each argument in brackets on its own line, so a script split at its spaces or at the
  // pipe sign would show up as extra lines.
  auto pwsh = writeScript(dir, "pwsh", "for a in \"$@\"; do echo \"[$a]\"; done\n");
  usePath(dir.path());
  EXPECT_EQ(PowerShellPath(), pwsh.string());
  auto r = RunPowerShell(kGenerous, "Get-Service 'Orvo Local' | Restart-Service");
  ASSERT_TRUE(r.success);
  EXPECT_EQ(r.stdout_text,
            "[-NoProfile]\n[-NonInteractive]\n[-ExecutionPolicy]\n[Bypass]\n[-Command]\n"
            "[Get-Service 'Orvo Local' | Restart-Service]");
}

TEST_F(PowerShellTest, ScriptThatSleepsPastTheLimitTimesOut) {
  // exec keeps the process id, so the id written by the shell is also that of the sleep.
  writeScript(dir, "pwsh", "echo $$ > \"" + (dir / "pid").string() + "\"\nexec sleep 60\n");
  usePath(dir.path());
  auto start = std::chrono::steady_clock::now();
  auto r = RunPowerShell(milliseconds(300), "Start-Sleep -Seconds 60");
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(5000));
  EXPECT_EQ(r.error.value_or(Error{}).message, "command timed out");
  EXPECT_FALSE(alive(readPid(dir / "pid")));
}

}  // namespace
}  // namespace orvo::platform
