#pragma once
// The staff code that opens the kiosk's setup screens. The agent keeps only a
// salted scrypt hash of it, with the parameters beside it, in a file that
// only the agent's user can read. Wrong codes make the next try wait longer;
// five in a row lock the check for a minute. Neither the code nor its hash is
// ever logged.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"

namespace orvo::kiosk {

inline constexpr size_t kMinStaffCodeDigits = 4;
inline constexpr size_t kMaxStaffCodeDigits = 12;
// After the first wrong codes the next try waits 1, 2, 4 and 8 s; from the
// fifth wrong code in a row on, each one locks the check for a minute.
inline constexpr int kStaffCodeLockAfter = 5;
inline constexpr std::chrono::seconds kStaffCodeLockout{60};

// The work factor of the hash: scrypt N, r and p. The defaults cost about
// 32 MiB and a tenth of a second per try.
struct ScryptParams {
  uint64_t n = uint64_t{1} << 15;
  uint32_t r = 8;
  uint32_t p = 1;
};

// 4 to 12 ASCII digits.
bool ValidStaffCode(std::string_view code);

// The hash file's content for code: JSON with "kdf", "n", "r", "p", "salt"
// and "hash" (Base64) and "setAt".
Result<std::string> HashStaffCode(std::string_view code, const ScryptParams& params, const Clock& clock);
// Whether code matches the hash file's content; InvalidArgument when the
// content is not a hash file this agent can check.
Result<bool> MatchStaffCode(std::string_view code, std::string_view fileContent);

// Removes the hash file; false when there was none.
Result<bool> ResetStaffCode(const std::filesystem::path& file);

class StaffCode {
 public:
  enum class Verdict {
    Ok,
    Invalid,     // not 4 to 12 digits
    Wrong,       // retryAfterSec until the next try is taken
    Wait,        // refused unchecked: retryAfterSec still to wait
    NotSet,      // a check with no code stored
    AlreadySet,  // a first-time set while a code is stored
    Broken,      // the stored file cannot be read or checked
    Failed,      // the new hash could not be written
  };
  struct Outcome {
    Verdict verdict;
    long long retryAfterSec = 0;
  };

  explicit StaffCode(std::filesystem::path file, const Clock& clock = SystemClock(), ScryptParams params = {})
      : file_(std::move(file)), clock_(clock), params_(params) {}

  // True when the file exists, readable or not: a damaged file never opens
  // the first-time setting to anyone.
  bool IsSet() const;
  Outcome Check(std::string_view code);
  // Sets the first code (current absent, nothing stored) or changes it
  // (current must match the stored one).
  Outcome Set(const std::string* current, std::string_view next);

 private:
  // Under mu_: refuses while a wait runs, else checks code and counts.
  Outcome verifyLocked(std::string_view code);

  const std::filesystem::path file_;
  const Clock& clock_;
  const ScryptParams params_;
  // One check at a time, so parallel tries cannot pass the wait.
  std::mutex mu_;
  int failures_ = 0;
  Clock::steady_point blockedUntil_{};
};

}  // namespace orvo::kiosk
