/*
 * Turns a staff code into a salted scrypt hash, checks codes against the stored one and slows down
 * repeated guesses. HashStaffCode() and MatchStaffCode() work on the file's text alone; StaffCode
 * adds the file, the failure count and the time until which tries are refused. Check() and Set()
 * take mu_ and share verifyLocked(), so guessing through a change of code costs the same waits as
 * a plain check.
 */
#include "kiosk/staff_code.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>

#include "core/json.h"
#include "core/logx.h"
#include "core/util.h"
#include "platform/base64.h"

namespace orvo::kiosk {

namespace fs = std::filesystem;

namespace {
const logx::Logger kLog("kiosk");

constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;

// What a stored file may ask for: enough to read any file this agent wrote,
// too little for a damaged one to take the memory of the machine.
bool SaneParams(const ScryptParams& p) {
  bool powerOfTwo = p.n >= 2 && (p.n & (p.n - 1)) == 0;
  // The ranges come before the product, so it cannot overflow: at most 128 * 32 * 2^20 = 2^32 in
  // 64 bits. The defaults give 128 * 8 * 32768 = 32 MiB; n = 2^20 passes with r = 2, exactly 256
  // MiB, and fails with r = 3.
  return powerOfTwo && p.n >= (1u << 10) && p.n <= (1u << 20) && p.r >= 1 && p.r <= 32 && p.p >= 1 &&
         p.p <= 16 && 128ull * p.r * p.n <= (256ull << 20);
}

Result<std::string> Scrypt(std::string_view code, std::string_view salt, const ScryptParams& p, size_t length) {
  std::string out(length, '\0');
  // The memory scrypt needs, 128 r (N + p + 2) bytes, plus room.
  uint64_t maxmem = 128ull * p.r * (p.n + p.p + 2) + (1u << 20);
  // scrypt fails when its need exceeds maxmem. For the defaults the limit is 1024 * (32768 + 1 +
  // 2) + 1048576 = 34,606,080 bytes.
  if (EVP_PBE_scrypt(code.data(), code.size(), reinterpret_cast<const unsigned char*>(salt.data()), salt.size(),
                     p.n, p.r, p.p, maxmem, reinterpret_cast<unsigned char*>(out.data()), out.size()) != 1)
    return Fail(ErrorCode::Internal, "scrypt failed");
  return out;
}

long long CeilSeconds(Clock::steady_point::duration d) {
  // Rounded up, so a caller who waits as long as told is not refused again: 1.2 s left is reported
  // as 2.
  auto s = std::chrono::ceil<std::chrono::seconds>(d).count();
  return std::max<long long>(s, 1);
}
}  // namespace

bool ValidStaffCode(std::string_view code) {
  return code.size() >= kMinStaffCodeDigits && code.size() <= kMaxStaffCodeDigits &&
         std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Result<std::string> HashStaffCode(std::string_view code, const ScryptParams& params, const Clock& clock) {
  // The same test as in MatchStaffCode(), so no file is produced that the check would later turn
  // down.
  if (!SaneParams(params)) return Fail(ErrorCode::InvalidArgument, "unusable scrypt parameters");
  std::string salt(kSaltBytes, '\0');
  // A fresh salt for each call, so the same code set twice gives different hashes.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size())) != 1)
    return Fail(ErrorCode::Internal, "no random salt");
  auto hash = Scrypt(code, salt, params, kHashBytes);
  if (!hash) return Fail(hash.error());
  ordered_json file = {{"kdf", "scrypt"},
                       {"n", params.n},
                       {"r", params.r},
                       {"p", params.p},
                       {"salt", platform::Base64Encode(salt)},
                       {"hash", platform::Base64Encode(*hash)},
                       {"setAt", util::NowISO(clock)}};
  return DumpJSON(file, 2) + "\n";
}

Result<bool> MatchStaffCode(std::string_view code, std::string_view fileContent) {
  auto broken = [] { return Fail(ErrorCode::InvalidArgument, "not a staff code file"); };
  // With exceptions off, a syntax error gives a discarded value, which is not an object and so
  // ends as broken.
  json file = json::parse(fileContent, nullptr, false);
  if (!file.is_object() || file.value("kdf", json()) != "scrypt") return broken();
  for (const char* key : {"n", "r", "p"})
    if (!file.contains(key) || !file[key].is_number_unsigned()) return broken();
  for (const char* key : {"salt", "hash"})
    if (!file.contains(key) || !file[key].is_string()) return broken();
  // r and p are clamped, not just cast: 2^32 + 8 would be cut to a plausible 8, while UINT32_MAX
  // fails SaneParams().
  ScryptParams params{.n = file["n"].get<uint64_t>(),
                      .r = static_cast<uint32_t>(std::min<uint64_t>(file["r"].get<uint64_t>(), UINT32_MAX)),
                      .p = static_cast<uint32_t>(std::min<uint64_t>(file["p"].get<uint64_t>(), UINT32_MAX))};
  auto salt = platform::Base64Decode(file["salt"].get<std::string>());
  auto want = platform::Base64Decode(file["hash"].get<std::string>());
  if (!SaneParams(params) || !salt || !want || salt->size() < 8 || salt->size() > 64 || want->size() < 16 ||
      want->size() > 64)
    return broken();
  // The hash is derived at the stored one's length, so both sides of the comparison have equal
  // size. A wrong code is the value false; an error means that the check itself could not be done.
  auto got = Scrypt(code, *salt, params, want->size());
  if (!got) return Fail(got.error());
  return CRYPTO_memcmp(got->data(), want->data(), want->size()) == 0;
}

Result<bool> ResetStaffCode(const fs::path& file) {
  std::error_code ec;
  // A missing file is no error for remove; it returns false and leaves ec clear.
  bool removed = fs::remove(file, ec);
  if (ec) return Fail(ErrorCode::Unavailable, "remove " + file.string() + ": " + ec.message());
  return removed;
}

bool StaffCode::IsSet() const {
  std::error_code ec;
  // The link itself is looked at, not its target, so a dangling link still counts as a stored
  // code.
  auto st = fs::symlink_status(file_, ec);
  // A folder that cannot be looked into counts as holding a code.
  if (ec) return ec != std::errc::no_such_file_or_directory;
  return fs::exists(st);
}

StaffCode::Outcome StaffCode::verifyLocked(std::string_view code) {
  auto now = clock_.SteadyNow();
  // Comes before the file is read and scrypt runs, so a refused try costs little; it neither
  // counts as a failure nor extends the wait.
  if (now < blockedUntil_) return {Verdict::Wait, CeilSeconds(blockedUntil_ - now)};
  if (!IsSet()) return {Verdict::NotSet};
  auto stored = util::ReadFile(file_);
  if (!stored) {
    // Gone between the look and the read: the same as never set.
    if (stored.error().code == ErrorCode::NotFound) return {Verdict::NotSet};
    kLog.Error("Staff code file unreadable", logx::Meta{{"error", stored.error().message}});
    return {Verdict::Broken};
  }
  // A malformed code is a wrong one and counts as a try.
  Result<bool> match = ValidStaffCode(code) ? MatchStaffCode(code, *stored) : Result<bool>(false);
  if (!match) {
    kLog.Error("Staff code file cannot be checked", logx::Meta{{"error", match.error().message}});
    return {Verdict::Broken};
  }
  if (*match) {
    failures_ = 0;
    blockedUntil_ = {};
    return {Verdict::Ok};
  }
  // Failures 1 to 4 give 1 << 0 to 1 << 3, that is 1, 2, 4 and 8 s; the fifth gives 60 s. The
  // count outlives the lock, so a sixth wrong code locks for 60 s again. The wait runs from now,
  // taken before the hashing.
  ++failures_;
  std::chrono::seconds wait = failures_ >= kStaffCodeLockAfter ? kStaffCodeLockout
                                                               : std::chrono::seconds(1 << (failures_ - 1));
  blockedUntil_ = now + wait;
  if (failures_ == kStaffCodeLockAfter)
    kLog.Warn("Staff code check locked after repeated wrong codes", logx::Meta{{"lockSec", wait.count()}});
  return {Verdict::Wrong, wait.count()};
}

StaffCode::Outcome StaffCode::Check(std::string_view code) {
  std::lock_guard lk(mu_);
  return verifyLocked(code);
}

StaffCode::Outcome StaffCode::Set(const std::string* current, std::string_view next) {
  // A new code that could never be taken does not cost a try.
  if (!ValidStaffCode(next)) return {Verdict::Invalid};
  // Held from the look at the file to the write, so two first-time sets through this object cannot
  // both find it absent.
  std::lock_guard lk(mu_);
  bool changing = IsSet();
  if (changing) {
    // Without the current code nothing is checked, so no failure is counted.
    if (!current) return {Verdict::AlreadySet};
    Outcome verified = verifyLocked(*current);
    if (verified.verdict != Verdict::Ok) return verified;
  }
  auto content = HashStaffCode(next, params_, clock_);
  if (!content) {
    kLog.Error("Staff code not hashed", logx::Meta{{"error", content.error().message}});
    return {Verdict::Failed};
  }
  if (auto written = util::AtomicWriteFile(file_, *content, fs::perms::owner_read | fs::perms::owner_write);
      !written) {
    kLog.Error("Staff code not saved", logx::Meta{{"error", written.error().message}});
    return {Verdict::Failed};
  }
  // Matters for a first set after the file was removed: verifyLocked() did not run, and a wait
  // earned against the old code would otherwise hold up the new one.
  failures_ = 0;
  blockedUntil_ = {};
  kLog.Info(changing ? "Staff code changed" : "Staff code set");
  return {Verdict::Ok};
}

}  // namespace orvo::kiosk
