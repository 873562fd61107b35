// The folder dialog, shown on the desktop of the user at the terminal while
// the agent runs as a service. A script in the work folder shows the dialog
// and writes the chosen path, or an error, into files the agent reads back.

#include <chrono>
#include <filesystem>
#include <mutex>

#include "core/config.h"
#include "core/util.h"
#include "platform/folder_dialog.h"
#include "sync/discovery.h"
#include "sync/paths.h"
#include "sync/smb.h"


namespace orvo::sync {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPickFailed = "Ordnerauswahl fehlgeschlagen";

std::mutex sessionMu;
SessionRunner sessionOverride;

// Tests answer the dialog themselves, as the agent's own account.
bool hasSessionOverride() {
  std::lock_guard lk(sessionMu);
  return static_cast<bool>(sessionOverride);
}

platform::RunResult runInSession(std::string_view program, const std::vector<std::string>& args) {
  SessionRunner run;
  {
    std::lock_guard lk(sessionMu);
    run = sessionOverride;
  }
  if (run) return run(program, args);
  return platform::RunInActiveSession(platform::TimeLimit{0}, program, args);
}

std::string fileText(const fs::path& p) {
  auto text = util::ReadFile(p);
  return text ? std::string(util::Trim(*text)) : std::string();
}

// The files the user's session writes into exist before the dialog starts,
// owned by the account the dialog runs as and open to no other: the answer
// comes from that dialog alone.
Result<> precreate(const fs::path& p, bool handOver) {
  if (auto made = platform::CreatePrivateFile(p); !made) return made;
  if (handOver) return platform::GiveToSessionUser(p.string());
  return {};
}

struct WorkFiles {
  fs::path result;
  fs::path error;
  fs::path script;
  ~WorkFiles() {
    std::error_code ec;
    for (const auto& p : {result, error, script}) {
      if (!p.empty()) fs::remove(p, ec);
    }
  }
};

}  // namespace

void SetSessionRunnerForTesting(SessionRunner runner) {
  std::lock_guard lk(sessionMu);
  sessionOverride = std::move(runner);
}

std::string folderPickError(const platform::RunResult& r) {
  if (r.error && r.error->message == platform::kNoInteractiveSession) {
    return "Ordnerauswahl fehlgeschlagen: keine interaktive Benutzersitzung. Bitte Pfade manuell "
           "eintragen.";
  }
  std::string detail = platform::FailureText(r);
  return detail.empty() ? std::string(kPickFailed) : std::string(kPickFailed) + ": " + detail;
}

PickResult PickFolderNative(std::string_view initialPath) {
  auto failed = [](const std::string& text) {
    return PickResult{PickResult::Outcome::Failed, text};
  };
  std::string initial = LocalFolderPath(util::Trim(initialPath));

  fs::path dir = config::ProgramDataLocalDir() / "folder-pick";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!ec) fs::permissions(dir, fs::perms(0755), ec);
  if (ec) return failed(std::string(kPickFailed) + ": " + ec.message());

  auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
  std::string id = std::to_string(n);
  WorkFiles files;
  files.result = dir / ("result-" + id + ".txt");
  files.error = dir / ("error-" + id + ".txt");
  platform::FolderDialog dialog = platform::FolderDialogFor(initial, dir / ("pick-" + id), files.result, files.error);
  files.script = dialog.scriptFile;
  bool handOver = !hasSessionOverride();
  for (const auto& p : {files.result, files.error}) {
    auto made = precreate(p, handOver);
    if (!made && made.error().message == platform::kNoInteractiveSession)
      return failed(folderPickError(platform::RunResult{.error = made.error()}));
    if (!made) return failed(std::string(kPickFailed) + ": " + made.error().message);
  }
  if (auto written = util::AtomicWriteFile(files.script, dialog.script, fs::perms(0644)); !written) {
    return failed(std::string(kPickFailed) + ": " + written.error().message);
  }

  platform::RunResult run = runInSession(dialog.program, dialog.args);
  if (run.error) {
    if (std::string err = fileText(files.error); !err.empty()) run.stderr_text = err;
    return failed(folderPickError(run));
  }
  std::string picked = fileText(files.result);
  if (picked.empty()) return {PickResult::Outcome::Cancelled, "cancelled"};
  return {PickResult::Outcome::Picked, ResolvePickedPathToUNC(UncFromLocalPath(picked))};
}

}  // namespace orvo::sync
