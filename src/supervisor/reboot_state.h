#pragma once
// The reboot state file: the times of the reboots the watchdog asked for, so
// that the hourly reboot budget holds across reboots and restarts of the
// watchdog. {"rebootTimestamps": ["2025-03-01T08:15:30Z", ...]}

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"

namespace orvo::supervisor {

// The file's times that parse as RFC 3339 and lie less than an hour before
// now; none for a missing or unreadable file.
std::vector<Clock::time_point> readRebootState(const std::filesystem::path& path,
                                               Clock::time_point now);

// Writes recent plus now, each as an RFC 3339 UTC time without fraction,
// creating the file's folder when it is missing.
Result<> registerReboot(const std::filesystem::path& path, std::vector<Clock::time_point> recent,
                        Clock::time_point now);

// RFC 3339 UTC without fraction: 2025-03-01T08:15:30Z.
std::string formatRFC3339(Clock::time_point t);
// An RFC 3339 time: date, "T", time with optional fraction, then "Z" or a
// numeric offset.
std::optional<Clock::time_point> parseRFC3339(std::string_view text);

}  // namespace orvo::supervisor
