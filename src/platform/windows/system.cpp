#include "platform/windows/system.h"

#include <windows.h>

#include <string>

#include "platform/files.h"
#include "platform/windows/win32.h"

namespace nyx::platform::windows {

Result<std::string> WindowsSystemInfo::ExecutablePath() const { return platform::ExecutablePath(); }

Result<std::string> WindowsSystemInfo::Hostname() const {
  DWORD size = 0;
  ::GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
  if (size == 0) return LastError("GetComputerNameEx");
  std::wstring buf(size, L'\0');
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buf.data(), &size)) return LastError("GetComputerNameEx");
  buf.resize(size);
  return Utf8(buf);
}

}  // namespace nyx::platform::windows
