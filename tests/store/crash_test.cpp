// A child process works on the store and is killed with SIGKILL at random
// moments, many times over. After every kill the file must parse and hold
// every item whose Enqueue had returned (or, once delivered, its key).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "store_fixture.h"

extern char** environ;

namespace orvo {
namespace {

using namespace std::chrono;

class StoreCrashTest : public testing::StoreFixture {};

// Starts the child, kills it after `delay` and returns what it reported.
std::string RunAndKill(const std::string& file, long long first, milliseconds delay) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::string firstText = std::to_string(first);
  char* argv[] = {const_cast<char*>(ORVO_CRASH_CHILD), const_cast<char*>(file.c_str()),
                  firstText.data(), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, ORVO_CRASH_CHILD, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  EXPECT_EQ(rc, 0) << "cannot start " << ORVO_CRASH_CHILD;
  std::string out;
  auto readSome = [&] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) out.append(buf, static_cast<size_t>(n));
      return n > 0;
    }
  };
  // The delay counts from the moment the child has opened the store, so that
  // a slow start (sanitizers) does not eat it.
  while (!out.starts_with("R 0\n") && readSome()) {
  }
  std::this_thread::sleep_for(delay);
  ::kill(pid, SIGKILL);
  while (readSome()) {
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  return out;
}

TEST_F(StoreCrashTest, EveryReturnedEnqueueSurvivesSigkill) {
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> delayMs(5, 50);
  std::set<std::string> enqueued, delivered;
  for (int run = 0; run < 30; ++run) {
    std::string rep = RunAndKill(File().string(), run * 1000000LL, milliseconds(delayMs(rng)));
    std::istringstream report(rep);
    char what;
    long long n;
    while (report >> what >> n) {
      if (what == 'E') enqueued.insert("k" + std::to_string(n));
      if (what == 'D') delivered.insert("k" + std::to_string(n));
    }
    if (enqueued.empty()) continue;

    SCOPED_TRACE("after kill " + std::to_string(run));
    ordered_json disk;
    ASSERT_NO_THROW(disk = OnDisk());
    std::set<std::string> inOutbox;
    for (const auto& it : disk["outbox"]) inOutbox.insert(it["idempotencyKey"].get<std::string>());
    for (const auto& key : enqueued) {
      bool done = disk["processed"].contains(key);
      EXPECT_TRUE(inOutbox.contains(key) || done) << key << " was lost";
      if (delivered.contains(key)) {
        EXPECT_TRUE(done) << key << " delivered but not recorded";
        EXPECT_FALSE(inOutbox.contains(key)) << key << " delivered but still queued";
      }
    }
  }
  EXPECT_GT(enqueued.size(), 0u) << "the child never got to work";
  // The last file loads cleanly: nothing reported as corrupt.
  auto s = Open();
  EXPECT_EQ(LogOf("store.log"), "");
  std::cout << "[ crash    ] " << enqueued.size() << " items enqueued, " << delivered.size()
            << " delivered over 30 kills\n";
}

}  // namespace
}  // namespace orvo
