// A root agent is the Linux counterpart of a Windows service in session 0: it
// has no desktop, so programs that must show a window start as the user
// logged in at the graphical console, with that user's environment.

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <map>

#include "platform/posix/child.h"
#include "platform/posix/session.h"

namespace orvo::platform::detail {

namespace {

// Applies to each loginctl call, so findConsoleUser, which makes two, can wait about twice as
// long.
constexpr TimeLimit kLoginctlLimit{5000};

// Splits each line at its first '=', so a value may contain more of them: "Type=x11" and
// "Display=:0" give x11 and ":0". Lines without '=' are skipped, and of a repeated key the first
// value stays.
std::map<std::string, std::string> parseProperties(std::string_view text) {
  std::map<std::string, std::string> props;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (auto eq = line.find('='); eq != std::string_view::npos) {
      props.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
  }
  return props;
}

// Built from the user record alone, never from environ, so no variable of the root process gets
// through. For uid 1000 the runtime folder is /run/user/1000.
std::vector<std::string> userEnvironment(const ConsoleUser& user) {
  std::string runtime = "/run/user/" + std::to_string(user.uid);
  std::vector<std::string> env = {
      "HOME=" + user.home,
      "USER=" + user.name,
      "LOGNAME=" + user.name,
      "SHELL=" + user.shell,
      "PATH=/usr/local/bin:/usr/bin:/bin",
      "XDG_RUNTIME_DIR=" + runtime,
      "DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus",
      "XDG_SESSION_TYPE=" + user.type,
  };
  if (!user.display.empty()) env.push_back("DISPLAY=" + user.display);
  std::error_code ec;
  // Only a socket named wayland-0 is looked for; under another name WAYLAND_DISPLAY stays unset.
  // The error_code form keeps a failed lookup from throwing.
  if (user.type == "wayland" && std::filesystem::exists(runtime + "/wayland-0", ec)) {
    env.push_back("WAYLAND_DISPLAY=wayland-0");
  }
  return env;
}

// The result points into strings, which must outlive it and stay unchanged while it is in use.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (auto& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// Hands errno to the parent and ends the forked child.
[[noreturn]] void reportAndExit(int reportFd) {
  // Saved first because write may change errno. The child then leaves through _exit, so that exit
  // handlers and stdio buffers copied from the parent are not run or flushed a second time.
  int e = errno;
  (void)!::write(reportFd, &e, sizeof e);
  ::_exit(127);
}

// In the forked child: only async-signal-safe calls until exec. On failure
// the errno goes to the parent through reportFd.
[[noreturn]] void becomeUserAndExec(const ConsoleUser& user, const std::vector<gid_t>& groups,
                                    const char* exe, char* const* argv, char* const* envp,
                                    const char* cwd, int reportFd) {
  auto fail = [&] { reportAndExit(reportFd); };
  // Parks the report pipe on 3, clear of the standard streams replaced below and of closefrom(4).
  // The test is needed because dup3 rejects equal numbers. Close-on-exec is the success signal: a
  // working execve closes the pipe and the parent reads its end.
  if (reportFd != 3) {
    if (::dup3(reportFd, 3, O_CLOEXEC) < 0) fail();
    reportFd = 3;
  }
  int devnull = ::open("/dev/null", O_RDWR);
  if (devnull < 0) fail();
  for (int fd = 0; fd < 3; ++fd) {
    if (::dup2(devnull, fd) < 0) fail();
  }
  ::closefrom(4);  // nothing of a root process leaks into the user's program
  // As in runProgram, ignored signals and the mask would pass through exec. Handlers are reset
  // before the mask is opened, so a signal let in by it cannot run a handler of the parent.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM}) {
    ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Makes the child leader of a new session and of a process group numbered like its pid, which
  // the group kill in waitChild depends on.
  if (::setsid() < 0) fail();
  // The order is essential: setting the groups and the gid needs root, and setuid gives root up
  // for good.
  if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(user.gid) != 0 ||
      ::setuid(user.uid) != 0) {
    fail();
  }
  // Done after the change of user, so the user's own rights decide whether the folder can be
  // entered. An empty cwd fails here and falls through to the home folder, then to "/".
  if (::chdir(cwd) != 0 && ::chdir(user.home.c_str()) != 0 && ::chdir("/") != 0) fail();
  ::execve(exe, argv, envp);
  // Reached only when execve failed, since it does not return on success.
  reportAndExit(reportFd);
}

}  // namespace

// Asks in two steps: which session is active on the seat, then what that session is. Any failed
// call, unfit property or unknown account ends in nullopt, so callers see a single "no user" case.
std::optional<ConsoleUser> findConsoleUser() {
  auto seat = Run(kLoginctlLimit, "loginctl",
                  {"show-seat", "seat0", "--property=ActiveSession", "--value"});
  // The output is already trimmed by finishRun, so the session id can go straight into the next
  // call. It is empty when the seat has no active session.
  if (!seat.success || seat.stdout_text.empty()) return std::nullopt;
  auto session = Run(kLoginctlLimit, "loginctl",
                     {"show-session", seat.stdout_text, "--property=User", "--property=Type",
                      "--property=Display", "--property=Remote", "--property=State"});
  if (!session.success) return std::nullopt;
  auto props = parseProperties(session.stdout_text);
  // A missing property reads as an empty string, so a session without a Type is refused below. The
  // reference stays valid although later lookups may insert, as map nodes do not move.
  const std::string& type = props["Type"];
  if (props["Remote"] == "yes" || props["State"] == "closing" ||
      (type != "x11" && type != "wayland")) {
    return std::nullopt;
  }
  const std::string& uidText = props["User"];
  uid_t uid = 0;
  auto [end, ec] = std::from_chars(uidText.data(), uidText.data() + uidText.size(), uid);
  // The whole text must be a number: "1000" passes, while "1000x" stops early and is refused.
  if (ec != std::errc() || end != uidText.data() + uidText.size() || uidText.empty()) {
    return std::nullopt;
  }
  passwd pw{};
  passwd* found = nullptr;
  std::array<char, 16 * 1024> buf;
  // A uid without an account gives 0 and a null found, so both are tested. The strings in pw lie
  // in buf, and ConsoleUser copies them before buf goes away.
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  return ConsoleUser{uid,
                     pw.pw_gid,
                     pw.pw_name,
                     pw.pw_dir,
                     pw.pw_shell && *pw.pw_shell ? pw.pw_shell : "/bin/sh",
                     type,
                     props["Display"]};
}

RunResult runAsUser(const ConsoleUser& user, TimeLimit limit, std::string_view program,
                    const std::vector<std::string>& args) {
  if (auto ok = checkArguments(program, args); !ok) return failedRun(ok.error());
  auto exe = findExecutable(program);
  if (!exe)
    return failedRun({ErrorCode::NotFound, "program \"" + std::string(program) + "\" not found"});

  // Everything the child needs is prepared before the fork.
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  // When the array is too small the call fails and stores the needed number in count: with 80
  // groups, 64 slots fail, the vector grows to 80 and the second call fills it. The resize
  // afterwards drops unused slots.
  if (::getgrouplist(user.name.c_str(), user.gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
    ::getgrouplist(user.name.c_str(), user.gid, groups.data(), &count);
  }
  groups.resize(static_cast<std::size_t>(std::max(count, 0)));
  std::vector<std::string> argStrings{std::string(program)};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<std::string> envStrings = userEnvironment(user);
  auto argv = pointers(argStrings);
  auto envp = pointers(envStrings);
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0)
    return failedRun({ErrorCode::Unavailable, std::strerror(errno)});
  UniqueFd reportR(report[0]), reportW(report[1]);
  pid_t pid = ::fork();
  if (pid < 0) return failedRun({ErrorCode::Unavailable, std::strerror(errno)});
  if (pid == 0) {
    becomeUserAndExec(user, groups, exe->c_str(), argv.data(), envp.data(), cwd.c_str(),
                      reportW.get());
  }
  // The parent must drop its write end, or the read below would never see the pipe close.
  reportW.reset();
  int childErrno = 0;
  ssize_t n;
  // Waits until the child either reports an errno or closes the pipe by a successful execve, which
  // gives 0 bytes.
  do n = ::read(reportR.get(), &childErrno, sizeof childErrno);
  while (n < 0 && errno == EINTR);
  if (n == sizeof childErrno) {
    // A child that failed to start must still be reaped here, because waitChild is not reached.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return failedRun({ErrorCode::Unavailable, "cannot start \"" + std::string(program) + "\" as " +
                                                  user.name + ": " + std::strerror(childErrno)});
  }
  std::string noneOut, noneErr;
  // With no pipes to drain, waitChild returns as soon as the child is reaped. The time limit
  // starts only now, after the exec.
  Outcome outcome = waitChild(pid, UniqueFd(), UniqueFd(), noneOut, noneErr, deadlineFor(limit));
  return finishRun("", "", outcome);
}

}  // namespace orvo::platform::detail

namespace orvo::platform {

// Uses the same root test as RunInActiveSession. Without root the program runs as this very
// account, so success is returned with the file untouched.
Result<> GiveToSessionUser(const std::string& path) {
  if (::geteuid() != 0) return {};
  auto user = detail::findConsoleUser();
  if (!user) return Fail(ErrorCode::Unavailable, std::string(kNoInteractiveSession));
  if (::chown(path.c_str(), user->uid, user->gid) != 0)
    return Fail(ErrorCode::Internal, "chown " + path + ": " + std::strerror(errno));
  return {};
}

RunResult RunInActiveSession(TimeLimit limit, std::string_view program,
                             const std::vector<std::string>& args) {
  // Only a root process lacks a desktop of its own and may act for another user.
  if (::geteuid() != 0) return RunVisible(limit, program, args);
  auto user = detail::findConsoleUser();
  if (!user) return detail::failedRun({ErrorCode::Unavailable, std::string(kNoInteractiveSession)});
  return detail::runAsUser(*user, limit, program, args);
}

}  // namespace orvo::platform
