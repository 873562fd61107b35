// The install base's folders: carrying the runtime over, the swap and the
// way back.

#include <fmt/format.h>

#include "core/logx.h"
#include "platform/files.h"
#include "update/update.h"

namespace orvo::update {

namespace {

// Fills a staging folder from the current installation, then exchanges whole folders by renaming
// them. preserveRuntime and carryOver need current and staging in place, so they have to run
// before swapDirectories, which moves both. The swap keeps the replaced installation as previous,
// and rollback moves it back. Failures come back as a Result naming the path, except in rollback,
// which returns nothing and only logs.
const logx::Logger kLog("updater");

// The first runtime file that is not a regular file below dir/runtime.
std::optional<std::string> firstMissingRuntime(const fs::path& dir) {
  std::error_code ec;
  for (const auto& name : RuntimeFiles())
    if (!fs::is_regular_file(dir / "runtime" / name, ec)) return name;
  return std::nullopt;
}

}  // namespace

std::string RuntimeProgram() { return platform::ProgramFileName("orvo-agent"); }
// This list decides both what preserveRuntime copies and what it demands: a name added here must
// be in the package or in the current runtime, or the update fails.
std::vector<std::string> RuntimeFiles() { return {RuntimeProgram()}; }

Result<> copyFile(const fs::path& from, const fs::path& to) {
  // The permission bits come along: the agent program must stay executable.
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return Fail(ErrorCode::Unavailable, fmt::format("copy {} -> {}: {}", from.string(), to.string(), ec.message()));
  return {};
}

// Files the package brings take precedence. With a complete runtime in staging, current is not
// looked at, so a first installation works without one.
Result<> preserveRuntime(const fs::path& current, const fs::path& staging) {
  if (!firstMissingRuntime(staging)) return {};
  std::error_code ec;
  if (!fs::is_directory(current / "runtime", ec))
    return Fail(ErrorCode::NotFound,
                "Update package is missing runtime/ and no existing runtime is available to preserve");
  fs::create_directories(staging / "runtime", ec);
  if (ec) return Fail(ErrorCode::Unavailable, "mkdir " + (staging / "runtime").string() + ": " + ec.message());
  for (const auto& name : RuntimeFiles()) {
    fs::path from = current / "runtime" / name;
    fs::path to = staging / "runtime" / name;
    // Fills only the gaps. A file that current lacks as well is skipped here and reported by the
    // check after the loop.
    if (fs::is_regular_file(from, ec) && !fs::exists(to, ec))
      if (auto ok = copyFile(from, to); !ok) return ok;
  }
  if (auto missing = firstMissingRuntime(staging))
    return Fail(ErrorCode::NotFound, fmt::format("Failed to preserve runtime/{} for update", *missing));
  return {};
}

namespace {

// Links (or copies) the regular file from to to, replacing what is there.
Result<> keepFile(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // A hard link cannot be created over an existing name, so whatever the package put there goes
  // first.
  fs::remove_all(to, ec);
  if (ec)
    return Fail(ErrorCode::Unavailable, fmt::format("remove {}: {}", to.string(), ec.message()));
  // A link needs no second copy of the data, but both names then share one file: a write in place
  // through one shows in the other. Where linking fails, as across file systems, the file is
  // copied.
  fs::create_hard_link(from, to, ec);
  if (!ec) return {};
  return copyFile(from, to);
}

// Carries the tree at from over to to; links and other special files are
// left behind, never followed.
Result<> keepTree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  auto status = fs::symlink_status(from, ec);
  // An entry that current does not have is no error; it ends here or at the folder test below.
  if (ec || fs::is_symlink(status)) return {};
  if (fs::is_regular_file(status)) return keepFile(from, to);
  if (!fs::is_directory(status)) return {};
  // An existing staging folder is merged into: files of the same name are replaced, the package's
  // others stay. Anything else under that name, a link included, is removed so that nothing is
  // written through it.
  if (!fs::is_directory(fs::symlink_status(to, ec))) {
    fs::remove_all(to, ec);
    fs::create_directories(to, ec);
    if (ec)
      return Fail(ErrorCode::Unavailable, fmt::format("mkdir {}: {}", to.string(), ec.message()));
  }
  for (const auto& entry : fs::directory_iterator(from, ec)) {
    if (auto ok = keepTree(entry.path(), to / entry.path().filename()); !ok) return ok;
  }
  // If the folder cannot be opened, the iterator starts at its end and the loop does nothing, so
  // the error is seen only here.
  if (ec)
    return Fail(ErrorCode::Unavailable, fmt::format("read {}: {}", from.string(), ec.message()));
  return {};
}

}  // namespace

Result<> carryOver(const fs::path& current, const fs::path& staging) {
  for (std::string_view name : kKeptEntries)
    if (auto ok = keepTree(current / name, staging / name); !ok) return ok;
  return {};
}

// movedCurrent becomes true once the old installation sits in previous. If the last rename then
// fails, the caller can tell that current is gone and rollback has something to restore.
Result<> swapDirectories(const fs::path& current, const fs::path& previous, const fs::path& staging,
                         bool* movedCurrent) {
  if (movedCurrent) *movedCurrent = false;
  std::error_code ec;
  // A rename cannot replace a folder that has content, so the older previous goes first; only one
  // earlier installation is kept.
  if (fs::exists(previous, ec)) {
    fs::remove_all(previous, ec);
    if (ec) return Fail(ErrorCode::Unavailable, fmt::format("remove previous {}: {}", previous.string(), ec.message()));
  }
  if (fs::exists(current, ec)) {
    fs::rename(current, previous, ec);
    if (ec)
      return Fail(ErrorCode::Unavailable, fmt::format("rename current {} -> previous {}: {}", current.string(),
                                                      previous.string(), ec.message()));
    if (movedCurrent) *movedCurrent = true;
  }
  // Renaming works only within one file system, so staging has to be on the same one as current.
  fs::rename(staging, current, ec);
  if (ec)
    return Fail(ErrorCode::Unavailable, fmt::format("rename staging {} -> current {}: {}", staging.string(),
                                                    current.string(), ec.message()));
  return {};
}

void rollback(const fs::path& current, const fs::path& previous) {
  std::error_code ec;
  // Without previous there is nothing to return to, so current is left alone instead of being
  // deleted.
  if (!fs::exists(previous, ec)) return;
  if (fs::exists(current, ec)) {
    fs::remove_all(current, ec);
    if (ec) kLog.Warn("Rollback could not remove the new installation", {{"path", current.string()}, {"error", ec.message()}});
  }
  fs::rename(previous, current, ec);
  if (ec) kLog.Warn("Rollback could not restore the previous installation", {{"path", previous.string()}, {"error", ec.message()}});
}

}  // namespace orvo::update
