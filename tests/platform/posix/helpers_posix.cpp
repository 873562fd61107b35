/*
 * Linux side of the platform test helpers: finds the running program through /proc and points the
 * key folder at a temporary directory.
 */
#include <unistd.h>

#include <filesystem>

#include "env_guard.h"
#include "helpers.h"
#include "temp_dir.h"

namespace orvo::platform::testing {

std::string SelfPath() {
  return std::filesystem::read_symlink("/proc/self/exe").string();
}

std::vector<std::string> OwnArguments(int argc, char** argv) {
  // With argc 0 both ends are argv, giving an empty list.
  return std::vector<std::string>(argv + std::min(argc, 1), argv + argc);
}

struct ProtectIsolation::State {
  orvo::testing::TempDir dir;
  orvo::testing::EnvGuard env;
};

ProtectIsolation::ProtectIsolation() : state_(std::make_unique<State>()) {
  state_->env.Set("XDG_CONFIG_HOME", state_->dir.path().string());
}
// Defined here because unique_ptr needs the complete State to delete it.
ProtectIsolation::~ProtectIsolation() = default;

}  // namespace orvo::platform::testing
