/*
 * Shared pieces for running a program: checking arguments before the start, capping output while
 * it is read, and turning the outcome into a RunResult. A run that never started goes through
 * failedRun instead of finishRun, and both keep success and error opposite to each other.
 */
#include <algorithm>
#include <string>

#include "platform/detail.h"

namespace orvo::platform::detail {

// The Windows build has no orvo_core library to take util::Trim from.
std::string trimmedText(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  auto first = s.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  // For "  ab \n" first is 2 and the last non-blank is 3, so 3 - 2 + 1 = 2 characters are kept.
  return std::string(s.substr(first, s.find_last_not_of(kBlank) - first + 1));
}

Result<> checkArguments(std::string_view program, const std::vector<std::string>& args) {
  auto hasNul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  if (program.empty()) return Fail(ErrorCode::InvalidArgument, "no program to run");
  // A C string ends at its first NUL, so such an argument would reach the program cut short.
  if (hasNul(program) || std::ranges::any_of(args, hasNul)) {
    return Fail(ErrorCode::InvalidArgument, "argument contains a NUL character");
  }
  return {};
}

void appendCapped(std::string& buf, std::string_view chunk) {
  // Also protects the subtraction below from wrapping around. With 10 bytes of room left, a chunk
  // of 64 KiB adds just its first 10.
  if (buf.size() >= kMaxCapturedOutput) return;
  buf.append(chunk.substr(0, kMaxCapturedOutput - buf.size()));
}

RunResult finishRun(std::string_view out, std::string_view err, Outcome outcome) {
  RunResult r;
  r.stdout_text = trimmedText(out);
  r.stderr_text = trimmedText(err);
  // The captured text is kept in every case, so a program that timed out still shows what it wrote
  // before.
  switch (outcome.kind) {
    case Outcome::Kind::TimedOut:
      r.error = Error{ErrorCode::DeadlineExceeded, std::string(kTimedOut)};
      break;
    case Outcome::Kind::Signaled:
      r.error = Error{ErrorCode::Unknown, "signal: " + std::to_string(outcome.code)};
      break;
    case Outcome::Kind::Exited:
      if (outcome.code != 0) {
        r.error = Error{ErrorCode::Unknown, "exit status " + std::to_string(outcome.code)};
      }
      break;
  }
  r.success = !r.error;
  return r;
}

RunResult failedRun(Error error) {
  RunResult r;
  r.error = std::move(error);
  return r;
}

}  // namespace orvo::platform::detail

namespace orvo::platform {

std::string FailureText(const RunResult& r) {
  std::string out;
  // With "bad" on standard error, nothing on standard output and exit status 1, this gives "bad
  // exit status 1".
  for (const std::string& part : {detail::trimmedText(r.stderr_text), detail::trimmedText(r.stdout_text),
                                  r.error ? detail::trimmedText(r.error->message) : std::string()}) {
    if (part.empty()) continue;
    if (!out.empty()) out += ' ';
    out += part;
  }
  return out;
}

}  // namespace orvo::platform
