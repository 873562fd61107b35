// Running programs on Linux: posix_spawn with pipes, each child the leader of
// its own process group so that a time-out kills everything it started.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/settings.h"
#include "platform/posix/child.h"

namespace orvo::platform::detail {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Without a pidfd the end of a child is noticed by polling this often.
constexpr milliseconds kReapTick{10};

// Rounds up, so that 0.4 ms left becomes 1 and poll does not spin with a zero timeout just before
// the deadline. A moment already past gives 0, and the cap at 1 << 30 keeps the value within int.
int msUntil(Clock::time_point t) {
  auto left = std::chrono::ceil<milliseconds>(t - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Directories can pass the X_OK test too, hence the check for a regular file.
bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Gives pid once the child has ended and been reaped, 0 while it still runs. After that the number
// may be reused, so it must not be waited for again.
pid_t reapNoHang(pid_t pid, int& status) {
  pid_t r;
  do r = ::waitpid(pid, &status, WNOHANG);
  while (r < 0 && errno == EINTR);
  return r;
}

void reapBlocking(pid_t pid, int& status) {
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Reads what is ready on fd; closes it at the end of the stream.
void readReady(UniqueFd& fd, std::string& into) {
  std::array<char, 64 * 1024> buf;
  // One read per call is enough: whatever stays in the pipe makes the next poll report it again.
  // EINTR and EAGAIN leave the descriptor open for that next round.
  ssize_t n = ::read(fd.get(), buf.data(), buf.size());
  if (n > 0)
    appendCapped(into, std::string_view(buf.data(), static_cast<std::size_t>(n)));
  else if (n == 0 || (errno != EINTR && errno != EAGAIN))
    fd.reset();
}

// Ties both spawn objects to a scope, so that every return of runProgram destroys them.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

std::optional<Clock::time_point> deadlineFor(TimeLimit limit) {
  if (limit <= TimeLimit::zero()) return std::nullopt;
  return Clock::now() + limit;
}

std::optional<std::string> findExecutable(std::string_view name) {
  // A name with a slash is taken as a path and never looked up in the search path.
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    return isExecutableFile(path) ? std::optional(path) : std::nullopt;
  }
  std::string env = settings::SearchPath();
  std::string_view dirs = !env.empty() ? std::string_view(env) : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // With "/a::/b" the rounds see "/a", then an empty entry that is skipped, then "/b".
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty()) continue;  // the current folder is never searched
    std::string path = std::string(dir) + "/" + std::string(name);
    if (isExecutableFile(path)) return path;
  }
  return std::nullopt;
}

// Works in two phases: until the child is reaped it watches pipes, child and deadline; afterwards
// it only drains the pipes. The drain has its own time limit because a process started by the
// child can keep a write end open long after the child is gone.
Outcome waitChild(pid_t pid, UniqueFd outPipe, UniqueFd errPipe, std::string& out,
                  std::string& err, std::optional<Clock::time_point> deadline) {
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  int status = 0;
  bool ended = false;
  bool timedOut = false;
  Clock::time_point drainUntil{};
  auto endWith = [&](milliseconds drain) {
    ended = true;
    drainUntil = Clock::now() + drain;
  };

  for (;;) {
    // Reaping comes before the deadline test, so a child that has already ended is reported by its
    // exit status even if the deadline has passed meanwhile.
    if (!ended && reapNoHang(pid, status) == pid) endWith(kDrainAfterExit);
    if (ended && ((!outPipe && !errPipe) || Clock::now() >= drainUntil)) break;
    // The negative pid addresses the whole process group. This relies on the child leading its own
    // group, which runProgram gets from POSIX_SPAWN_SETPGROUP and runAsUser from setsid.
    if (!ended && deadline && Clock::now() >= *deadline) {
      ::kill(-pid, SIGKILL);
      reapBlocking(pid, status);
      timedOut = true;
      endWith(kDrainAfterKill);
      continue;
    }

    int timeout = -1;
    if (ended)
      timeout = msUntil(drainUntil);
    else if (deadline)
      timeout = msUntil(*deadline);
    // Without a pidfd nothing wakes poll when the child ends, so the wait is cut to one tick: 3000
    // ms to the deadline becomes 10, and so does an endless wait.
    if (!ended && !pidfd) {
      int tick = static_cast<int>(kReapTick.count());
      timeout = timeout < 0 ? tick : std::min(timeout, tick);
    }
    std::array<pollfd, 3> fds{};
    std::size_t n = 0;
    // Closed pipes are left out. With no descriptor at all, as when runAsUser waits without a
    // pidfd, poll is simply a sleep of one tick.
    for (const UniqueFd* fd : {&outPipe, &errPipe}) {
      if (*fd) fds[n++] = {fd->get(), POLLIN, 0};
    }
    // A pidfd stays readable after the child has ended, so keeping it in the set while draining
    // would turn the loop into a busy one.
    if (!ended && pidfd) fds[n++] = {pidfd.get(), POLLIN, 0};
    if (::poll(fds.data(), n, timeout) < 0 && errno != EINTR) {
      // Nothing sensible can follow a broken poll: end the child.
      ::kill(-pid, SIGKILL);
      if (!ended) reapBlocking(pid, status);
      break;
    }
    for (std::size_t i = 0; i < n; ++i) {
      // Any event counts, not just POLLIN: when the last writer closes an empty pipe only POLLHUP
      // is set, and the read that follows finds the end and closes our side. A ready pidfd matches
      // neither branch; it just leads back to reapNoHang.
      if (fds[i].revents == 0) continue;
      if (outPipe && fds[i].fd == outPipe.get())
        readReady(outPipe, out);
      else if (errPipe && fds[i].fd == errPipe.get())
        readReady(errPipe, err);
    }
  }

  // Must be tested first, since after the kill the status itself would normally read as a signal.
  if (timedOut) return {Outcome::Kind::TimedOut, 0};
  if (WIFSIGNALED(status)) return {Outcome::Kind::Signaled, WTERMSIG(status)};
  return {Outcome::Kind::Exited, WEXITSTATUS(status)};
}

RunResult runProgram(TimeLimit limit, std::string_view program,
                     const std::vector<std::string>& args, Window /*no windows to hide*/) {
  if (auto ok = checkArguments(program, args); !ok) return failedRun(ok.error());
  auto exe = findExecutable(program);
  if (!exe) {
    bool bare = program.find('/') == std::string_view::npos;
    return failedRun({ErrorCode::NotFound, "program \"" + std::string(program) + "\" not found" +
                                               (bare ? " on PATH" : "")});
  }

  int out[2], err[2];
  // Close-on-exec keeps these ends out of programs that other threads start meanwhile. The copies
  // that dup2 makes on 1 and 2 do not carry the flag.
  if (::pipe2(out, O_CLOEXEC) != 0)
    return failedRun({ErrorCode::Unavailable, std::strerror(errno)});
  UniqueFd outR(out[0]), outW(out[1]);
  if (::pipe2(err, O_CLOEXEC) != 0)
    return failedRun({ErrorCode::Unavailable, std::strerror(errno)});
  UniqueFd errR(err[0]), errW(err[1]);

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, outW.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions, errW.get(), 2);
  // File actions run in the order they were added, so this must follow the two dup2 steps, which
  // still need the pipe ends.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  // Ignored signals and the signal mask survive exec. ShutdownSignal ignores SIGPIPE and blocks
  // SIGINT, SIGTERM and SIGUSR1, and without this reset the program would inherit that.
  sigset_t defaults, none;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM}) {
    sigaddset(&defaults, sig);
  }
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // Group 0 means a new group numbered like the child's pid, which is what waitChild kills.
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setsigmask(&setup.attr, &none);

  // argv[0] is the name as the caller gave it, while exe holds the resolved path. The pointers
  // lead into argv0 and copies, so neither may change before the spawn.
  std::string argv0(program);
  std::vector<char*> argv{argv0.data()};
  std::vector<std::string> copies(args);
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, exe->c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  // As long as this process holds a write end, the pipes never reach their end, and waitChild
  // would sit out the full drain time after each exit.
  outW.reset();
  errW.reset();
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) {
    ErrorCode code = rc == ENOENT   ? ErrorCode::NotFound
                     : rc == EACCES ? ErrorCode::PermissionDenied
                                    : ErrorCode::Unavailable;
    return failedRun({code, "cannot start \"" + std::string(program) + "\": " + std::strerror(rc)});
  }
  std::string stdoutText, stderrText;
  Outcome outcome = waitChild(pid, std::move(outR), std::move(errR), stdoutText, stderrText,
                              deadlineFor(limit));
  return finishRun(stdoutText, stderrText, outcome);
}

}  // namespace orvo::platform::detail

namespace orvo::platform {

// The bare fallback name makes a later run fail with the usual "not found on PATH" error, so
// callers need no check of their own.
std::string PowerShellPath() {
  return detail::findExecutable("pwsh").value_or("pwsh");
}

}  // namespace orvo::platform
