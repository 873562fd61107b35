#pragma once
// The folder dialog of the desktop: a script that shows it to the user at the
// console and writes the chosen path, or an error, into two files that exist
// before it starts. PowerShell with Windows Forms on Windows; zenity or
// kdialog on Linux, with the files and the start folder as arguments, never
// inside the script text.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace orvo::platform {

struct FolderDialog {
  std::filesystem::path scriptFile;  // the stem with ".ps1" or ".sh"
  std::string script;                // its text (lines ended by CR LF on Windows)
  // How to run the script file.
  std::string program;
  std::vector<std::string> args;
};

// The dialog that starts in initial (a local folder or a UNC path, empty for
// none) and writes into resultFile or errorFile, run from scriptStem plus the
// script's extension.
FolderDialog FolderDialogFor(std::string_view initial, const std::filesystem::path& scriptStem,
                             const std::filesystem::path& resultFile,
                             const std::filesystem::path& errorFile);

// Creates path empty, readable and writable by this account alone; fails
// when it exists. Windows leaves it to the dialog to create the file.
Result<> CreatePrivateFile(const std::filesystem::path& path);

}  // namespace orvo::platform
