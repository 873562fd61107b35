// Fuzz target of what the update server sends: the manifest, ZIP entry names
// and the ZIP itself.
//
// 1. DecodeManifest never crashes, whatever the body.
// 2. An entry name that passes the unsafe-entry check never climbs out: no
//    ".." element survives, and it is not absolute or a drive path.
// 3. The input taken as a ZIP file unpacks (or fails) within the folder it
//    is given, under small limits.

#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "update/update.h"

namespace {

namespace fs = std::filesystem;

void check(bool ok, const char* what) {
  if (!ok) {
    __builtin_printf("check failed: %s\n", what);
    std::abort();
  }
}

bool climbsOut(std::string_view name) {
  int depth = 0;
  size_t i = 0;
  if (!name.empty() && (name[0] == '/' || name[0] == '\\')) return true;
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) return true;
  while (i <= name.size()) {
    size_t end = name.find_first_of("/\\", i);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(i, end - i);
    if (part == "..") --depth;
    else if (!part.empty() && part != ".") ++depth;
    if (depth < 0) return true;
    i = end + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)orvo::update::DecodeManifest(input);
  check(orvo::update::isUnsafeEntry(input) == climbsOut(input), "unsafe-entry rule");

  static const fs::path kRoot = fs::temp_directory_path() / ("orvo-update-fuzz-" + std::to_string(::getpid()));
  fs::remove_all(kRoot);
  fs::create_directories(kRoot / "out");
  {
    std::ofstream(kRoot / "p.zip", std::ios::binary) << input;
  }
  (void)orvo::update::unzip(kRoot / "p.zip", kRoot / "out", {.maxEntries = 64, .maxBytes = 1 << 20});
  for (const auto& e : fs::directory_iterator(kRoot))
    check(e.path().filename() == "out" || e.path().filename() == "p.zip", "nothing beside the output folder");
  return 0;
}
