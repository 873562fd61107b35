#include <system_error>

#include "t2med/detail.h"

namespace orvo::t2med::detail {

// The file was just created by this process, so it belongs to the agent's
// user; what remains is to take every right from group and others.
void restrictConfigACLs(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace,
                  ec);
}

}  // namespace orvo::t2med::detail
