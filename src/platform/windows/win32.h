#pragma once
// Small helpers for the Win32 layer: UTF-8 and UTF-16 conversion, system error texts, handles
// that close themselves.

#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace nyx::platform::windows {

std::wstring Wide(std::string_view utf8);
std::string Utf8(std::wstring_view utf16);

// The system's message for a Win32 error code, with a lower-case first letter and without the
// closing period: "the system cannot find the file specified".
std::string ErrorText(DWORD code);
// "<op>: <system message>" for the code, or for GetLastError() when none is given.
Error SysError(std::string_view op, DWORD code);
Error LastError(std::string_view op);

// Closes a kernel handle when it goes out of scope unless released.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { Reset(); }
  Handle(Handle&& o) noexcept : h_(o.Release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      Reset();
      h_ = o.Release();
    }
    return *this;
  }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  HANDLE Release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void Reset(HANDLE h = nullptr) {
    if (h_ != nullptr) ::CloseHandle(h_);
    h_ = h == INVALID_HANDLE_VALUE ? nullptr : h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace nyx::platform::windows
