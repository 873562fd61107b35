#pragma once
// Operating-system parts of the configuration store.

#include <filesystem>

namespace orvo::t2med::detail {

// Leaves the configuration file readable and writable by the agent's own
// account only. Failures are ignored: the file was written with mode 0600.
void restrictConfigACLs(const std::filesystem::path& path);

}  // namespace orvo::t2med::detail

namespace orvo::logx {
class Logger;
}

namespace orvo::t2med::detail {

// The module's logger (scope "t2med").
const logx::Logger& logger();

}  // namespace orvo::t2med::detail
