#pragma once
// Help with setting up the sync folders: suggestions from the sub-folders of
// a connected share, adoption of T2med's module folders and of a billing
// folder at every runtime start, and the folder dialog on the desktop of the
// user at the terminal.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/process.h"
#include "sync/config.h"

namespace orvo::sync {

// Trimmed, lower case, common accents folded (ä to a, é to e, ...; ß stays).
std::string normalizeFolderKey(std::string_view name);

// Direct sub-folders of folder, sorted by name; files are left out.
Result<std::vector<std::string>> ListSmbSubfolders(std::string_view folder);

// Configuration key (gdt_folder, watch_folder, processed_folder,
// outbound_folder, abrechnung_folder) to suggested path.
using FolderSuggestions = std::map<std::string, std::string>;
FolderSuggestions SuggestSyncFolders(std::string_view sharePath,
                                     const std::vector<std::string>& subfolders);

struct Discovery {
  FolderSuggestions suggestions;
  std::vector<std::string> subfolders;
};
Result<Discovery> DiscoverSyncFolderSuggestions(std::string_view sharePath);

// A module folder holding nothing but inbox, archiv and fehler sub-folders.
bool modulOrdnerIstSauber(std::string_view folder);

// Each gives the configuration to use and may save it; called in this order
// when the runtime starts.
Config adoptAbrechnungFolder(Config cfg);
Config adoptModulOrdner(Config cfg);

// The outcome of the folder dialog.
struct PickResult {
  enum class Outcome { Picked, Cancelled, Failed };
  Outcome outcome = Outcome::Cancelled;
  std::string text;  // the path, or the error text
};
PickResult PickFolderNative(std::string_view initialPath);
std::string folderPickError(const platform::RunResult& r);

// Tests replace the start of the dialog in the user's session; an empty
// function restores RunInActiveSession.
using SessionRunner = std::function<platform::RunResult(std::string_view program,
                                                        const std::vector<std::string>& args)>;
void SetSessionRunnerForTesting(SessionRunner runner);

}  // namespace orvo::sync
