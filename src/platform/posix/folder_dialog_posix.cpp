/*
 * Supplies the folder dialog as a shell script plus the command to run it, and creates private
 * files exclusively. The paths reach the script as positional arguments, so no quoting of their
 * text is needed. The script writes a choice to the result file and a failure to the error file;
 * dialog status 1, a cancel, writes neither and still exits with 0.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/folder_dialog.h"

namespace orvo::platform {

namespace {

// $1 result file, $2 error file, $3 start folder.
constexpr std::string_view kScript = R"sh(#!/bin/sh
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

}  // namespace

FolderDialog FolderDialogFor(std::string_view initial, const std::filesystem::path& scriptStem,
                             const std::filesystem::path& resultFile,
                             const std::filesystem::path& errorFile) {
  // Appended to the stem, not swapped for an extension: pick.1 becomes pick.1.sh.
  std::filesystem::path scriptFile = scriptStem.string() + ".sh";
  return FolderDialog{
      .scriptFile = scriptFile,
      .script = std::string(kScript),
      .program = "/bin/sh",
      .args = {scriptFile.string(), resultFile.string(), errorFile.string(), std::string(initial)},
  };
}

Result<> CreatePrivateFile(const std::filesystem::path& p) {
  // O_EXCL makes an existing path, even a dangling link, an error.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(ErrorCode::Internal, "create " + p.string() + ": " + std::strerror(errno));
  ::close(fd);
  return {};
}

}  // namespace orvo::platform
