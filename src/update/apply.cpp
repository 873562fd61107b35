// One update from the manifest to a healthy new installation, or back to the
// old one.

#include <fmt/format.h>

#include "core/config.h"
#include "core/logx.h"
#include "core/util.h"
#include "update/update.h"

namespace orvo::update {

namespace {

const logx::Logger kLog("updater");

void removeQuietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Everything up to a verified, unpacked staging folder with its runtime; the
// running agent is not touched. Gives the package's digest.
Result<std::string> prepare(const fs::path& base, const std::string& url, const Manifest& manifest,
                            const UpdateOptions& options) {
  fs::path current = base / "current", staging = base / "staging", zip = base / "update.zip";
  std::error_code ec;
  fs::create_directories(base, ec);
  if (ec) return Fail(ErrorCode::Unavailable, "mkdir " + base.string() + ": " + ec.message());
  fs::remove_all(staging, ec);
  fs::create_directories(staging, ec);
  if (ec) return Fail(ErrorCode::Unavailable, "mkdir " + staging.string() + ": " + ec.message());

  std::string packageURL = resolvePackageURL(url, manifest.URL);
  kLog.Info("Downloading update", {{"version", manifest.Version}, {"url", packageURL}});
  if (auto ok = downloadFile(packageURL, zip); !ok) return Fail(ok.error());
  auto digest = sha256File(zip);
  if (!digest) return Fail(digest.error());
  if (manifest.Sha256.empty()) {
    removeQuietly(zip);
    return Fail(ErrorCode::InvalidArgument, "SHA256 missing from update manifest");
  }
  if (manifest.Sha256 != *digest) {
    removeQuietly(zip);
    return Fail(ErrorCode::InvalidArgument, "SHA256 mismatch for update package");
  }
  if (options.publicKey.empty()) {
    kLog.Warn(fmt::format("Update package signature not checked ({} not set)", kPublicKeyVariable));
  } else if (auto ok = VerifyPackageSignature(SignedStatement(manifest.Version, *digest),
                                              manifest.Signature, options.publicKey);
             !ok) {
    removeQuietly(zip);
    return Fail(ok.error());
  }

  if (auto ok = unzip(zip, staging); !ok) return Fail(ok.error());
  removeQuietly(zip);
  if (auto ok = preserveRuntime(current, staging); !ok) return Fail(ok.error());
  // Written before the new program starts, so that it reports the version
  // the health wait looks for; a rollback takes it away with the rest.
  if (auto ok = config::WriteLocalVersion(staging, manifest.Version, json{{"sha256", *digest}});
      !ok)
    return Fail(ok.error());
  return digest;
}

// With a key, a lower version is refused unless the administrator asked for
// it: an old package keeps its valid signature forever.
Result<> checkDowngrade(const std::string& local, const Manifest& manifest,
                        const UpdateOptions& options) {
  if (options.publicKey.empty() || options.allowDowngrade) return {};
  if (CompareVersions(manifest.Version, local) >= 0) return {};
  return Fail(ErrorCode::InvalidArgument,
              fmt::format("Update version {} is lower than the installed version {} "
                          "(--allow-downgrade installs it)",
                          util::Trim(manifest.Version), util::Trim(local)));
}

void startAgain(const UpdateOptions& options) {
  if (options.startServices) options.startServices();
}

}  // namespace

Result<UpdateResult> ApplyUpdate(const fs::path& base, const std::string& url, const UpdateOptions& options) {
  fs::path current = base / "current", previous = base / "previous", staging = base / "staging";
  auto manifest = FetchRemoteManifest(url);
  if (!manifest) return Fail(manifest.error());
  std::string local = config::ReadLocalVersion(current);
  if (!IsUpdateAvailable(local, manifest->Version))
    return UpdateResult{.Updated = false, .Version = local, .Reason = "already_current"};

  if (auto ok = checkDowngrade(local, *manifest, options); !ok) return Fail(ok.error());

  auto digest = prepare(base, url, *manifest, options);
  if (!digest) return Fail(digest.error());

  if (options.stopServices) {
    if (auto stopped = options.stopServices(); !stopped) {
      // Whatever did stop comes back; the installation is as it was.
      startAgain(options);
      return Fail(stopped.error().code,
                  stopped.error().message + "; the installation was not changed");
    }
  }
  if (auto ok = carryOver(current, staging); !ok) {
    startAgain(options);
    return Fail(ok.error().code, "carrying settings and state over failed: " + ok.error().message +
                                     "; the installation was not changed");
  }
  bool movedCurrent = false;
  if (auto ok = swapDirectories(current, previous, staging, &movedCurrent); !ok) {
    // A swap that failed before moving current left it as it was.
    if (movedCurrent) rollback(current, previous);
    startAgain(options);
    return Fail(ok.error().code, fmt::format("directory swap failed (current={} previous={} staging={}): {}",
                                             current.string(), previous.string(), staging.string(),
                                             ok.error().message));
  }
  startAgain(options);

  if (!waitForHealth(options.port, options.healthTimeout, manifest->Version, *options.clock)) {
    // The new agent may be running without answering; it must end before its
    // folder can go and before a start can bring the old one up. The way
    // back is taken even if the stop fails.
    if (options.stopServices) (void)options.stopServices();
    rollback(current, previous);
    startAgain(options);
    return Fail(ErrorCode::Unavailable, "Health check failed after update");
  }
  kLog.Info("Update applied", {{"version", manifest->Version}});
  return UpdateResult{.Updated = true, .Version = manifest->Version};
}

Result<UpdateResult> ApplyUpdate(const fs::path& base, const std::string& url) {
  auto options = DefaultUpdateOptions(base);
  if (!options) return Fail(options.error());
  return ApplyUpdate(base, url, *options);
}

}  // namespace orvo::update
