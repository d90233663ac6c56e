// The file system on Windows.
#include "platform/windows/files.h"

#include <windows.h>
#include <aclapi.h>
// windows.h names ReplaceFileW this way; ours is the method of Files.
#undef ReplaceFile

#include <algorithm>
#include <string>

#include "base/fmt.h"
#include "platform/windows/win32.h"

namespace nyx::platform::windows {

namespace {

Error PathError(std::string_view op, std::string_view path, DWORD code) {
  return Error::New(Sprintf("%s %s: %s", op, path, ErrorText(code)));
}

bool NotExist(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

Result<Handle> OpenForReading(const std::string& path) {
  // Shared for deletion too, so an open file never blocks a replace by another process.
  Handle h(::CreateFileW(Wide(path).c_str(), GENERIC_READ | READ_CONTROL,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) {
    const DWORD e = ::GetLastError();
    if (NotExist(e)) return Error::Of(kErrNotExist, PathError("open", path, e).Text());
    return PathError("open", path, e);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(h.get(), &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return Error::New(Sprintf("read %s: is a directory", path));
  }
  return h;
}

Result<std::string> ReadAll(HANDLE h, const std::string& path, size_t max_bytes) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof(buf), &n, nullptr)) return PathError("read", path, ::GetLastError());
    if (n == 0) break;
    if (out.size() + n > max_bytes) return Error::New(Sprintf("read %s: file larger than %d bytes", path, max_bytes));
    out.append(buf, n);
  }
  return out;
}

// The well-known accounts that may read any secret file of the machine anyway.
bool TrustedReader(PSID sid, PSID owner) {
  if (owner != nullptr && ::EqualSid(sid, owner)) return true;
  for (WELL_KNOWN_SID_TYPE type : {WinLocalSystemSid, WinBuiltinAdministratorsSid, WinCreatorOwnerSid}) {
    BYTE known[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof(known);
    if (::CreateWellKnownSid(type, nullptr, known, &size) && ::EqualSid(sid, known)) return true;
  }
  return false;
}

// True when the file's access list lets anyone but its owner, the system and the
// administrators read its content.
Result<bool> ReadableByOthers(HANDLE h, const std::string& path) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = ::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                     &owner, nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return PathError("stat", path, rc);
  bool exposed = dacl == nullptr;  // no access list: everyone has every right
  constexpr ACCESS_MASK kRead = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;
  for (DWORD i = 0; !exposed && dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    const auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if ((allowed->Mask & kRead) == 0) continue;
    if (!TrustedReader(reinterpret_cast<PSID>(&allowed->SidStart), owner)) exposed = true;
  }
  ::LocalFree(sd);
  return exposed;
}

}  // namespace

Result<std::string> WindowsFiles::ReadFile(const std::string& path, size_t max_bytes) {
  auto h = OpenForReading(path);
  if (!h.ok()) return h.error();
  return ReadAll(h->get(), path, max_bytes);
}

Result<std::string> WindowsFiles::ReadPrivateFile(const std::string& path, size_t max_bytes) {
  auto h = OpenForReading(path);
  if (!h.ok()) return h.error();
  auto exposed = ReadableByOthers(h->get(), path);
  if (!exposed.ok()) return exposed.error();
  if (*exposed) return Error::Of(kErrFileExposed, Sprintf("%s can be read by other users", path));
  return ReadAll(h->get(), path, max_bytes);
}

Error WindowsFiles::WriteFileSynced(const std::string& path, std::string_view data, unsigned perm) {
  // Without write permission for the owner the file is made read-only, as a POSIX mode would;
  // the other bits have no meaning here: the directory's access list applies.
  const DWORD attrs = (perm & 0200) != 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  Handle h(::CreateFileW(Wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                         CREATE_ALWAYS, attrs, nullptr));
  if (!h) return PathError("open", path, ::GetLastError());
  size_t off = 0;
  while (off < data.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1 << 30));
    DWORD n = 0;
    if (!::WriteFile(h.get(), data.data() + off, chunk, &n, nullptr)) return PathError("write", path, ::GetLastError());
    off += n;
  }
  if (!::FlushFileBuffers(h.get())) return PathError("sync", path, ::GetLastError());
  if (!::CloseHandle(h.Release())) return PathError("close", path, ::GetLastError());
  return {};
}

Error WindowsFiles::ReplaceFile(const std::string& from, const std::string& to) {
  if (!::MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return Error::New(Sprintf("rename %s %s: %s", from, to, ErrorText(::GetLastError())));
  }
  return {};
}

}  // namespace nyx::platform::windows
