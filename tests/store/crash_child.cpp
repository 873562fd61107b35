// Works on a store until it is killed: enqueues, fails and delivers items and
// reports on standard output, after each call has returned, what it did:
// "R" once the store is open, "E <n>" for an enqueued item, "D <n>" for a
// delivered one.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/util.h"
#include "store/store.h"

namespace {
void Report(char what, long long n) {
  char line[32];
  int len = std::snprintf(line, sizeof line, "%c %lld\n", what, n);
  // One small write to a pipe is atomic; the reader sees whole lines only.
  (void)!::write(STDOUT_FILENO, line, static_cast<size_t>(len));
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <store file> <first number>\n", argv[0]);
    return 2;
  }
  orvo::store::Store s(argv[1]);
  // The random source seeds itself on first use, which takes a while; do it
  // before reporting ready so that the kill lands among the store writes.
  (void)orvo::util::NewUUID();
  Report('R', 0);
  for (long long n = std::atoll(argv[2]);; ++n) {
    std::string key = "k" + std::to_string(n);
    std::string id = s.Enqueue("crash", key, {{"n", n}, {"note", std::string(64, 'x')}}).value();
    Report('E', n);
    if (n % 3 == 0) s.MarkRetry(id, "try again");
    if (n % 4 == 0) {
      s.MarkDelivered(id, key, "crash");
      Report('D', n);
    }
    if (n % 5 == 0) s.MarkProcessed("p" + std::to_string(n));
  }
}
