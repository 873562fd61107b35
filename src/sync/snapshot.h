#pragma once
// The setup snapshot: how this terminal is set up (agent version, T2med
// station, sync folders, share), without any secret, reported to the cloud
// through the outbox whenever the setup may have changed.

#include <functional>

#include "core/error.h"
#include "core/json.h"
#include "store/store.h"
#include "sync/delivery.h"

namespace orvo::sync {

inline constexpr std::string_view kKindSetupSnapshot = "setup_snapshot";

// What the station setup adds; the practice-software module sits above this
// one and is connected at program start.
struct SnapshotSources {
  std::function<bool()> t2medSetupExists;
  std::function<json()> t2medFields;
};
void SetSnapshotSources(SnapshotSources sources);

// Whether the T2med station is set up; false while no source is connected.
bool StationSetupExists();

ordered_json BuildSetupSnapshot();
// Queues a snapshot when the sync or the station is set up and the terminal
// is enrolled; otherwise does nothing (a missing token is logged).
void ReportSetupSnapshotIfReady(const OutboxTarget& target = {});
Result<> handleSetupSnapshotItem(const store::Item& item, store::Store& st);

}  // namespace orvo::sync
