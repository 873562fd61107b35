/*
 * Builds a JSON picture of the terminal's setup, queues it in the outbox and later posts it to the
 * cloud. The state is frozen into the payload when it is queued, so delivery sends what was true
 * then. The station's part comes through a hook that has to be filled first; until then that part
 * is an empty object.
 */
#include "sync/snapshot.h"

#include "core/config.h"
#include "core/hook.h"
#include "core/logx.h"
#include "core/util.h"
#include "outbox/outbox.h"
#include "sync/config.h"
#include "sync/runtime.h"
#include "sync/smb.h"

namespace orvo::sync {

namespace {

const logx::Logger kLog("orvo-sync");
const outbox::KindDeclaration kSetupSnapshotKind(kKindSetupSnapshot);

Hook<SnapshotSources> snapshotSources("setup snapshot sources");

ordered_json folderOrNull(const std::string& folder) {
  return folder.empty() ? ordered_json(nullptr) : ordered_json(folder);
}

}  // namespace

void SetSnapshotSources(SnapshotSources sources) {
  snapshotSources.Set(std::move(sources));
}

bool StationSetupExists() {
  SnapshotSources sources = snapshotSources.Get();
  // Both tests are needed: calling an empty std::function would throw.
  return sources.t2medSetupExists && sources.t2medSetupExists();
}

ordered_json BuildSetupSnapshot() {
  SnapshotSources sources = snapshotSources.Get();
  Config cfg = LoadConfig();
  auto smb = LoadSmbConfig();
  // Starts with every key present, so the shape stays the same when no share settings load.
  ordered_json smbPart{{"unc", nullptr}, {"user", nullptr}, {"configured", false}, {"password_set", false}};
  if (smb) {
    smbPart["unc"] = folderOrNull(smb->Unc);
    smbPart["user"] = folderOrNull(smb->User);
    // The stored flag alone is not enough: with a share path but an empty user, user is null and
    // configured is false.
    smbPart["configured"] = smb->Configured && !smb->Unc.empty() && !smb->User.empty();
    // Only whether a password is there leaves this function; one that could not be unprotected
    // loads as empty and reads as false.
    smbPart["password_set"] = !smb->Password.empty();
  }
  return ordered_json{
      {"schema_version", 1},
      {"reported_at", util::NowISO()},
      {"agent_version", config::ReadLocalVersion(config::OrvoHome())},
      {"t2med", sources.t2medFields ? ordered_json(sources.t2medFields()) : ordered_json::object()},
      {"sync",
       {{"enabled", cfg.Enabled},
        {"setup_completed", cfg.SetupCompleted},
        {"gdt_folder", folderOrNull(cfg.GdtFolder)},
        {"watch_folder", folderOrNull(cfg.WatchFolder)},
        {"processed_folder", folderOrNull(cfg.ProcessedFolder)},
        {"outbound_folder", folderOrNull(cfg.OutboundFolder)}}},
      {"smb", std::move(smbPart)},
  };
}

void ReportSetupSnapshotIfReady(const OutboxTarget& target) {
  // Either setup is enough to report; only when both are missing does it stop.
  if (!LoadConfig().SetupCompleted && !StationSetupExists()) {
    return;
  }
  if (TokenFromSource().empty()) {
    kLog.Info("Setup snapshot skipped: no certificate token yet");
    return;
  }
  ordered_json payload{{"snapshot", BuildSetupSnapshot()}};
  // The fresh UUID gives each report its own key, so two identical snapshots are still two items.
  if (auto queued = target.Enqueue(kKindSetupSnapshot, "setup_snapshot:" + util::NewUUID(), payload);
      !queued) {
    kLog.Warn("Setup snapshot not queued", {{"error", queued.error().message}});
    return;
  }
  kLog.Info("Setup snapshot queued for cloud delivery");
}

Result<> handleSetupSnapshotItem(const store::Item& item, store::Store& st) {
  // A payload without a snapshot object is still posted, with an empty one.
  ordered_json snapshot = ordered_json::object();
  if (item.payload.is_object()) {
    if (auto it = item.payload.find("snapshot"); it != item.payload.end() && it->is_object()) {
      snapshot = *it;
    }
  }
  auto status = proxyPostJSON("/client/setup-snapshot", ordered_json{{"snapshot", snapshot}},
                              item.idempotencyKey);
  if (!status) return std::unexpected(status.error());
  if (*status >= 200 && *status <= 299) {
    st.MarkDelivered(item.id, item.idempotencyKey, kKindSetupSnapshot);
    return {};
  }
  // A refusal ends the item like a success does. Other statuses, such as 500, return an error and
  // leave it unmarked.
  if (*status == 401 || *status == 403) {
    kLog.Warn("Setup snapshot rejected by cloud", {{"status", *status}});
    st.MarkDelivered(item.id, item.idempotencyKey, kKindSetupSnapshot);
    return {};
  }
  return Fail(ErrorCode::Unavailable, "setup-snapshot HTTP " + std::to_string(*status));
}

}  // namespace orvo::sync
