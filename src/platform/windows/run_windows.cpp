// Running programs on Windows: CreateProcess with the output on overlapped
// pipes that one loop reads while it waits for the process, so a full pipe
// never blocks the program and no helper threads are needed. The process is
// put in a job object so that a time-out ends everything it started.

#include <windows.h>

#include <array>
#include <atomic>
#include <chrono>
#include <optional>

#include "platform/detail.h"
#include "platform/windows/win.h"

namespace orvo::platform::detail {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Rounds up, so that 0.4 ms left waits 1 ms instead of spinning with a timeout of 0. The cap keeps
// a very long wait from turning into INFINITE; the loop simply waits again.
DWORD msUntil(Clock::time_point t) {
  auto left = std::chrono::ceil<milliseconds>(t - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left, INFINITE - 1));
}

std::wstring lower(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(::towlower(c));
  return s;
}

// A folder that happens to carry the program's name does not count.
bool isFile(const std::wstring& path) {
  DWORD attrs = ::GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Separators are searched along with the dot, so a dot in a folder name is not taken for an
// extension: C:\a.b\tool gives an empty string, C:\a.b\Tool.EXE gives ".exe".
std::wstring extensionOf(const std::wstring& path) {
  auto dot = path.find_last_of(L".\\/:");
  return dot != std::wstring::npos && path[dot] == L'.' ? lower(path.substr(dot)) : L"";
}

// Finds the executable for program: a path is taken as it is (".exe" or
// ".com" appended when needed), a bare name is looked up on PATH. The current
// folder is not searched, and batch files are refused because cmd.exe would
// reinterpret their arguments.
Result<std::wstring> findProgram(std::string_view program) {
  std::wstring name = widen(program);
  auto candidate = [](const std::wstring& base) -> std::optional<std::wstring> {
    // A name without an extension is not accepted as it stands. For "tool", tool.com is tried
    // before tool.exe; "tool.1" is tried as it is first, then as tool.1.com and tool.1.exe.
    if (!extensionOf(base).empty() && isFile(base)) return base;
    for (const wchar_t* ext : {L".com", L".exe"}) {
      if (isFile(base + ext)) return base + ext;
    }
    return std::nullopt;
  };
  std::optional<std::wstring> found;
  if (name.find_first_of(L"\\/:") != std::wstring::npos) {
    found = candidate(name);
  } else {
    std::wstring path(32767, L'\0');
    DWORD n = ::GetEnvironmentVariableW(L"PATH", path.data(), static_cast<DWORD>(path.size()));
    // For a value that does not fit, the call returns the size needed, and for an unset one 0;
    // both leave an empty PATH and so end in NotFound.
    path.resize(n < path.size() ? n : 0);
    for (std::size_t start = 0; !found && start <= path.size();) {
      std::size_t end = path.find(L';', start);
      if (end == std::wstring::npos) end = path.size();
      std::wstring dir = path.substr(start, end - start);
      if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"')
        dir = dir.substr(1, dir.size() - 2);
      // Empty entries are skipped, because joining one with the name would give a path on the root
      // of the current drive.
      if (!dir.empty()) found = candidate(dir + (dir.back() == L'\\' ? L"" : L"\\") + name);
      start = end + 1;
    }
  }
  if (!found) {
    return Fail(ErrorCode::NotFound, "program \"" + std::string(program) + "\" not found");
  }
  // Checked on the file found, not on the name given, so that a batch file found through PATH is
  // refused as well.
  std::wstring ext = extensionOf(*found);
  if (ext == L".bat" || ext == L".cmd") {
    return Fail(ErrorCode::InvalidArgument, "refusing to run the batch file \"" +
                                                std::string(program) +
                                                "\": cmd.exe would reinterpret its arguments");
  }
  return *found;
}

// One end of an output pipe that the loop reads with overlapped I/O.
struct Reader {
  // While a read is pending the system writes into ov and buf, so a Reader must neither move nor
  // go away before collect or finish has settled the read.
  UniqueHandle pipe;
  UniqueHandle event;
  OVERLAPPED ov{};
  std::array<char, 64 * 1024> buf{};
  bool pending = false;
  std::string* into = nullptr;

  bool open() const { return static_cast<bool>(pipe); }

  // Reads until a read has to wait or the stream ends.
  void start() {
    while (open()) {
      ov = OVERLAPPED{};
      ov.hEvent = event.get();
      // A read that completes at once is collected here and followed by the next one, so on return
      // either a read is pending or the pipe is closed.
      if (::ReadFile(pipe.get(), buf.data(), static_cast<DWORD>(buf.size()), nullptr, &ov)) {
        collect();
        continue;
      }
      if (::GetLastError() == ERROR_IO_PENDING) {
        pending = true;
        return;
      }
      pipe.reset();  // ERROR_BROKEN_PIPE: the writers are gone
    }
  }

  void collect() {
    DWORD n = 0;
    pending = false;
    // The read has already completed when this is called, so the result is fetched without
    // waiting. A failure closes the pipe, which makes a following start do nothing.
    if (::GetOverlappedResult(pipe.get(), &ov, &n, FALSE)) {
      appendCapped(*into, std::string_view(buf.data(), n));
    } else {
      pipe.reset();
    }
  }

  void finish() {
    // Cancelling only asks for the end of the read. The waiting call after it makes sure that the
    // system has let go of ov and buf before they are destroyed.
    if (pending) {
      ::CancelIoEx(pipe.get(), &ov);
      DWORD n = 0;
      ::GetOverlappedResult(pipe.get(), &ov, &n, TRUE);
      pending = false;
    }
    pipe.reset();
  }
};

struct Pipe {
  UniqueHandle read;   // overlapped, stays with the agent
  UniqueHandle write;  // inherited by the child
};

// Anonymous pipes do not support overlapped reads, so a named pipe with a unique name and a single
// instance is used. Only the write end is inheritable, and it is opened without the overlapped
// flag, as programs expect of their standard output.
Result<Pipe> makePipe() {
  static std::atomic<unsigned> counter{0};
  std::wstring name = L"\\\\.\\pipe\\orvo-run-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                      std::to_wstring(counter++);
  Pipe p;
  p.read.reset(::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 64 * 1024, 0, nullptr));
  if (!p.read) return Fail(ErrorCode::Unavailable, lastError("CreateNamedPipe"));
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  p.write.reset(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!p.write) return Fail(ErrorCode::Unavailable, lastError("CreateFile pipe"));
  return p;
}

// Limits what the child inherits to its three standard handles, so that two
// runs at the same time never hold each other's pipes open.
class HandleList {
 public:
  explicit HandleList(std::array<HANDLE, 3> handles) : handles_(handles) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    ok_ = ::InitializeProcThreadAttributeList(list, 1, 0, &size) &&
          ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                      sizeof(HANDLE) * handles_.size(), nullptr, nullptr);
  }
  ~HandleList() {
    if (ok_) ::DeleteProcThreadAttributeList(get());
  }
  HandleList(const HandleList&) = delete;
  HandleList& operator=(const HandleList&) = delete;
  bool ok() const { return ok_; }
  LPPROC_THREAD_ATTRIBUTE_LIST get() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  }

 private:
  // The attribute list keeps a pointer to this array instead of a copy, so it has to live as long
  // as the list; that is also why the class cannot be copied.
  std::array<HANDLE, 3> handles_;
  std::string storage_;
  bool ok_ = false;
};

// Ends the whole job, or the process alone when there is no job or ending it fails. It returns
// only once the process is gone, so its exit code is final by then.
void killTree(HANDLE job, HANDLE process) {
  if (!job || !::TerminateJobObject(job, 1)) ::TerminateProcess(process, 1);
  ::WaitForSingleObject(process, INFINITE);
}

// One loop serves the process and both pipes. It runs until the process has ended and then until
// both pipes are closed or the drain time is over. The drain time is needed because a grandchild
// can hold a write end open long after the program itself has exited.
Outcome waitAndRead(HANDLE process, HANDLE job, std::array<Reader, 2>& readers,
                    std::optional<Clock::time_point> deadline) {
  for (auto& r : readers) r.start();
  bool ended = false;
  bool timed_out = false;
  Clock::time_point drain_until{};
  auto endWith = [&](milliseconds drain) {
    ended = true;
    drain_until = Clock::now() + drain;
  };

  for (;;) {
    // Checked at the top of every round, so steady output cannot put off the deadline.
    if (!ended && deadline && Clock::now() >= *deadline) {
      killTree(job, process);
      timed_out = true;
      endWith(kDrainAfterKill);
    }
    bool reading = readers[0].pending || readers[1].pending;
    if (ended && (!reading || Clock::now() >= drain_until)) break;

    std::array<HANDLE, 3> waits{};
    std::array<Reader*, 3> owners{};
    DWORD n = 0;
    // The process goes first because the wait reports the lowest signalled index. After its end it
    // is left out, otherwise its handle, which stays signalled, would wake every later wait at
    // once.
    if (!ended) waits[n++] = process;
    for (auto& r : readers) {
      if (r.pending) {
        owners[n] = &r;
        waits[n++] = r.event.get();
      }
    }
    DWORD timeout = ended ? msUntil(drain_until) : deadline ? msUntil(*deadline) : INFINITE;
    DWORD rc = ::WaitForMultipleObjects(n, waits.data(), FALSE, timeout);
    // WAIT_TIMEOUT is 258 and would also pass the range check below, so it has to be handled
    // first.
    if (rc == WAIT_TIMEOUT) continue;  // the deadline or the drain time is checked above
    if (rc >= WAIT_OBJECT_0 + n) {     // WAIT_FAILED: nothing sensible can follow
      if (!ended) killTree(job, process);
      break;
    }
    DWORD i = rc - WAIT_OBJECT_0;
    // Only pipe slots have an owner; an empty one means that the process itself ended.
    if (owners[i]) {
      owners[i]->collect();
      owners[i]->start();
    } else {
      endWith(kDrainAfterExit);
    }
  }
  for (auto& r : readers) r.finish();

  if (timed_out) return {Outcome::Kind::TimedOut, 0};
  // The 1 stands if the code cannot be read. Widening from unsigned keeps large codes positive:
  // 0xC0000005 becomes 3221225477.
  DWORD code = 1;
  ::GetExitCodeProcess(process, &code);
  return {Outcome::Kind::Exited, static_cast<int64_t>(code)};
}

}  // namespace

// Arguments, program, pipes and events are prepared before the process is created, so each of
// these failures returns without having started anything. The unique handles close whatever was
// opened on every return.
RunResult runProgram(TimeLimit limit, std::string_view program,
                     const std::vector<std::string>& args, Window window) {
  if (auto ok = checkArguments(program, args); !ok) return failedRun(ok.error());
  auto app = findProgram(program);
  if (!app) return failedRun(app.error());
  std::wstring command_line = widen(buildCommandLine(program, args));

  auto out = makePipe();
  if (!out) return failedRun(out.error());
  auto err = makePipe();
  if (!err) return failedRun(err.error());
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // The child's standard input is NUL, so a program that reads it sees the end of input at once
  // instead of waiting.
  UniqueHandle nul(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                 OPEN_EXISTING, 0, nullptr));
  if (!nul) return failedRun({ErrorCode::Unavailable, lastError("CreateFile NUL")});

  std::string stdout_text, stderr_text;
  std::array<Reader, 2> readers;
  readers[0].into = &stdout_text;
  readers[1].into = &stderr_text;
  for (auto& r : readers) {
    // Manual reset, so the event stays signalled until the next read on it starts, which clears
    // it.
    r.event.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!r.event) return failedRun({ErrorCode::Unavailable, lastError("CreateEvent")});
  }

  HandleList inherited({nul.get(), out->write.get(), err->write.get()});
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof(si);
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul.get();
  si.StartupInfo.hStdOutput = out->write.get();
  si.StartupInfo.hStdError = err->write.get();
  if (window == Window::Hidden) {
    si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
  }
  // Started suspended so that the process is in the job before it runs any code; a child started
  // earlier would lie outside the job and survive a time-out.
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED;
  if (inherited.ok()) {
    si.lpAttributeList = inherited.get();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }

  PROCESS_INFORMATION pi{};
  // The program's full path is passed separately, so Windows does not search for it again. The
  // command line has to be a writable buffer because CreateProcessW may modify it.
  if (!::CreateProcessW(app->c_str(), command_line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                        nullptr, &si.StartupInfo, &pi)) {
    return failedRun({ErrorCode::Unavailable, lastError("CreateProcess " + std::string(program))});
  }
  UniqueHandle process(pi.hProcess), thread(pi.hThread);
  UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
  // If the process cannot join the job, the job is dropped and a time-out ends only the process
  // itself.
  if (job && !::AssignProcessToJobObject(job.get(), process.get())) job.reset();
  ::ResumeThread(thread.get());
  // The child holds its own copies now; the pipes end when it and its
  // children are done.
  out->write.reset();
  err->write.reset();
  nul.reset();

  readers[0].pipe = std::move(out->read);
  readers[1].pipe = std::move(err->read);
  std::optional<Clock::time_point> deadline;
  // A limit of zero or less means no deadline. The time counts from here, after the process was
  // started, so the set-up is not charged to the program.
  if (limit > TimeLimit::zero()) deadline = Clock::now() + limit;
  Outcome outcome = waitAndRead(process.get(), job.get(), readers, deadline);
  return finishRun(stdout_text, stderr_text, outcome);
}

}  // namespace orvo::platform::detail

namespace orvo::platform {

std::string PowerShellPath() {
  wchar_t root[MAX_PATH];
  DWORD n = ::GetEnvironmentVariableW(L"SystemRoot", root, MAX_PATH);
  // A result of MAX_PATH or more is the size needed and not a length, so root holds no usable text
  // then.
  if (n > 0 && n < MAX_PATH) {
    std::wstring path =
        std::wstring(root, n) + L"\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
    if (detail::isFile(path)) return detail::narrow(path);
  }
  // The bare name is looked up on PATH when runProgram gets it.
  return "powershell.exe";
}

}  // namespace orvo::platform
