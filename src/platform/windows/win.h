#pragma once
// Windows helpers for the platform code: owned handles, UTF-8 <-> UTF-16 and
// the text of a system error. Only included by windows/*.cpp.

#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

namespace orvo::platform::detail {

// Owns a kernel handle; null and INVALID_HANDLE_VALUE both mean none.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h) {}
  UniqueHandle(UniqueHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    reset(std::exchange(o.h_, nullptr));
    return *this;
  }
  ~UniqueHandle() { reset(); }

  HANDLE get() const { return h_; }
  HANDLE* put() {
    reset();
    return &h_;
  }
  explicit operator bool() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  void reset(HANDLE h = nullptr) {
    if (*this) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

// UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::wstring widen(std::string_view s);
std::string narrow(std::wstring_view s);

// The system's message for an error code, without the trailing line break.
std::string systemMessage(DWORD code);
// "<what>: <message of GetLastError()>".
std::string lastError(std::string_view what);

}  // namespace orvo::platform::detail
