// The folder dialog, shown on the desktop of the user at the terminal while
// the agent runs as a service. A script in the work folder shows the dialog
// and writes the chosen path, or an error, into files the agent reads back.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "core/config.h"
#include "core/util.h"
#include "sync/discovery.h"
#include "sync/paths.h"
#include "sync/smb.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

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

[[maybe_unused]] std::string doubledQuotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out;
}

std::string fileText(const fs::path& p) {
  auto text = util::ReadFile(p);
  return text ? std::string(util::Trim(*text)) : std::string();
}

// The files the user's session writes into exist before the dialog starts,
// owned by the account the dialog runs as and open to no other: the answer
// comes from that dialog alone.
Result<> precreate(const fs::path& p, bool handOver) {
#ifndef _WIN32
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(ErrorCode::Internal, "create " + p.string() + ": " + std::strerror(errno));
  ::close(fd);
#endif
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

#ifdef _WIN32
std::string pickerScript(std::string_view initialPath, std::string_view resultFile,
                         std::string_view errorFile) {
  const std::string result = doubledQuotes(resultFile);
  const std::string error = doubledQuotes(errorFile);
  const std::string initial(initialPath);
  std::vector<std::string> lines{
      "$ErrorActionPreference = 'Stop'",
      "try {",
      "  Add-Type -AssemblyName System.Windows.Forms",
      "  $owner = New-Object System.Windows.Forms.Form",
      "  $owner.TopMost = $true",
      "  $owner.TopLevel = $true",
      "  $owner.ShowInTaskbar = $false",
      "  $owner.Opacity = 0",
      "  $dialog = New-Object System.Windows.Forms.FolderBrowserDialog",
      "  $dialog.Description = 'Ordner auswaehlen'",
      "  $dialog.ShowNewFolderButton = $false",
  };
  if (!initial.empty()) {
    lines.push_back("  try { $dialog.SelectedPath = '" + initial + "' } catch { }");
  }
  for (const char* l : {"  $answer = $dialog.ShowDialog($owner)",
                        "  if ($answer -eq [System.Windows.Forms.DialogResult]::OK) {"}) {
    lines.emplace_back(l);
  }
  lines.push_back("    Set-Content -LiteralPath '" + result +
                  "' -Value $dialog.SelectedPath -Encoding UTF8");
  for (const char* l : {"  }", "  $dialog.Dispose()", "  $owner.Dispose()", "  exit 0", "} catch {"}) {
    lines.emplace_back(l);
  }
  lines.push_back("  try { Set-Content -LiteralPath '" + error +
                  "' -Value $_.Exception.Message -Encoding UTF8 } catch { }");
  lines.emplace_back("  exit 1");
  lines.emplace_back("}");
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  return out;
}
#else
std::string pickerScript(std::string_view, std::string_view, std::string_view) {
  // The files and the start folder arrive as arguments, never inside the
  // script text: $1 result file, $2 error file, $3 start folder.
  return R"sh(#!/bin/sh
result=$1
error=$2
initial=$3
if command -v zenity >/dev/null 2>&1; then
  if [ -n "$initial" ]; then
    picked=$(zenity --file-selection --directory --title="Ordner auswaehlen" --filename="$initial/")
  else
    picked=$(zenity --file-selection --directory --title="Ordner auswaehlen")
  fi
  rc=$?
elif command -v kdialog >/dev/null 2>&1; then
  picked=$(kdialog --title "Ordner auswaehlen" --getexistingdirectory "${initial:-$HOME}")
  rc=$?
else
  printf '%s\n' "kein Ordnerdialog installiert (zenity oder kdialog)" >"$error" 2>/dev/null
  exit 1
fi
case $rc in
  0) printf '%s\n' "$picked" >"$result" ;;
  1) ;;
  *) printf '%s\n' "Ordnerdialog endete mit Status $rc" >"$error" 2>/dev/null
     exit 1 ;;
esac
exit 0
)sh";
}
#endif

PickResult PickFolderNative(std::string_view initialPath) {
  auto failed = [](const std::string& text) {
    return PickResult{PickResult::Outcome::Failed, text};
  };
  std::string initial(util::Trim(initialPath));
#ifdef _WIN32
  std::ranges::replace(initial, '/', '\\');
  initial = doubledQuotes(initial);
#else
  initial = LocalFolderPath(initial);
#endif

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
#ifdef _WIN32
  files.script = dir / ("pick-" + id + ".ps1");
#else
  files.script = dir / ("pick-" + id + ".sh");
#endif
  bool handOver = !hasSessionOverride();
  for (const auto& p : {files.result, files.error}) {
    auto made = precreate(p, handOver);
    if (!made && made.error().message == platform::kNoInteractiveSession)
      return failed(folderPickError(platform::RunResult{.error = made.error()}));
    if (!made) return failed(std::string(kPickFailed) + ": " + made.error().message);
  }
  std::string script = pickerScript(initial, files.result.string(), files.error.string());
  if (auto written = util::AtomicWriteFile(files.script, script, fs::perms(0644)); !written) {
    return failed(std::string(kPickFailed) + ": " + written.error().message);
  }

#ifdef _WIN32
  platform::RunResult run =
      runInSession(platform::PowerShellPath(), {"-NoProfile", "-STA", "-NoLogo", "-ExecutionPolicy",
                                                "Bypass", "-File", files.script.string()});
#else
  platform::RunResult run = runInSession(
      "/bin/sh", {files.script.string(), files.result.string(), files.error.string(), initial});
#endif
  if (run.error) {
    if (std::string err = fileText(files.error); !err.empty()) run.stderr_text = err;
    return failed(folderPickError(run));
  }
  std::string picked = fileText(files.result);
  if (picked.empty()) return {PickResult::Outcome::Cancelled, "cancelled"};
  return {PickResult::Outcome::Picked, ResolvePickedPathToUNC(UncFromLocalPath(picked))};
}

}  // namespace orvo::sync
