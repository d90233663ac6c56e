/*
 * Reads the running program's path and the machine's DNS host name from Win32, turning the UTF-16
 * results into UTF-8 and failures into errors that carry the system's message.
 */
#include "platform/windows/system.h"

#include <windows.h>

#include <string>

#include "platform/windows/win32.h"

namespace nyx::platform::windows {

Result<std::string> WindowsSystemInfo::ExecutablePath() const {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return LastError("GetModuleFileName");
    // A result equal to the buffer size means the path was cut short, so the buffer doubles from
    // MAX_PATH (260 to 520 to 1040, and so on) and the call is repeated.
    if (n < buf.size()) {
      buf.resize(n);
      return Utf8(buf);
    }
    if (buf.size() >= 32768) return Error::New("GetModuleFileName: path too long");
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> WindowsSystemInfo::Hostname() const {
  DWORD size = 0;
  ::GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
  // The call without a buffer reports the size needed, counting the terminating null; the second
  // call sets size to the characters copied without that null, which the resize then keeps.
  if (size == 0) return LastError("GetComputerNameEx");
  std::wstring buf(size, L'\0');
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buf.data(), &size)) return LastError("GetComputerNameEx");
  buf.resize(size);
  return Utf8(buf);
}

}  // namespace nyx::platform::windows
