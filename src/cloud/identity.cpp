#include "cloud/identity.h"

#include <mutex>

#include "cloud/cert.h"
#include "core/hook.h"
#include "core/logx.h"
#include "sync/config.h"

namespace orvo::identity {

namespace {

const logx::Logger kLog("terminalIdentityPurge");

Hook<PurgeHooks> hooks("purge steps");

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
  hooks.Set(std::move(h));
}

void Purge() {
  // One purge at a time, so the steps of two never interleave.
  static std::mutex purgeMu;
  std::lock_guard running(purgeMu);
  PurgeHooks h = hooks.Get();
  if (h.deleteT2medConfig) h.deleteT2medConfig();
  cert::ClearToken();
  (void)sync::SaveConfig(disabledSyncConfig());
  if (h.clearSmbMapping) h.clearSmbMapping();
  kLog.Info("Terminal identity and setup state cleared.");
}

}  // namespace orvo::identity
