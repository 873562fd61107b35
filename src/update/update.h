#pragma once
// The self-update: fetch the update server's manifest, download and verify
// the package, unpack it into staging, stop the agent, swap staging in as the
// current installation, start it again and wait for it to report healthy,
// rolling back to the previous installation when it does not.
//
// Install base layout: current/ (the install root of the running agent, with
// version.json and runtime/), previous/ (the installation current replaced),
// staging/ and update.zip (only while an update runs).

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

// The agent program, the one file every installation must have below runtime/.
#ifdef _WIN32
inline constexpr std::string_view kRuntimeProgram = "orvo-agent.exe";
#else
inline constexpr std::string_view kRuntimeProgram = "orvo-agent";
#endif
std::vector<std::string> RuntimeFiles();

// Bounds on what the update server sends.
inline constexpr size_t kMaxManifestBytes = 1u << 20;
inline constexpr size_t kMaxPackageBytes = 512u << 20;
inline constexpr size_t kMaxZipEntries = 20000;
inline constexpr uint64_t kMaxUnpackedBytes = 2ull << 30;

inline constexpr auto kHealthTimeout = std::chrono::seconds(120);
inline constexpr auto kHealthRetryEvery = std::chrono::seconds(2);

// The public key that package signatures are checked against: Base64 of the
// raw 32-byte Ed25519 key or of its DER SubjectPublicKeyInfo.
inline constexpr const char* kPublicKeyVariable = "ORVO_UPDATE_PUBLIC_KEY";

// latest.json of the update server. Signature is the Base64 Ed25519
// signature of the 64 lower-case hex digits of the package's SHA-256.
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
  std::function<void()> stopServices;
  std::function<void()> startServices;
  int port = 3000;  // of the agent's /health
  std::chrono::milliseconds healthTimeout = kHealthTimeout;
  const Clock* clock = &SystemClock();
  // Empty: no signature check.
  std::string publicKey;
};
// The service-manager actions, the port, the health wait and the key from
// the environment.
UpdateOptions DefaultUpdateOptions();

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
// Checks manifest.Signature over digest against publicKey (see Manifest).
Result<> VerifyPackageSignature(std::string_view digest, std::string_view signature,
                                std::string_view publicKey);

// Whether a ZIP entry name would land outside the folder it is unpacked
// into: a ".." that climbs out, an absolute path or a drive letter, with "/"
// and "\" both counted as separators.
bool isUnsafeEntry(std::string_view name);
struct UnzipLimits {
  size_t maxEntries = kMaxZipEntries;
  uint64_t maxBytes = kMaxUnpackedBytes;  // written in all
};
Result<> unzip(const fs::path& zipPath, const fs::path& dir, const UnzipLimits& limits = {});

Result<> preserveRuntime(const fs::path& current, const fs::path& staging);
Result<> copyFile(const fs::path& from, const fs::path& to);
// On failure, movedCurrent (when given) tells whether current had already
// been renamed to previous.
Result<> swapDirectories(const fs::path& current, const fs::path& previous,
                         const fs::path& staging, bool* movedCurrent = nullptr);
void rollback(const fs::path& current, const fs::path& previous);
bool waitForHealth(int port, std::chrono::milliseconds limit, const Clock& clock = SystemClock());

// Stop and start the agent (and on Windows the kiosk) through the service manager.
void StopServices();
void StartServices();

}  // namespace orvo::update
