/*
 * Builds, but does not run, a PowerShell script that shows a folder picker, together with the
 * command line to start it. The caller has to store the script text under scriptFile before it
 * runs the program. The outcome comes back through two files: the chosen folder in the result
 * file, or the exception's message in the error file with exit code 1.
 */
#include <algorithm>

#include "platform/folder_dialog.h"
#include "platform/process.h"

namespace orvo::platform {

namespace {

// s inside a single-quoted PowerShell string.
std::string doubledQuotes(std::string_view s) {
  // A doubled quote stands for one quote in such a string, so D:\Tom's becomes D:\Tom''s and does
  // not end the literal early.
  std::string out;
  for (char c : s) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out;
}

// Expects initial with its quotes already doubled, while the two file names are doubled here;
// doubling twice would change the path.
std::string script(const std::string& initial, std::string_view resultFile, std::string_view errorFile) {
  const std::string result = doubledQuotes(resultFile);
  const std::string error = doubledQuotes(errorFile);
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
    // A start folder that the dialog rejects is ignored by this inner try, so the dialog still
    // opens.
    lines.push_back("  try { $dialog.SelectedPath = '" + initial + "' } catch { }");
  }
  for (const char* l : {"  $answer = $dialog.ShowDialog($owner)",
                        "  if ($answer -eq [System.Windows.Forms.DialogResult]::OK) {"}) {
    lines.emplace_back(l);
  }
  // A cancelled dialog skips this line and still exits with 0, so cancelling shows only in the
  // result file not being written. Windows PowerShell puts a byte order mark before UTF8 text and
  // Set-Content ends it with a line break.
  lines.push_back("    Set-Content -LiteralPath '" + result + "' -Value $dialog.SelectedPath -Encoding UTF8");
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

}  // namespace

FolderDialog FolderDialogFor(std::string_view initial, const std::filesystem::path& scriptStem,
                             const std::filesystem::path& resultFile,
                             const std::filesystem::path& errorFile) {
  std::string start(initial);
  std::ranges::replace(start, '/', '\\');
  // The extension is appended, not replaced: the stem pick.1 gives pick.1.ps1.
  std::filesystem::path scriptFile = scriptStem.string() + ".ps1";
  // Windows Forms dialogs need a single-threaded apartment, hence -STA.
  return FolderDialog{
      .scriptFile = scriptFile,
      .script = script(doubledQuotes(start), resultFile.string(), errorFile.string()),
      .program = PowerShellPath(),
      .args = {"-NoProfile", "-STA", "-NoLogo", "-ExecutionPolicy", "Bypass", "-File", scriptFile.string()},
  };
}

Result<> CreatePrivateFile(const std::filesystem::path&) { return {}; }

}  // namespace orvo::platform
