#pragma once
// The graphical session of the user at the console, and starting a program
// in it from a root process.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace orvo::platform::detail {

struct ConsoleUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::string home;
  std::string shell;
  std::string type;     // x11 or wayland
  std::string display;  // the X display, e.g. ":0"; may be empty on wayland
};

// The user of the active graphical session on seat0, as logind (loginctl)
// tells it; none for a remote, text-only or missing session.
std::optional<ConsoleUser> findConsoleUser();

// Starts program as user with that user's own environment (nothing of the
// agent's), output discarded, and waits for it within limit.
RunResult runAsUser(const ConsoleUser& user, TimeLimit limit, std::string_view program,
                    const std::vector<std::string>& args);

}  // namespace orvo::platform::detail
