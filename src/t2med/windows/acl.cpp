#include <chrono>
#include <cstdlib>
#include <string>

#include "platform/process.h"
#include "t2med/detail.h"

namespace orvo::t2med::detail {

// Removes inherited entries and grants full control to the current user only.
void restrictConfigACLs(const std::filesystem::path& path) {
  const char* user = std::getenv("USERNAME");
  if (!user || !*user) return;
  (void)platform::Run(std::chrono::seconds(10), "icacls",
                      {path.string(), "/inheritance:r", "/grant:r", std::string(user) + ":F"});
}

}  // namespace orvo::t2med::detail
