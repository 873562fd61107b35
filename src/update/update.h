#pragma once
// The self-update: fetch the update server's manifest, download and verify
// the package, unpack it into staging, stop the agent, swap staging in as the
// current installation, start it again and wait for it to report healthy,
// rolling back to the previous installation when it does not.
//
// Install base layout: current/ (the install root of the running agent, with
// version.json and runtime/), previous/ (the installation current replaced),
// staging/ and update.zip (only while an update runs). Settings and state
// that lie below current/ (kKeptEntries) are carried into each new
// installation.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"

namespace orvo::update {

namespace fs = std::filesystem;

// The agent program, the one file every installation must have below
// runtime/: "orvo-agent", on Windows "orvo-agent.exe".
std::string RuntimeProgram();
std::vector<std::string> RuntimeFiles();

// Bounds on what the update server sends.
inline constexpr size_t kMaxManifestBytes = 1u << 20;
inline constexpr size_t kMaxPackageBytes = 512u << 20;
inline constexpr size_t kMaxZipEntries = 20000;
inline constexpr uint64_t kMaxUnpackedBytes = 2ull << 30;

inline constexpr auto kHealthTimeout = std::chrono::seconds(120);
inline constexpr auto kHealthRetryEvery = std::chrono::seconds(2);

// The public key that package signatures are checked against: Base64 of the
// raw 32-byte Ed25519 key or of its DER SubjectPublicKeyInfo. It is read
// from kPublicKeyFile in the settings folder, else from the variable of the
// process environment (settings files cannot set it), never from below the
// installation an update replaces.
inline constexpr const char* kPublicKeyVariable = "ORVO_UPDATE_PUBLIC_KEY";
inline constexpr const char* kPublicKeyFile = "update-public-key";

// The files and folders below current/ that hold settings and state rather
// than the program; an update carries them over from the old installation
// into the new one, replacing what the package has under the same name.
inline constexpr std::string_view kKeptEntries[] = {".env",
                                                    "orvo-agent.config.json",
                                                    "config",
                                                    "config.json",
                                                    "logs",
                                                    ".watchdog-reboot-state.json",
                                                    "certificate-token.json"};

// latest.json of the update server. Signature is the Base64 Ed25519
// signature of SignedStatement(Version, Sha256).
struct Manifest {
  std::string Version;
  std::string URL;
  std::string Sha256;
  std::string Signature;
};

// What the update command prints.
struct UpdateResult {
  bool Updated = false;
  std::string Version;
  std::string Reason;
};
std::string ResultJSON(const UpdateResult& r);

// What an update does to the world outside its folders; tests replace them.
struct UpdateOptions {
  // A failed stop ends the update before anything is swapped.
  std::function<Result<>()> stopServices;
  std::function<void()> startServices;
  int port = 3000;  // of the agent's /health
  std::chrono::milliseconds healthTimeout = kHealthTimeout;
  const Clock* clock = &SystemClock();
  // Empty: no signature check.
  std::string publicKey;
  // With a key: install a version lower than the installed one.
  bool allowDowngrade = false;
};
// The service-manager actions, the health wait and the key of this machine,
// and the port of the agent installed below base.
Result<UpdateOptions> DefaultUpdateOptions(const fs::path& base);

// The configured update key (see kPublicKeyVariable); empty when none. A key
// file that this process may not trust or cannot read is an error, so that
// verification is never silently off.
Result<std::string> UpdatePublicKey();

// The text a package signature covers: "orvo-agent", the version (trimmed)
// and the 64 lower-case hex digits of the package's SHA-256, each ended by a
// line feed except the last.
std::string SignedStatement(std::string_view version, std::string_view sha256);

// Orders two version texts: dot-separated parts from the left, numbers by
// value, other parts as text; missing parts count as 0. Negative, 0 or
// positive like a three-way comparison.
int CompareVersions(std::string_view a, std::string_view b);

// The update command with the arguments after its word; the exit status.
int runUpdate(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

std::string defaultOrvoBase();
// The --url flag's fallback: ORVO_UPDATE_URL, else "updateServerUrl" of
// config.json below the install root; empty when neither is set.
std::string updateURLFromConfig();

Result<UpdateResult> ApplyUpdate(const fs::path& base, const std::string& url,
                                 const UpdateOptions& options);
Result<UpdateResult> ApplyUpdate(const fs::path& base, const std::string& url);

Result<Manifest> FetchRemoteManifest(const std::string& url);
Result<Manifest> DecodeManifest(std::string_view body);
bool IsUpdateAvailable(std::string_view local, std::string_view remote);
std::string resolvePackageURL(std::string_view serverURL, std::string_view packageURL);

Result<> downloadFile(const std::string& url, const fs::path& path);
Result<std::string> sha256File(const fs::path& path);
// Checks signature over statement (SignedStatement) against publicKey.
Result<> VerifyPackageSignature(std::string_view statement, std::string_view signature,
                                std::string_view publicKey);

// Whether a ZIP entry name would land outside the folder it is unpacked
// into: a ".." that climbs out, an absolute path or a drive letter, with "/"
// and "\" both counted as separators. Entries that are neither files nor
// folders (links, devices, pipes) are refused by unzip as unsafe too; files
// are written 0755 when the entry records any execute bit, else 0644.
bool isUnsafeEntry(std::string_view name);
struct UnzipLimits {
  size_t maxEntries = kMaxZipEntries;
  uint64_t maxBytes = kMaxUnpackedBytes;  // written in all
};
Result<> unzip(const fs::path& zipPath, const fs::path& dir, const UnzipLimits& limits = {});

Result<> preserveRuntime(const fs::path& current, const fs::path& staging);
// Carries kKeptEntries over from current into staging: files are hard-linked
// (copied where a link cannot be made), so logs written up to the swap stay.
Result<> carryOver(const fs::path& current, const fs::path& staging);
Result<> copyFile(const fs::path& from, const fs::path& to);
// On failure, movedCurrent (when given) tells whether current had already
// been renamed to previous.
Result<> swapDirectories(const fs::path& current, const fs::path& previous,
                         const fs::path& staging, bool* movedCurrent = nullptr);
void rollback(const fs::path& current, const fs::path& previous);
// Healthy means /health answers 200 with "version" equal to version: the
// new program runs, not an old one that still holds the port.
bool waitForHealth(int port, std::chrono::milliseconds limit, std::string_view version,
                   const Clock& clock = SystemClock());

// Stop and start the agent (and on Windows the kiosk) through the service
// manager. A stop that fails is an error; a failed start is only logged, as
// the health wait judges it.
Result<> StopServices();
void StartServices();

}  // namespace orvo::update
