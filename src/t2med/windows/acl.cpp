#include <chrono>
#include <string>

#include "core/settings.h"
#include "platform/process.h"
#include "t2med/detail.h"

namespace orvo::t2med::detail {

// Removes inherited entries and grants full control to the current user only.
void restrictConfigACLs(const std::filesystem::path& path) {
  std::string user = settings::UserName();
  if (user.empty()) return;
  (void)platform::Run(std::chrono::seconds(10), "icacls",
                      {path.string(), "/inheritance:r", "/grant:r", user + ":F"});
}

}  // namespace orvo::t2med::detail
