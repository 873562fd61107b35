// Unpacking the package into staging. Entry names come from outside: every
// one is checked before anything is written for it, and the entry count and
// the bytes written are bounded so that a small archive cannot fill the disk.

#include <zip.h>

#include <fmt/format.h>

#include <array>
#include <fstream>
#include <memory>
#include <optional>

#include "update/update.h"

namespace orvo::update {

namespace {

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// The entry's path below the folder, cleaned, with both separators; nullopt
// when it would leave the folder.
std::optional<fs::path> entryRelativePath(std::string_view name) {
  if (!name.empty() && isSeparator(name[0])) return std::nullopt;
  bool driveLetter = name.size() >= 2 && name[1] == ':' &&
                     ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
  if (driveLetter) return std::nullopt;
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= name.size()) {
    size_t end = i;
    while (end < name.size() && !isSeparator(name[end])) ++end;
    std::string_view part = name.substr(i, end - i);
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = end + 1;
  }
  fs::path rel;
  for (auto part : parts) rel /= fs::path(std::string(part));
  return rel;
}

enum class EntryKind { File, Folder, Other };

// What the entry is and whether it is executable, from its Unix attributes
// where the archive recorded them (file type bits of st_mode); an entry
// without them is a folder when its name ends with a separator, else a file.
struct EntryType {
  EntryKind kind = EntryKind::File;
  bool executable = false;
};

constexpr zip_uint32_t kTypeMask = 0170000, kRegular = 0100000, kFolder = 0040000;

EntryType entryType(zip_t* z, zip_uint64_t index, std::string_view name) {
  EntryType t;
  bool folderName = !name.empty() && isSeparator(name.back());
  t.kind = folderName ? EntryKind::Folder : EntryKind::File;
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(z, index, 0, &opsys, &attributes) != 0 ||
      opsys != ZIP_OPSYS_UNIX)
    return t;
  zip_uint32_t mode = attributes >> 16;
  switch (mode & kTypeMask) {
    case 0:
      break;  // no type recorded
    case kRegular:
      if (folderName) t.kind = EntryKind::Other;
      break;
    case kFolder:
      t.kind = EntryKind::Folder;
      break;
    default:
      t.kind = EntryKind::Other;  // link, device, pipe, socket
  }
  t.executable = (mode & 0111) != 0;
  return t;
}

std::string zipError(zip_t* z) { return zip_strerror(z); }

// Copies one entry's content to path; budget is what may still be written.
Result<> extractOne(zip_t* z, zip_uint64_t index, const fs::path& path, bool executable,
                    uint64_t& budget, uint64_t limit) {
  std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(z, index, 0));
  if (!in) return Fail(ErrorCode::InvalidArgument, zipError(z));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return Fail(ErrorCode::Unavailable, "cannot create " + path.string());
  std::array<char, 64 * 1024> buf;
  for (;;) {
    zip_int64_t n = zip_fread(in.get(), buf.data(), buf.size());
    if (n < 0) return Fail(ErrorCode::InvalidArgument, zip_file_strerror(in.get()));
    if (n == 0) break;
    if (static_cast<uint64_t>(n) > budget)
      return Fail(ErrorCode::InvalidArgument,
                  fmt::format("update package unpacks to more than {} bytes", limit));
    budget -= static_cast<uint64_t>(n);
    out.write(buf.data(), n);
    if (!out) return Fail(ErrorCode::Unavailable, "cannot write " + path.string());
  }
  out.close();
  if (!out) return Fail(ErrorCode::Unavailable, "cannot write " + path.string());
  std::error_code ec;
  // Never more than the program needs: no set-id bits, nothing writable by others.
  fs::permissions(path, fs::perms(executable ? 0755 : 0644), ec);
  if (ec) return Fail(ErrorCode::Unavailable, "chmod " + path.string() + ": " + ec.message());
  return {};
}

}  // namespace

bool isUnsafeEntry(std::string_view name) { return !entryRelativePath(name).has_value(); }

Result<> unzip(const fs::path& zipPath, const fs::path& dir, const UnzipLimits& limits) {
  int code = 0;
  std::unique_ptr<zip_t, ZipCloser> z(zip_open(zipPath.string().c_str(), ZIP_RDONLY, &code));
  if (!z) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    std::string msg = fmt::format("open {}: {}", zipPath.string(), zip_error_strerror(&err));
    zip_error_fini(&err);
    return Fail(ErrorCode::InvalidArgument, msg);
  }
  zip_int64_t count = zip_get_num_entries(z.get(), 0);
  if (count < 0 || static_cast<uint64_t>(count) > limits.maxEntries)
    return Fail(ErrorCode::InvalidArgument,
                fmt::format("update package has more than {} entries", limits.maxEntries));
  uint64_t budget = limits.maxBytes;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    const char* raw = zip_get_name(z.get(), i, ZIP_FL_ENC_GUESS);
    if (!raw) return Fail(ErrorCode::InvalidArgument, zipError(z.get()));
    std::string_view name(raw);
    auto rel = entryRelativePath(name);
    if (!rel) return Fail(ErrorCode::InvalidArgument, fmt::format("unsafe zip entry: {}", name));
    EntryType type = entryType(z.get(), i, name);
    if (type.kind == EntryKind::Other)
      return Fail(ErrorCode::InvalidArgument, fmt::format("unsafe zip entry: {}", name));
    fs::path target = rel->empty() ? dir : dir / *rel;
    std::error_code ec;
    if (type.kind == EntryKind::Folder) {
      fs::create_directories(target, ec);
      if (ec) return Fail(ErrorCode::Unavailable, "mkdir " + target.string() + ": " + ec.message());
      continue;
    }
    if (rel->empty())
      return Fail(ErrorCode::InvalidArgument, fmt::format("unsafe zip entry: {}", name));
    fs::create_directories(target.parent_path(), ec);
    if (ec) return Fail(ErrorCode::Unavailable, "mkdir " + target.parent_path().string() + ": " + ec.message());
    if (auto ok = extractOne(z.get(), i, target, type.executable, budget, limits.maxBytes); !ok)
      return ok;
  }
  return {};
}

}  // namespace orvo::update
