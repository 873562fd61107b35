#pragma once
// The guarded /staff/code and /staff/check routes of the kiosk.
//
//   GET  /staff/code   {"set": bool}
//   POST /staff/code   {"newCode"} sets the first code; {"code", "newCode"}
//                      changes it
//   POST /staff/check  {"code"}
//
// A good code gives 200 {"ok": true}; a wrong one 403 and a try while the
// wait after wrong ones runs 429, both with "error" and "retryAfterSec" (and
// Retry-After); a code that is not 4 to 12 digits 400.

#include "kiosk/staff_code.h"
#include "net/router.h"

namespace orvo::kiosk {

void RegisterStaffCode(http::Router& mux, StaffCode& code);

}  // namespace orvo::kiosk
