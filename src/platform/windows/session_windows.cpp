// Starting a program on the desktop of the user at the console, from a
// service in session 0 that has no desktop of its own.

#include <windows.h>
// windows.h first: the API headers below build on it.
#include <userenv.h>
#include <wtsapi32.h>

#include "platform/detail.h"
#include "platform/windows/win.h"

namespace orvo::platform::detail {

namespace {

// Owns an environment block from CreateEnvironmentBlock.
class EnvironmentBlock {
 public:
  EnvironmentBlock() = default;
  ~EnvironmentBlock() {
    if (block_) ::DestroyEnvironmentBlock(block_);
  }
  EnvironmentBlock(const EnvironmentBlock&) = delete;
  EnvironmentBlock& operator=(const EnvironmentBlock&) = delete;
  void** put() { return &block_; }
  void* get() const { return block_; }

 private:
  void* block_ = nullptr;
};

RunResult fail(ErrorCode code, std::string message) {
  return failedRun({code, std::move(message)});
}

// The steps run in this order; every handle is closed on every way out.
RunResult runInActiveConsoleSession(TimeLimit limit, std::string_view program,
                                    const std::vector<std::string>& args) {
  const std::string no_session(kNoInteractiveSession);
  DWORD session = ::WTSGetActiveConsoleSessionId();
  if (session == 0xFFFFFFFF) return fail(ErrorCode::Unavailable, no_session);

  UniqueHandle user_token;
  if (!::WTSQueryUserToken(session, user_token.put())) {
    return fail(ErrorCode::Unavailable, lastError(no_session));
  }
  UniqueHandle primary;
  if (!::DuplicateTokenEx(user_token.get(), MAXIMUM_ALLOWED, nullptr, SecurityImpersonation,
                          TokenPrimary, primary.put())) {
    return fail(ErrorCode::Unavailable, lastError("DuplicateTokenEx"));
  }
  EnvironmentBlock env;
  if (!::CreateEnvironmentBlock(env.put(), primary.get(), FALSE)) {
    return fail(ErrorCode::Unavailable, lastError("CreateEnvironmentBlock"));
  }
  if (auto ok = checkArguments(program, args); !ok) return failedRun(ok.error());
  std::wstring app = widen(program);
  std::wstring command_line = widen(buildCommandLine(program, args));

  wchar_t desktop[] = L"winsta0\\default";
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.lpDesktop = desktop;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_SHOW;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessAsUserW(primary.get(), app.c_str(), command_line.data(), nullptr, nullptr,
                              FALSE, CREATE_UNICODE_ENVIRONMENT, env.get(), nullptr, &si, &pi)) {
    return fail(ErrorCode::Unavailable, lastError("CreateProcessAsUser"));
  }
  UniqueHandle process(pi.hProcess), thread(pi.hThread);

  DWORD wait_ms = limit > TimeLimit::zero()
                      ? static_cast<DWORD>(std::min<long long>(limit.count(), INFINITE - 1))
                      : INFINITE;
  DWORD rc = ::WaitForSingleObject(process.get(), wait_ms);
  if (rc == WAIT_FAILED) {
    std::string why = lastError("WaitForSingleObject");
    ::TerminateProcess(process.get(), 1);
    return fail(ErrorCode::Internal, why);
  }
  if (rc == WAIT_TIMEOUT) {
    ::TerminateProcess(process.get(), 1);
    return finishRun("", "", {Outcome::Kind::TimedOut, 0});
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) {
    return fail(ErrorCode::Internal, lastError("GetExitCodeProcess"));
  }
  return finishRun("", "", {Outcome::Kind::Exited, static_cast<int64_t>(code)});
}

}  // namespace

}  // namespace orvo::platform::detail

namespace orvo::platform {

// The work files lie in a folder the dialog's user may write to; Windows
// keeps no owner change for them to need.
Result<> GiveToSessionUser(const std::string&) { return {}; }

RunResult RunInActiveSession(TimeLimit limit, std::string_view program,
                             const std::vector<std::string>& args) {
  DWORD session = 0;
  if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &session) || session != 0) {
    return RunVisible(limit, program, args);
  }
  return detail::runInActiveConsoleSession(limit, program, args);
}

}  // namespace orvo::platform
