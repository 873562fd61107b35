/*
 * Tests how the signed-in desktop user is found and how a program is started in that user's
 * session. A fake loginctl on PATH supplies the session data, so the lookup does not depend on who
 * is signed in. Starting a program as another user needs root, so those tests skip themselves
 * without it, and the last one covers the ordinary user in both cases.
 */
#include "platform/posix/session.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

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

constexpr milliseconds kGenerous{30000};
// The usual id of the account "nobody" on Linux; the cases below expect that name for it.
constexpr uid_t kNobody = 65534;

// A loginctl on PATH that reports one session with the given properties.
class SessionTest : public ::testing::Test {
 protected:
  // Answers show-seat with the session id and show-session only for that same id, so the lookup
  // must pass on what it was given. The properties serve as printf's format, which turns each \n
  // in them into a line break.
  void fakeLoginctl(const std::string& seat, const std::string& properties) {
    fs::path p = dir.Write("bin/loginctl",
                           "#!/bin/sh\ncase \"$1\" in\n"
                           "show-seat) printf '%s\\n' '" +
                               seat +
                               "' ;;\n"
                               "show-session) [ \"$2\" = \"" +
                               seat + "\" ] && printf '" + properties + "' ;;\nesac\n");
    fs::permissions(p, fs::perms(0755));
    env.Set("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
  }
  TempDir dir;
  EnvGuard env;
};

TEST_F(SessionTest, FindsTheLocalGraphicalSessionOnly) {
  struct Case {
    std::string seat, props;
    bool found;
  } cases[] = {
      {"c2", "User=65534\\nType=x11\\nDisplay=:5\\nRemote=no\\nState=active\\n", true},
      {"c2", "User=65534\\nType=wayland\\nDisplay=\\nRemote=no\\nState=active\\n", true},
      {"c2", "User=65534\\nType=x11\\nDisplay=:5\\nRemote=yes\\nState=active\\n", false},
      {"c2", "User=65534\\nType=tty\\nRemote=no\\nState=active\\n", false},
      {"c2", "User=abc\\nType=x11\\nRemote=no\\nState=active\\n", false},
      {"c2", "User=4000000\\nType=x11\\nRemote=no\\nState=active\\n", false},  // no such user
      {"", "User=65534\\nType=x11\\n", false},
  };
  for (const auto& c : cases) {
    fakeLoginctl(c.seat, c.props);
    auto user = detail::findConsoleUser();
    EXPECT_EQ(user.has_value(), c.found) << c.props;
    // Only the x11 row that is found carries a display to compare; the wayland row leaves it
    // empty.
    if (user && c.props.find("x11") != std::string::npos) {
      EXPECT_EQ(user->uid, kNobody);
      EXPECT_EQ(user->name, "nobody");
      EXPECT_EQ(user->display, ":5");
    }
  }
}

TEST_F(SessionTest, RootWithoutAConsoleUserFails) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // This folder is never created, so the search along PATH finds nothing.
  env.Set("PATH", (dir / "empty").string());  // no loginctl, so no session
  auto r = RunInActiveSession(kGenerous, "/bin/true", {});
  EXPECT_FALSE(r.success);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message, "keine interaktive Benutzersitzung verfügbar");
}

TEST_F(SessionTest, RootStartsTheProgramAsTheConsoleUserWithTheirEnvironment) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // The program runs as nobody and has to create its output file in this folder.
  fs::permissions(dir.path(), fs::perms(0777));
  fakeLoginctl("c2", "User=65534\\nType=x11\\nDisplay=:5\\nRemote=no\\nState=active\\n");
  // Set only in the caller's environment; the empty brackets in the result show that it was not
  // handed on.
  env.Set("ORVO_AGENT_ONLY", "leaks");
  fs::path out = dir / "out";
  // The result is written to a file because output is not captured on this path, which the empty
  // stdout_text below confirms. The exit code still comes back: 4 gives "exit status 4".
  auto r = RunInActiveSession(kGenerous, "/bin/sh",
                              {"-c", "echo \"$(id -u) $DISPLAY $HOME [$ORVO_AGENT_ONLY]\" > " +
                                         out.string() + "; echo not captured; exit 4"});
  EXPECT_EQ(r.error.value_or(Error{}).message, "exit status 4");
  EXPECT_EQ(r.stdout_text, "");
  EXPECT_EQ(Slurp(out), "65534 :5 /nonexistent []\n");

  auto slow = RunInActiveSession(milliseconds(300), "/bin/sleep", {"60"});
  EXPECT_EQ(slow.error.value_or(Error{}).message, "command timed out");
}

TEST_F(SessionTest, AUserProcessRunsTheProgramVisiblyItself) {
  // As root, check it from a child process that has become an ordinary user.
  auto check = [] {
    // Without root the program runs directly as the caller and its output is captured, unlike in
    // the root case above.
    auto r = RunInActiveSession(kGenerous, "/bin/sh", {"-c", "echo \"here $(id -u)\""});
    return r.success && r.stdout_text == "here " + std::to_string(::geteuid());
  };
  if (::geteuid() != 0) {
    EXPECT_TRUE(check());
    return;
  }
  // Giving up root cannot be undone, so it happens in a child and the tests that follow keep their
  // rights.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group has to change first; after setuid the process no longer has the right to change
    // it. The child reports through its exit status, since test results recorded in its memory
    // would not reach the parent.
    bool ok = ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0 && check();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace orvo::platform
