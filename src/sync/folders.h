#pragma once
// The folders the sync derives from its configuration, the rules that keep
// them apart and the checks applied before a configuration is saved.

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "sync/config.h"

namespace orvo::sync {

// Where delivered orders go: the configured folder, trimmed, or the default
// derived from the outbound folder.
std::string ResolveOutboundProcessedFolder(const Config& cfg);
// ...\inbox gives the sibling ...\archiv; any other folder F gives the
// sibling F-processed (absolute). Empty for an empty outbound folder.
std::string DefaultOutboundProcessedFolder(std::string_view outboundFolder);

// Trimmed of white space, then of trailing "/" and "\".
std::string trimSeparators(std::string_view path);

// name below base (trailing separators of base dropped); empty for an empty base.
std::string unterOrdner(std::string_view base, std::string_view name);
// The billing inbox ("inbox") and archive ("archiv") below the billing folder.
std::string AbrechnungInbox(const Config& cfg);
std::string AbrechnungArchiv(const Config& cfg);

// The label of the first configured folder the given absolute folder equals,
// or empty.
std::string OutboundFolderConflict(std::string_view absOutbound, const Config& cfg);
std::string AbrechnungFolderConflict(std::string_view absAbrechnung, const Config& cfg);

// Checks of an enabled configuration's outbound folder.
Result<> ValidateOutboundSetup(const Config& cfg);
// Rejects folders on mapped network drive letters, which a background
// service cannot see; the error names the configuration key.
Result<> validateConfigPaths(const Config& cfg);
// The same rule for one path; the error is the bare message.
Result<> ValidateSyncFolderPath(std::string_view path);

// The configured folders the runtime checks, as configured, in a fixed order.
std::vector<std::string> syncFolderPaths(const Config& cfg);

// A watched folder and where its handled files go.
struct WatchFolders {
  std::string dir;
  std::string processed;
  bool enabled = false;
};
// Off when the folder is not configured or equals another sync folder (the
// conflict is logged).
WatchFolders resolveOutboundWatch(const Config& cfg);
WatchFolders resolveAbrechnungWatch(const Config& cfg);

}  // namespace orvo::sync
