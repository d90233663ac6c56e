/*
 * Converts text between UTF-8 and UTF-16 and turns Win32 error codes into errors whose text is the
 * system's message. LastError and SysError build on ErrorText, and ErrorText builds on Utf8, so
 * every error message comes out in UTF-8.
 */
#include "platform/windows/win32.h"

#include "base/fmt.h"

namespace nyx::platform::windows {

std::wstring Wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  // The first call, with no output buffer, returns the length needed. A result of zero or less
  // (failed conversion) gives an empty string rather than a partial one.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Utf8(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0,
                                      nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) {
    ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr,
                          nullptr);
  }
  return out;
}

std::string ErrorText(DWORD code) {
  // English where the system has it, so error texts read the same everywhere; else its own.
  wchar_t* buf = nullptr;
  DWORD n = 0;
  // US English is tried first, then language 0, which lets the system choose its own language.
  for (DWORD lang : {static_cast<DWORD>(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)), DWORD{0}}) {
    n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, code, lang, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    if (n > 0) break;
  }
  std::string text;
  if (n > 0 && buf != nullptr) text = Utf8(std::wstring_view(buf, n));
  if (buf != nullptr) ::LocalFree(buf);
  // System messages end in a period and a line break, all of which are stripped here.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) return Sprintf("Win32 error %d", static_cast<unsigned>(code));
  // Only an ASCII capital is lowered; a first letter outside A to Z stays as it is.
  if (text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error SysError(std::string_view op, DWORD code) { return Error::New(Sprintf("%s: %s", op, ErrorText(code))); }

Error LastError(std::string_view op) { return SysError(op, ::GetLastError()); }

}  // namespace nyx::platform::windows
