// File helpers of the delivery: the error folder and collision-free names.

#include <system_error>

#include "core/logx.h"
#include "sync/delivery.h"

namespace orvo::sync {

namespace fs = std::filesystem;

namespace {
const logx::Logger kLog("orvo-sync");
}

// The name is split at its last dot so the counter lands before the extension: with a.b.gdt taken,
// the next candidates are a.b_1.gdt and a.b_2.gdt.
fs::path GetUniqueTargetPath(const fs::path& folder, std::string_view name) {
  std::string_view stem = name, ext;
  if (auto dot = name.rfind('.'); dot != std::string_view::npos) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  fs::path candidate = folder / std::string(name);
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link also counts as a taken name.
  for (int n = 1; fs::exists(fs::symlink_status(candidate, ec)); ++n) {
    candidate = folder / (std::string(stem) + "_" + std::to_string(n) + std::string(ext));
  }
  return candidate;
}

// The target is a subfolder beside the file, so a rename does the move. Failures are only logged:
// the caller gets no result, and the file then stays where it was.
void MoveToErrorFolder(const fs::path& path, std::string_view reason) {
  fs::path dir = path.parent_path() / "fehler";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    kLog.Error("Error folder not writable", {{"dir", dir.string()}, {"error", ec.message()}});
    return;
  }
  std::string base = path.filename().string();
  fs::path target = GetUniqueTargetPath(dir, base);
  fs::rename(path, target, ec);
  if (ec) {
    kLog.Error("Moving file to error folder failed", {{"file", base}, {"error", ec.message()}});
    return;
  }
  kLog.Info(
      "File moved to error folder",
      {{"file", base}, {"target", target.filename().string()}, {"reason", std::string(reason)}});
}

}  // namespace orvo::sync
