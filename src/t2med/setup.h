#pragma once
// Station setup against the APS in four steps: station login, the practice
// structure, the card terminals of the chosen doctor role and treatment
// location, and the waiting rooms; the last choice completes the setup.
// Every step loads, changes and saves the whole configuration file.

#include <functional>

#include "core/json.h"
#include "t2med/errors.h"

namespace orvo::t2med {

// Step 1: logs the station in with host, port, username, password, apiKey
// and stationName from body. Resets the certificate pins, refuses an APS
// older than 25.4.0 and starts a new configuration (earlier choices are
// dropped). Gives {"stationId": ...}.
Outcome<json> Authenticate(const json& body);
// Step 2: the practice structure, as the APS sent it (its status unchecked).
Outcome<json> GetStructure();
// Step 3: stores the two choices, then asks for the card terminals.
Outcome<json> GetTerminals(const json& doctorRoleId, const json& treatmentLocationId);
// Step 4: the waiting rooms of the stored choices.
Outcome<json> GetWaitingRooms();
// Stores terminal, slot, waiting room and the names the UI sends.
Outcome<> CompleteSetup(const json& body);

// The setup as reported to the cloud: ids, names and whether the secrets are
// set, never a secret itself; with the live waiting-room list once set up.
json SnapshotFields();

// What runs in the background after a completed setup; connected at program
// start.
void SetSetupCompletedHook(std::function<void()> hook);
std::function<void()> SetupCompletedHook();

}  // namespace orvo::t2med
