#pragma once
// A terminal error: a failure on the terminal that the practice should see in
// the cloud's audit trail. The modules that notice one (the APS pin check, the
// GDT producers) hand it to the one reporter that the program installs at
// start; the t2med module queues it for delivery.

#include <functional>
#include <optional>
#include <string>

namespace orvo {

struct TerminalErrorReport {
  std::string source;       // "t2med" or "outbound"
  std::optional<int> code;  // the T2med status code or HTTP status, if any
  std::string statusText;
  std::string operation;
  std::string details;
};

using TerminalErrorReporter = std::function<void(const TerminalErrorReport&)>;

// Installs the process-wide reporter (a required connection of the program).
void SetTerminalErrorReporter(TerminalErrorReporter reporter);
// Hands a report to the reporter; dropped while none is installed.
void ReportTerminalError(const TerminalErrorReport& report);

}  // namespace orvo
