/*
 * Finds folders for the sync configuration by name, in two ways. The suggestion path lists a
 * share's sub-folders, compares their normalized names with a hint table and T2med's module names,
 * and returns a map without saving anything. The adoption path runs unattended: it takes a folder
 * only when the choice is unambiguous, changes a copy of the configuration, saves it and returns
 * the copy, or returns its input when nothing was adopted or the save failed. Both paths use
 * normalizeFolderKey, so hints and folder names must go through it before they are compared.
 */
#include "sync/discovery.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <set>

#include "core/logx.h"
#include "core/util.h"
#include "sync/folders.h"
#include "sync/paths.h"
#include "sync/smb.h"

namespace orvo::sync {

namespace fs = std::filesystem;

namespace {

const logx::Logger kLog("orvo-sync");

// One configuration key with the folder names that point to it. Names are written readably and
// normalized when compared.
struct Hints {
  const char* key;
  std::vector<std::string_view> names;
};
// Built once, on first use. The order of the rows matters, because abrechnungHints picks its row
// by index. Both "ueberwachung" and "überwachung" are listed because normalizing turns ü into u,
// not ue.
const std::array<Hints, 5>& hintTable() {
  static const std::array<Hints, 5> kTable{{
      {"gdt_folder", {"gdt", "gdt-ordner", "gdt_ordner"}},
      {"watch_folder",
       {"pdf", "watch", "ueberwachung", "überwachung", "überwachungsordner", "eingang", "upload",
        "scans"}},
      {"processed_folder",
       {"processed", "verarbeitet", "verarbeitete", "archiv", "done", "export"}},
      {"outbound_folder", {"orvo-outbound", "outbound", "ausgang", "kommunikation"}},
      {"abrechnung_folder", {"orvo-abrechnung", "abrechnung", "kvdt"}},
  }};
  return kTable;
}

// Index 4 is the abrechnung_folder row; a row inserted before it would make the billing adoption
// search for the wrong names.
const std::vector<std::string_view>& abrechnungHints() {
  return hintTable()[4].names;
}

// T2med's module folders, in the order they are looked at.
constexpr std::array<std::string_view, 3> kModules{"Wartezimmer", "Dokumente", "Kommunikation"};

// The key is for comparing, while the name keeps the spelling on disk, which the resulting path
// needs.
struct Norm {
  std::string name;
  std::string key;
};
std::vector<Norm> normed(const std::vector<std::string>& names) {
  std::vector<Norm> out;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back({n, normalizeFolderKey(n)});
  return out;
}

// Empty when no SMB configuration can be loaded. adoptAbrechnungFolder then stops, while
// adoptModulOrdner still looks beside the current folders.
std::string shareOfSettings() {
  auto smb = LoadSmbConfig();
  return smb ? trimSeparators(smb->Unc) : std::string();
}

std::string joinNames(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ", ") + i;
  return out;
}

bool isFolder(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(LocalFolderPath(path), ec);
}

// Applies a module's folders; the suggestion form uses configuration keys.
void applyModuleSuggestion(std::string_view module, const std::string& dir, FolderSuggestions& s) {
  // The last branch stands for "Kommunikation", the only other entry of kModules; a new module
  // would need its own branch here, in applyModuleAdoption and in currentModuleFolder.
  if (module == "Wartezimmer") {
    s["gdt_folder"] = unterOrdner(dir, "inbox");
  } else if (module == "Dokumente") {
    s["watch_folder"] = unterOrdner(dir, "inbox");
    s["processed_folder"] = unterOrdner(dir, "archiv");
  } else {
    s["outbound_folder"] = unterOrdner(dir, "inbox");
  }
}

// Same mapping as the suggestions, but it also sets the processed folder for outbound files, which
// has no key among the suggestions.
void applyModuleAdoption(std::string_view module, const std::string& dir, Config& c) {
  if (module == "Wartezimmer") {
    c.GdtFolder = unterOrdner(dir, "inbox");
  } else if (module == "Dokumente") {
    c.WatchFolder = unterOrdner(dir, "inbox");
    c.ProcessedFolder = unterOrdner(dir, "archiv");
  } else {
    c.OutboundFolder = unterOrdner(dir, "inbox");
    c.OutboundProcessedFolder = unterOrdner(dir, "archiv");
  }
}

const std::string& currentModuleFolder(std::string_view module, const Config& c) {
  if (module == "Wartezimmer") return c.GdtFolder;
  if (module == "Dokumente") return c.WatchFolder;
  return c.OutboundFolder;
}

// Every module folder candidate that exists: the share's, and the one beside
// the module's current folder.
struct Candidates {
  std::vector<std::string> clean;
  std::vector<std::string> unclean;
};
// With the share /mnt/s and the watch folder /srv/pdf, the candidates for "Dokumente" are
// /mnt/s/Dokumente and /srv/Dokumente. A relative current folder adds no base.
Candidates modulOrdnerKandidaten(std::string_view module, const std::string& share,
                                 const Config& cfg) {
  std::vector<std::string> bases;
  if (!share.empty()) bases.push_back(share);
  std::string current = trimSeparators(currentModuleFolder(module, cfg));
  if (!current.empty() && IsAbsolutePath(current)) bases.push_back(parentPath(current));

  Candidates out;
  std::set<std::string> seen;
  for (const auto& base : bases) {
    std::string candidate = unterOrdner(base, module);
    // The share and the parent of the current folder are often the same place. Without this check
    // one folder would be listed twice and look like an ambiguous choice.
    if (!seen.insert(util::ToLower(cleanPath(candidate))).second) continue;
    if (!isFolder(candidate)) continue;
    (modulOrdnerIstSauber(candidate) ? out.clean : out.unclean).push_back(candidate);
  }
  return out;
}

}  // namespace

// Works in two passes over the UTF-8 bytes: first to lower case, then accents to plain letters.
// This way the fold table needs only the small letters.
std::string normalizeFolderKey(std::string_view name) {
  std::string_view s = util::Trim(name);
  std::string lower;
  lower.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      lower.push_back(static_cast<char>(std::tolower(c)));
      continue;
    }
    // Latin-1 capitals (U+00C0..U+00DE except U+00D7) to their small letters.
    if (c == 0xC3 && i + 1 < s.size()) {
      auto d = static_cast<unsigned char>(s[i + 1]);
      // Example: Ä is C3 84, and 84 + 20 (hex) gives A4, the second byte of ä, which the next pass
      // turns into "a". The excluded 97 is the multiplication sign, which has no small form.
      if (d >= 0x80 && d <= 0x9E && d != 0x97) d = static_cast<unsigned char>(d + 0x20);
      lower.push_back(static_cast<char>(c));
      lower.push_back(static_cast<char>(d));
      ++i;
      continue;
    }
    lower.push_back(static_cast<char>(c));
  }
  // The folded small letters: U+00E0.. in UTF-8 are C3 A0..
  static const std::array<std::pair<unsigned char, char>, 16> kFold{{{0xA4, 'a'},  // ä
                                                                     {0xB6, 'o'},  // ö
                                                                     {0xBC, 'u'},  // ü
                                                                     {0xA9, 'e'},  // é
                                                                     {0xA8, 'e'},  // è
                                                                     {0xAA, 'e'},  // ê
                                                                     {0xA1, 'a'},  // á
                                                                     {0xA0, 'a'},  // à
                                                                     {0xA2, 'a'},  // â
                                                                     {0xAD, 'i'},  // í
                                                                     {0xAC, 'i'},  // ì
                                                                     {0xB3, 'o'},  // ó
                                                                     {0xB2, 'o'},  // ò
                                                                     {0xBA, 'u'},  // ú
                                                                     {0xB9, 'u'},  // ù
                                                                     {0xA7, 'c'}}};  // ç
  std::string out;
  out.reserve(lower.size());
  for (std::size_t i = 0; i < lower.size(); ++i) {
    auto c = static_cast<unsigned char>(lower[i]);
    if (c == 0xC3 && i + 1 < lower.size()) {
      auto d = static_cast<unsigned char>(lower[i + 1]);
      auto hit = std::ranges::find(kFold, d, &std::pair<unsigned char, char>::first);
      // A letter outside the table, such as ß (C3 9F), falls through and both of its bytes are
      // copied unchanged.
      if (hit != kFold.end()) {
        out.push_back(hit->second);
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

Result<std::vector<std::string>> ListSmbSubfolders(std::string_view folder) {
  std::error_code ec;
  fs::directory_iterator it(LocalFolderPath(folder), ec);
  if (ec) return Fail(ErrorCode::NotFound, "open " + std::string(folder) + ": " + ec.message());
  std::vector<std::string> names;
  // A failed increment sets ec and ends the loop, so ec must be checked afterwards. The type check
  // uses its own error code: an entry whose type cannot be read is skipped without touching ec.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code typeEc;
    if (it->is_directory(typeEc)) names.push_back(it->path().filename().string());
  }
  if (ec) return Fail(ErrorCode::Unavailable, "read " + std::string(folder) + ": " + ec.message());
  // Directory iteration has no defined order. Sorting makes the result stable, and with it the
  // choice in SuggestSyncFolders, where the first match wins.
  std::ranges::sort(names);
  return names;
}

FolderSuggestions SuggestSyncFolders(std::string_view sharePath,
                                     const std::vector<std::string>& subfolders) {
  std::string base = trimSeparators(sharePath);
  std::vector<Norm> subs = normed(subfolders);
  FolderSuggestions out;
  for (const auto& h : hintTable()) {
    // The first matching sub-folder in the given order wins, whichever hint it matched. Nothing is
    // used up: "GDT-Export" contains both "gdt" and "export" and can be suggested as gdt_folder
    // and as processed_folder.
    for (const auto& sub : subs) {
      bool match = std::ranges::any_of(h.names, [&](std::string_view hint) {
        std::string key = normalizeFolderKey(hint);
        return sub.key == key || sub.key.find(key) != std::string::npos;
      });
      if (match) {
        out[h.key] = unterOrdner(base, sub.name);
        break;
      }
    }
  }
  // Runs after the hints so that it overwrites them. With "Archiv" and "Dokumente" on the share,
  // the hints give processed_folder as Archiv, and the module then replaces it with archiv inside
  // Dokumente. Modules must match by the whole key, not by a part.
  for (std::string_view module : kModules) {
    std::string key = normalizeFolderKey(module);
    auto sub = std::ranges::find(subs, key, &Norm::key);
    if (sub != subs.end()) applyModuleSuggestion(module, unterOrdner(base, sub->name), out);
  }
  return out;
}

Result<Discovery> DiscoverSyncFolderSuggestions(std::string_view sharePath) {
  auto names = ListSmbSubfolders(sharePath);
  if (!names) return std::unexpected(names.error());
  // The braces guarantee evaluation from left to right, so the suggestions are computed before the
  // names are moved away. Swapping the two members would break this.
  return Discovery{SuggestSyncFolders(sharePath, *names), std::move(*names)};
}

// An empty folder passes, and upper or lower case does not matter. A plain file named "inbox"
// fails, and so does a folder that cannot be opened or whose listing breaks off, since its content
// is then not fully known.
bool modulOrdnerIstSauber(std::string_view folder) {
  std::error_code ec;
  fs::directory_iterator it(LocalFolderPath(folder), ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code typeEc;
    std::string name = util::ToLower(it->path().filename().string());
    if (!it->is_directory(typeEc) || (name != "inbox" && name != "archiv" && name != "fehler")) {
      return false;
    }
  }
  return !ec;
}

// Acts only while no billing folder is configured, so an existing setting is never replaced here.
// A share that cannot be listed leaves the configuration as it was.
Config adoptAbrechnungFolder(Config cfg) {
  if (!util::Trim(cfg.AbrechnungFolder).empty()) return cfg;
  std::string share = shareOfSettings();
  if (share.empty()) return cfg;
  auto names = ListSmbSubfolders(share);
  if (!names) return cfg;

  std::vector<std::string> candidates;
  for (const auto& n : normed(*names)) {
    // Whole keys only, stricter than the suggestions: "Abrechnung alt" would be suggested but is
    // not adopted.
    bool exact = std::ranges::any_of(abrechnungHints(), [&](std::string_view hint) {
      return n.key == normalizeFolderKey(hint);
    });
    if (exact) candidates.push_back(n.name);
  }
  // With both "Abrechnung" and "KVDT" on the share there is no telling which one is meant, so
  // neither is taken.
  if (candidates.size() > 1) {
    kLog.Warn("Abrechnungs-Ordner nicht uebernommen: mehrere moegliche Ordner",
              {{"gefunden", joinNames(candidates)}});
    return cfg;
  }
  if (candidates.empty()) return cfg;

  std::string dir = unterOrdner(share, candidates.front());
  auto abs = absPath(dir);
  // The conflict check gets the absolute path; an empty answer means no conflict. What is saved is
  // dir, as built from the share.
  if (!abs || !AbrechnungFolderConflict(*abs, cfg).empty()) return cfg;
  Config adopted = cfg;
  adopted.AbrechnungFolder = dir;
  if (auto saved = SaveConfig(adopted); !saved) {
    kLog.Error("Abrechnungs-Ordner konnte nicht gespeichert werden",
               {{"error", saved.error().message}});
    // Returning the input keeps the running configuration in step with the file, which was not
    // updated.
    return cfg;
  }
  kLog.Info("Abrechnungs-Ordner uebernommen", {{"dir", dir}});
  return adopted;
}

// Unlike the billing folder, a configured folder is replaced here when a module has exactly one
// clean candidate. Changes collect in next, so each module is judged against the result of the
// ones before it.
Config adoptModulOrdner(Config cfg) {
  std::string share = shareOfSettings();
  Config next = cfg;
  std::vector<std::string> adopted;
  for (std::string_view module : kModules) {
    Candidates found = modulOrdnerKandidaten(module, share, next);
    // Unclean candidates only cause a warning. They do not block a clean one: if the share's
    // folder holds foreign files but the one beside the current folder is clean, the latter is
    // adopted.
    if (!found.unclean.empty()) {
      kLog.Warn("Modul-Ordner nicht uebernommen: enthaelt fremde Dateien oder Ordner",
                {{"modul", module}, {"ordner", joinNames(found.unclean)}});
    }
    if (found.clean.size() == 1) {
      Config before = next;
      applyModuleAdoption(module, found.clean.front(), next);
      // A module whose folders are already set compares equal and is not counted, so later starts
      // neither save nor log again.
      if (!(next == before)) adopted.emplace_back(module);
    } else if (found.clean.size() > 1) {
      kLog.Warn("Modul-Ordner nicht uebernommen: mehrere moegliche Ordner",
                {{"modul", module}, {"gefunden", joinNames(found.clean)}});
    }
  }
  if (adopted.empty()) return cfg;
  // One save covers all modules, so if it fails, none of the adoptions takes effect.
  if (auto saved = SaveConfig(next); !saved) {
    kLog.Error("Modul-Ordner konnten nicht gespeichert werden", {{"error", saved.error().message}});
    return cfg;
  }
  kLog.Info("Modul-Ordner uebernommen", {{"module", joinNames(adopted)},
                                         {"gdt", next.GdtFolder},
                                         {"upload", next.WatchFolder},
                                         {"outbound", next.OutboundFolder}});
  return next;
}

}  // namespace orvo::sync
