/*
 * Keeps the installed terminal-error callback in one file-local Hook and passes reports on to it.
 */
#include "core/terminal_error_report.h"

#include "core/hook.h"

namespace orvo {
namespace {

Hook<TerminalErrorReporter> reporter("terminal-error reporter");

}  // namespace

void SetTerminalErrorReporter(TerminalErrorReporter r) {
  reporter.Set(std::move(r));
}

void ReportTerminalError(const TerminalErrorReport& report) {
  // Fetched once, so the test and the call use the same reporter.
  if (auto r = reporter.Get()) r(report);
}

}  // namespace orvo
