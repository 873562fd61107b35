#pragma once
// The identity purge: wipes the terminal's enrollment and setup when the
// backend no longer accepts its credential.

#include <functional>

namespace orvo::identity {

// Steps of the purge that belong to modules built above this one. The program
// sets them once at start-up; an empty hook does nothing.
struct PurgeHooks {
  std::function<void()> deleteT2medConfig;  // station configuration and APS pins
  std::function<void()> clearSmbMapping;    // share mapping, its credentials, smb.json
};

void SetPurgeHooks(PurgeHooks hooks);

// In this order, each step whatever the previous one did: the station
// configuration hook, the credential file, the sync configuration back to its
// disabled defaults, the SMB hook, then one log record. Concurrent purges run
// one after the other; every step is idempotent.
void Purge();

}  // namespace orvo::identity
