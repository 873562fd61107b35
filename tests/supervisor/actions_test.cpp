// What the actions run: the systemctl calls on Linux and the PowerShell
// scripts of the Windows build, recorded by a fake runner.

#include "supervisor/actions.h"

#include <gtest/gtest.h>

namespace orvo::supervisor {
namespace {

// Checks that each supervisor action turns into the exact command expected, without running
// anything. A recording runner takes the place of the real one: the actions call its two
// functions, it notes time limit, program and arguments, and hands back a result the test has set.
// Tests then compare the whole list of calls, so order and time limits count as much as the text.
struct Call {
  long long limitMs;
  std::string program;
  std::vector<std::string> args;
  // Compares member by member, which lets EXPECT_EQ compare whole call lists.
  bool operator==(const Call&) const = default;
};

class RecordingRunner {
 public:
  // Both functions capture this object, so it must outlive the Operations built from it. They read
  // the result at call time, so a test can change it after building the actions.
  Runner runner() {
    return Runner{
        .run = [this](platform::TimeLimit limit, const std::string& program,
                      const std::vector<std::string>& args) {
          calls.push_back({limit.count(), program, args});
          return result;
        },
        .powerShell = [this](platform::TimeLimit limit, const std::string& script) {
          // A script has no program of its own, so it is recorded under a fixed name with the
          // whole text as one argument.
          calls.push_back({limit.count(), "powershell", {script}});
          return result;
        },
    };
  }
  std::vector<Call> calls;
  platform::RunResult result{.success = true};
};

TEST(LinuxActions, SystemctlForTheAgentTheKioskBrowserAndTheReboot) {
  RecordingRunner rec;
  Options options;
  Operations ops = linuxActions(options, rec.runner());
  EXPECT_TRUE(ops.isEdgeRunning());
  ops.restartService();
  ops.startEdgeKiosk();
  ops.restartEdgeKiosk();
  ops.reboot();
  // Limits are in milliseconds: the two restarts get 60 s, the other calls 30 s.
  std::vector<Call> want = {
      {30000, "systemctl", {"is-active", "--quiet", "orvo-kiosk.service"}},
      {60000, "systemctl", {"restart", "orvo-agent.service"}},
      {30000, "systemctl", {"start", "orvo-kiosk.service"}},
      {60000, "systemctl", {"restart", "orvo-kiosk.service"}},
      {30000, "systemctl", {"reboot"}},
  };
  EXPECT_EQ(rec.calls, want);

  // On Linux the success of is-active alone decides whether the browser counts as running.
  rec.result = platform::RunResult{.success = false, .error = Error{ErrorCode::Unknown, "exit status 3"}};
  EXPECT_FALSE(ops.isEdgeRunning());
  ops.restartService();  // a failed action is only judged by the next tick
}

TEST(LinuxActions, UnitNamesFromTheOptions) {
  RecordingRunner rec;
  Options options;
  options.serviceUnit = "agent.service";
  options.kioskUnit = "browser.service";
  Operations ops = linuxActions(options, rec.runner());
  ops.restartService();
  (void)ops.isEdgeRunning();
  // Stops the test before the indexing below if a call is missing.
  ASSERT_EQ(rec.calls.size(), 2u);
  EXPECT_EQ(rec.calls[0].args, (std::vector<std::string>{"restart", "agent.service"}));
  EXPECT_EQ(rec.calls[1].args, (std::vector<std::string>{"is-active", "--quiet", "browser.service"}));
}

TEST(WindowsActions, ThePowerShellScriptsAsWritten) {
  RecordingRunner rec;
  // The Windows check reads a process count from the output, so success alone would not do.
  rec.result.stdout_text = "1";
  Operations ops = windowsActions(rec.runner());
  EXPECT_TRUE(ops.isEdgeRunning());
  ops.restartService();
  ops.startEdgeKiosk();
  ops.restartEdgeKiosk();
  ops.reboot();
  // The single quotes belong to the script: PowerShell passes the browser arguments as one string.
  const std::string edgeArgs =
      "'--kiosk http://localhost:3000/ --edge-kiosk-type=fullscreen --no-first-run --disable-pinch "
      "--autoplay-policy=no-user-gesture-required'";
  std::vector<Call> want = {
      {30000, "powershell", {"(Get-Process -Name msedge -ErrorAction SilentlyContinue | Measure-Object).Count"}},
      {60000,
       "powershell",
       {"if (Get-ScheduledTask -TaskName 'OrvoLocal' -ErrorAction SilentlyContinue) { Stop-ScheduledTask "
        "-TaskName 'OrvoLocal' -ErrorAction SilentlyContinue; Start-Sleep -Seconds 2; Start-ScheduledTask "
        "-TaskName 'OrvoLocal' -ErrorAction SilentlyContinue } else { Restart-Service -Name 'OrvoLocal' "
        "-Force -ErrorAction SilentlyContinue }"}},
      {30000,
       "powershell",
       {"if (-not (Get-Process msedge -ErrorAction SilentlyContinue)) { Start-Process msedge.exe "
        "-ArgumentList " + edgeArgs + " }"}},
      {60000,
       "powershell",
       {"Stop-Process -Name msedge -Force -ErrorAction SilentlyContinue; Start-Sleep -Seconds 3; "
        "Start-Process msedge.exe -ArgumentList " + edgeArgs}},
      {30000, "powershell", {"Restart-Computer -Force"}},
  };
  EXPECT_EQ(rec.calls, want);
}

TEST(WindowsActions, EdgeRunsWhenTheCountIsAbove0) {
  auto says = [](bool success, std::string out) {
    return edgeCountSaysRunning(platform::RunResult{.success = success, .stdout_text = std::move(out)});
  };
  EXPECT_TRUE(says(true, "3"));
  // Whitespace around the number is accepted, as console output ends with a line break.
  EXPECT_TRUE(says(true, " 12\r\n"));
  EXPECT_FALSE(says(true, "0"));
  EXPECT_FALSE(says(true, ""));
  EXPECT_FALSE(says(true, "-1"));
  // Text after the number makes the whole output invalid; the leading 2 is not used.
  EXPECT_FALSE(says(true, "2 processes"));
  // A failed run counts as not running, whatever it printed.
  EXPECT_FALSE(says(false, "3"));
}

}  // namespace
}  // namespace orvo::supervisor
