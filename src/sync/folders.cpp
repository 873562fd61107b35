/*
 * Works out the outbound and billing folders from the configuration and reports where two sync
 * folders coincide. The derived names are built as text with the path helpers, and no folder is
 * created here. Both watches go through resolveWatch, which trims, makes the folder absolute,
 * tests it for a conflict and only then returns an enabled result. The validators return a Result
 * whose message can be shown to the user, while a conflict found during watch resolution is logged
 * and leaves the watch off.
 */
#include "sync/folders.h"

#include <utility>

#include "core/logx.h"
#include "core/util.h"
#include "sync/paths.h"

namespace orvo::sync {
namespace {

const logx::Logger kLog("orvo-sync");

constexpr std::string_view kNetworkDriveMessage =
    "Netzlaufwerksbuchstaben (z.B. Z:\\) sind im Hintergrunddienst nicht verfuegbar. "
    "Bitte UNC-Pfad verwenden (\\\\server\\freigabe\\ordner).";

using Labelled = std::vector<std::pair<std::string_view, std::string>>;

// List order decides which label is reported when several folders match. An unset folder does not
// conflict, because sameAbsPath is false for empty paths. Only equality counts, so a nested folder
// is no conflict.
std::string firstConflict(std::string_view folder, const Labelled& others) {
  for (const auto& [label, other] : others) {
    if (sameAbsPath(folder, other)) return std::string(label);
  }
  return {};
}

// A path made only of separators becomes empty and "C:\" becomes "C:", so callers that accept a
// root must handle both.
std::string stripTrailingSeparators(std::string_view p) {
  while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.remove_suffix(1);
  return std::string(p);
}

// dir and processed made absolute, or the watch switched off.
WatchFolders resolveWatch(std::string_view folder,
                          std::string (*conflict)(std::string_view, const Config&),
                          const Config& cfg, std::string_view logText, const std::string& dir,
                          const std::string& processed) {
  std::string trimmed(util::Trim(folder));
  if (trimmed.empty()) return {};
  // A relative folder cannot be resolved without a working directory; the watch then stays off.
  auto abs = absPath(trimmed);
  if (!abs) return {};
  if (std::string label = conflict(*abs, cfg); !label.empty()) {
    kLog.Error(std::string(logText) + label);
    return {};
  }
  // The conflict was tested on the configured folder, while dir may lie below it: a billing folder
  // C:\abr is compared as such, but C:\abr\inbox is watched.
  return {absPath(dir).value_or(dir), absPath(processed).value_or(processed), true};
}

}  // namespace

std::string DefaultOutboundProcessedFolder(std::string_view outboundFolder) {
  std::string folder = trimSeparators(outboundFolder);
  if (util::Trim(outboundFolder).empty()) return {};
  if (util::ToLower(lastElement(folder)) == "inbox") return joinPath(parentPath(folder), "archiv");
  // The path is made absolute first because a folder such as "." only gets a name from the working
  // directory. C:\out gives C:\out-processed; the inbox branch above leaves a relative path
  // relative.
  std::string abs = absPath(folder).value_or(cleanPath(folder));
  return joinPath(parentPath(abs), lastElement(abs) + "-processed");
}

// A configured value is returned as written, even if relative; resolveWatch makes it absolute.
std::string ResolveOutboundProcessedFolder(const Config& cfg) {
  std::string_view configured = util::Trim(cfg.OutboundProcessedFolder);
  if (!configured.empty()) return std::string(configured);
  return DefaultOutboundProcessedFolder(cfg.OutboundFolder);
}

std::string trimSeparators(std::string_view path) {
  return stripTrailingSeparators(util::Trim(path));
}

std::string unterOrdner(std::string_view base, std::string_view name) {
  std::string_view trimmed = util::Trim(base);
  if (trimmed.empty()) return {};
  std::string folder = stripTrailingSeparators(trimmed);
  if (folder.empty()) folder.assign(1, trimmed.front());  // the root itself
  return joinPath(folder, name);
}

std::string AbrechnungInbox(const Config& cfg) {
  return unterOrdner(cfg.AbrechnungFolder, "inbox");
}
std::string AbrechnungArchiv(const Config& cfg) {
  return unterOrdner(cfg.AbrechnungFolder, "archiv");
}

std::string OutboundFolderConflict(std::string_view absOutbound, const Config& cfg) {
  return firstConflict(absOutbound, {{"GDT-Ordner", cfg.GdtFolder},
                                     {"Upload-Ordner", cfg.WatchFolder},
                                     {"Verarbeitet-Ordner", cfg.ProcessedFolder},
                                     {"Abrechnungs-Ordner", cfg.AbrechnungFolder}});
}

// The outbound archive is compared in its resolved form, so the default counts too: with outbound
// C:\out and no archive configured, a billing folder C:\out-processed is a conflict.
std::string AbrechnungFolderConflict(std::string_view absAbrechnung, const Config& cfg) {
  return firstConflict(absAbrechnung,
                       {{"GDT-Ordner", cfg.GdtFolder},
                        {"Upload-Ordner", cfg.WatchFolder},
                        {"Verarbeitet-Ordner", cfg.ProcessedFolder},
                        {"Outbound-Ordner", cfg.OutboundFolder},
                        {"Outbound-Verarbeitet-Ordner", ResolveOutboundProcessedFolder(cfg)}});
}

Result<> ValidateOutboundSetup(const Config& cfg) {
  if (!cfg.Enabled) return {};
  if (util::Trim(cfg.OutboundFolder).empty()) {
    return Fail(ErrorCode::InvalidArgument, "Outbound-Ordner ist ein Pflichtfeld");
  }
  // An unset GDT folder passes, since empty paths are not equal. Clashes with the other folders
  // are found later, by resolveOutboundWatch.
  if (sameAbsPath(cfg.OutboundFolder, cfg.GdtFolder)) {
    return Fail(ErrorCode::InvalidArgument,
                "Outbound-Ordner muss sich vom GDT-Ordner unterscheiden");
  }
  return {};
}

Result<> ValidateSyncFolderPath(std::string_view path) {
  std::string_view p = util::Trim(path);
  if (p.empty() || IsUncPath(p)) return {};
  // Any non-empty lookup result rejects the path, including "NETWORK" for a share that is unknown.
  // A local drive or a failed lookup passes.
  if (!hasDriveLetter(p) || lookupNetworkDriveUNC(p.substr(0, 2)).empty()) return {};
  return Fail(ErrorCode::InvalidArgument, std::string(kNetworkDriveMessage));
}

Result<> validateConfigPaths(const Config& cfg) {
  const std::pair<std::string_view, const std::string*> keys[] = {
      {"gdt_folder", &cfg.GdtFolder},
      {"watch_folder", &cfg.WatchFolder},
      {"processed_folder", &cfg.ProcessedFolder},
      {"outbound_folder", &cfg.OutboundFolder},
      {"outbound_processed_folder", &cfg.OutboundProcessedFolder},
      {"abrechnung_folder", &cfg.AbrechnungFolder},
  };
  // The first failing key in this order ends the check; unset folders pass.
  for (const auto& [key, value] : keys) {
    if (auto ok = ValidateSyncFolderPath(*value); !ok) {
      return Fail(ok.error().code, std::string(key) + ": " + ok.error().message);
    }
  }
  return {};
}

std::vector<std::string> syncFolderPaths(const Config& cfg) {
  std::vector<std::string> out;
  // p is a copy because the elements of an initializer list are const and could not be moved from.
  // Unset folders are dropped, so a position in the result does not identify a folder.
  for (std::string p :
       {cfg.GdtFolder, cfg.WatchFolder, cfg.ProcessedFolder, cfg.OutboundFolder,
        ResolveOutboundProcessedFolder(cfg), AbrechnungInbox(cfg), AbrechnungArchiv(cfg)}) {
    if (!util::Trim(p).empty()) out.push_back(std::move(p));
  }
  return out;
}

WatchFolders resolveOutboundWatch(const Config& cfg) {
  // Trimmed here because absPath does not trim: with a leading space, "C:\out" would not be
  // recognised as a drive path.
  std::string dir(util::Trim(cfg.OutboundFolder));
  return resolveWatch(cfg.OutboundFolder, OutboundFolderConflict, cfg,
                      "Outbound-Watcher NICHT gestartet: Ordner identisch mit ", dir,
                      ResolveOutboundProcessedFolder(cfg));
}

WatchFolders resolveAbrechnungWatch(const Config& cfg) {
  return resolveWatch(cfg.AbrechnungFolder, AbrechnungFolderConflict, cfg,
                      "Abrechnungs-Watcher NICHT gestartet: Ordner identisch mit ",
                      AbrechnungInbox(cfg), AbrechnungArchiv(cfg));
}

}  // namespace orvo::sync
