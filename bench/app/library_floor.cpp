// Loads the shared libraries the agent links and waits, doing nothing else:
// its resident memory is the part of the agent's that its code cannot lower.

#include <unistd.h>

int main() {
  for (;;) ::pause();
}
