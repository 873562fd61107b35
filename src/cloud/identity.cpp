#include "cloud/identity.h"

#include <mutex>

#include "cloud/cert.h"
#include "core/logx.h"
#include "sync/config.h"

namespace orvo::identity {

namespace {

const logx::Logger kLog("terminalIdentityPurge");

std::mutex hooksMu;
PurgeHooks hooks;

// The sync configuration of a terminal that is not set up.
sync::Config disabledSyncConfig() {
  sync::Config cfg;
  cfg.Enabled = false;
  cfg.SetupCompleted = false;
  cfg.GdtFolder = "./gdt";
  cfg.WatchFolder = "./watch";
  cfg.ProcessedFolder = "./processed";
  cfg.OutboundFolder.clear();
  cfg.OutboundProcessedFolder.clear();
  cfg.AbrechnungFolder.clear();
  cfg.UploadEnabled = true;
  cfg.T2medSyncEnabled = false;
  return cfg;
}

}  // namespace

void SetPurgeHooks(PurgeHooks h) {
  std::lock_guard lk(hooksMu);
  hooks = std::move(h);
}

void Purge() {
  // One purge at a time: the configuration writes of two at once would share
  // their temporary file.
  static std::mutex purgeMu;
  std::lock_guard running(purgeMu);
  PurgeHooks h;
  {
    std::lock_guard lk(hooksMu);
    h = hooks;
  }
  if (h.deleteT2medConfig) h.deleteT2medConfig();
  cert::ClearToken();
  (void)sync::SaveConfig(disabledSyncConfig());
  if (h.clearSmbMapping) h.clearSmbMapping();
  kLog.Info("Terminal identity and setup state cleared.");
}

}  // namespace orvo::identity
