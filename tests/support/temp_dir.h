#pragma once
// A fresh folder below the system temp folder, removed with everything in it.

#include <filesystem>
#include <string>

namespace orvo::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

  // Writes a file below the folder, creating parents.
  std::filesystem::path Write(const std::filesystem::path& rel, const std::string& bytes) const;

 private:
  std::filesystem::path path_;
};

// Reads a whole file; empty when missing.
std::string Slurp(const std::filesystem::path& p);

}  // namespace orvo::testing
