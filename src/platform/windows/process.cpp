#include "platform/windows/process.h"

#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cwctype>
#include <mutex>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "platform/windows/command_line.h"
#include "platform/windows/win32.h"

namespace nyx::platform {

std::string ExitStatus::String() const {
  if (signal != 0) return Sprintf("signal %d", signal);
  // Exit codes are unsigned on Windows (0xC0000005 for an access violation).
  return Sprintf("exit status %d", static_cast<uint32_t>(code));
}

namespace windows {
namespace {

constexpr DWORD kPollMs = 10;

std::wstring_view NameOf(std::wstring_view entry) {
  // A leading '=' belongs to the name ("=C:=C:\dir", the per-drive directories).
  const size_t eq = entry.find(L'=', 1);
  return eq == std::wstring_view::npos ? entry : entry.substr(0, eq);
}

bool SameName(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) { return std::towupper(x) == std::towupper(y); });
}

// This process's environment with `unset` dropped and `set` replacing or adding entries (names
// compare without regard to case), as a block sorted by name.
std::wstring EnvironmentBlock(const std::vector<std::string>& set, const std::vector<std::string>& unset) {
  std::vector<std::wstring> entries;
  std::vector<std::wstring> set_w, unset_w;
  for (const auto& s : set) set_w.push_back(Wide(s));
  for (const auto& s : unset) unset_w.push_back(Wide(s));
  auto overridden = [&](std::wstring_view name) {
    for (const auto& u : unset_w) {
      if (SameName(u, name)) return true;
    }
    for (const auto& s : set_w) {
      if (SameName(NameOf(s), name)) return true;
    }
    return false;
  };
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* e = block; *e != L'\0'; e += std::wcslen(e) + 1) {
      std::wstring_view entry(e);
      if (!overridden(NameOf(entry))) entries.emplace_back(entry);
    }
    ::FreeEnvironmentStringsW(block);
  }
  entries.insert(entries.end(), set_w.begin(), set_w.end());
  std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    const std::wstring_view na = NameOf(a), nb = NameOf(b);
    return std::lexicographical_compare(na.begin(), na.end(), nb.begin(), nb.end(), [](wchar_t x, wchar_t y) {
      return std::towupper(x) < std::towupper(y);
    });
  });
  std::wstring out;
  for (const auto& e : entries) {
    out += e;
    out.push_back(L'\0');
  }
  if (out.empty()) out.push_back(L'\0');
  out.push_back(L'\0');
  return out;
}

Result<Handle> NullDevice(DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  Handle h(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
  if (!h) return LastError("open NUL");
  return h;
}

// An inheritable copy of one of this process's standard handles (the null device if it has
// none).
Result<Handle> InheritStd(DWORD which, DWORD access) {
  HANDLE h = ::GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return NullDevice(access);
  HANDLE dup = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return NullDevice(access);
  }
  return Handle(dup);
}

struct Pipe {
  Handle read, write;
};

// A pipe whose write end the child inherits.
Result<Pipe> OutputPipe() {
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, &sa, 64 * 1024)) return LastError("CreatePipe");
  Pipe p{Handle(r), Handle(w)};
  ::SetHandleInformation(p.read.get(), HANDLE_FLAG_INHERIT, 0);
  return p;
}

// The child's standard input: the bytes in a temporary file that is deleted once closed, so
// the input never blocks this process, and the child reads end of file after it.
Result<Handle> InputFile(const std::string& data) {
  wchar_t dir[MAX_PATH + 1];
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, dir);
  if (n == 0 || n > MAX_PATH) return LastError("GetTempPath");
  wchar_t path[MAX_PATH + 1];
  if (::GetTempFileNameW(dir, L"nyx", 0, path) == 0) return LastError("GetTempFileName");
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  Handle h(::CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, &sa,
                         CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  if (!h) return LastError("create input file");
  DWORD written = 0;
  if (!data.empty() && (!::WriteFile(h.get(), data.data(), static_cast<DWORD>(data.size()), &written, nullptr) ||
                        written != data.size())) {
    return LastError("write input file");
  }
  if (::SetFilePointer(h.get(), 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) {
    return LastError("rewind input file");
  }
  return h;
}

// One capture: the read end of a pipe and what has been kept of it.
struct Capture {
  Handle pipe;
  std::string* sink = nullptr;

  // Reads what is in the pipe now, without blocking. Closes the pipe once every writer has gone.
  void ReadAvailable(size_t max_bytes, bool& truncated) {
    char buf[16 * 1024];
    while (pipe) {
      DWORD avail = 0;
      if (!::PeekNamedPipe(pipe.get(), nullptr, 0, nullptr, &avail, nullptr)) {
        pipe.Reset();  // broken pipe: the writers are gone
        return;
      }
      if (avail == 0) return;
      DWORD n = 0;
      if (!::ReadFile(pipe.get(), buf, std::min<DWORD>(avail, sizeof(buf)), &n, nullptr)) {
        pipe.Reset();
        return;
      }
      const size_t room = sink->size() < max_bytes ? max_bytes - sink->size() : 0;
      const size_t keep = std::min<size_t>(room, n);
      sink->append(buf, keep);
      if (keep < n) truncated = true;
    }
  }
};

class WindowsProcess : public Process {
 public:
  WindowsProcess(Handle process, DWORD pid, Handle out, Handle err, size_t max_output)
      : process_(std::move(process)), pid_(pid), max_output_(max_output) {
    captures_[0].pipe = std::move(out);
    captures_[0].sink = &result_.output;
    captures_[1].pipe = std::move(err);
    captures_[1].sink = &result_.error_output;
  }

  ~WindowsProcess() override {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ::TerminateProcess(process_.get(), 1);
    ::WaitForSingleObject(process_.get(), INFINITE);
  }

  int Pid() const override { return static_cast<int>(pid_); }

  Error Signal(ProcessSignal sig) override {
    std::lock_guard lock(mu_);
    if (ended_) return Error::New("process already finished");
    if (sig == ProcessSignal::kKill) {
      // The handle keeps the process object, so this never reaches a recycled pid.
      if (!::TerminateProcess(process_.get(), 1)) return LastError(Sprintf("terminate %d", pid_));
      return {};
    }
    if (!::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pid_)) return LastError(Sprintf("console break %d", pid_));
    return {};
  }

  Result<ProcessResult> Wait(const Context& ctx) override {
    Handle cancel(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!cancel) return LastError("CreateEvent");
    HANDLE cancel_event = cancel.get();
    auto reg = ctx.OnDone([cancel_event] { ::SetEvent(cancel_event); });
    const HANDLE waits[2] = {process_.get(), cancel_event};
    for (;;) {
      for (auto& c : captures_) c.ReadAvailable(max_output_, result_.truncated);
      const DWORD rc = ::WaitForMultipleObjects(2, waits, FALSE, kPollMs);
      if (rc == WAIT_OBJECT_0) break;
      if (rc == WAIT_OBJECT_0 + 1) return ctx.Err();
      if (rc == WAIT_FAILED) return LastError("WaitForMultipleObjects");
    }
    // The child has ended: take what it left in the pipes, but do not wait for descendants
    // that still hold them open.
    for (auto& c : captures_) {
      c.ReadAvailable(max_output_, result_.truncated);
      c.pipe.Reset();
    }
    DWORD code = 0;
    if (!::GetExitCodeProcess(process_.get(), &code)) return LastError("GetExitCodeProcess");
    std::lock_guard lock(mu_);
    ended_ = true;
    result_.status.code = static_cast<int>(code);
    return result_;
  }

 private:
  Handle process_;
  const DWORD pid_;
  const size_t max_output_;
  Capture captures_[2];
  ProcessResult result_;

  std::mutex mu_;  // guards ended_
  bool ended_ = false;
};

// Owns the attribute list that limits which handles a child inherits.
class InheritList {
 public:
  explicit InheritList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {}
  ~InheritList() {
    if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
  }
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;

  Result<LPPROC_THREAD_ATTRIBUTE_LIST> Get() {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return LastError("InitializeProcThreadAttributeList");
    list_ = list;
    if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return LastError("UpdateProcThreadAttribute");
    }
    return list;
  }

 private:
  std::vector<HANDLE> handles_;
  std::vector<char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

Result<std::unique_ptr<Process>> WindowsProcessLauncher::Start(const ProcessOptions& opts) {
  const auto fail = [&](const Error& err) { return Errorf("start %s: %w", opts.path, err); };
  auto cmdline = CommandLine(opts.path, opts.args);
  if (!cmdline.ok()) return fail(cmdline.error());
  std::wstring cmd = Wide(*cmdline);
  std::wstring env = EnvironmentBlock(opts.env_set, opts.env_unset);

  Result<Handle> in = opts.stdin_data ? InputFile(*opts.stdin_data) : NullDevice(GENERIC_READ);
  if (!in.ok()) return fail(in.error());
  Handle out_read, err_read, out_write, err_write;
  switch (opts.output) {
    case OutputMode::kDiscard: {
      auto o = NullDevice(GENERIC_WRITE);
      if (!o.ok()) return fail(o.error());
      out_write = std::move(*o);
      break;
    }
    case OutputMode::kInherit: {
      auto o = InheritStd(STD_OUTPUT_HANDLE, GENERIC_WRITE);
      if (!o.ok()) return fail(o.error());
      auto e = InheritStd(STD_ERROR_HANDLE, GENERIC_WRITE);
      if (!e.ok()) return fail(e.error());
      out_write = std::move(*o);
      err_write = std::move(*e);
      break;
    }
    case OutputMode::kCombined:
    case OutputMode::kSeparate: {
      auto p = OutputPipe();
      if (!p.ok()) return fail(p.error());
      out_read = std::move(p->read);
      out_write = std::move(p->write);
      if (opts.output == OutputMode::kSeparate) {
        auto q = OutputPipe();
        if (!q.ok()) return fail(q.error());
        err_read = std::move(q->read);
        err_write = std::move(q->write);
      }
      break;
    }
  }
  const HANDLE err_handle = err_write ? err_write.get() : out_write.get();

  std::vector<HANDLE> inherited = {in->get(), out_write.get()};
  if (err_write) inherited.push_back(err_write.get());
  InheritList list(inherited);
  auto attrs = list.Get();
  if (!attrs.ok()) return fail(attrs.error());

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof(si);
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in->get();
  si.StartupInfo.hStdOutput = out_write.get();
  si.StartupInfo.hStdError = err_handle;
  si.lpAttributeList = *attrs;
  const std::wstring program = Wide(opts.path);
  const std::wstring dir = Wide(opts.dir);
  PROCESS_INFORMATION pi{};
  // The program is named explicitly: no search path is consulted.
  if (!::CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                        CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP | EXTENDED_STARTUPINFO_PRESENT,
                        env.data(), dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi)) {
    return Error::New(Sprintf("start %s: %s", opts.path, ErrorText(::GetLastError())));
  }
  ::CloseHandle(pi.hThread);
  // Only the child holds the write ends now, so its end is seen as a broken pipe.
  return std::unique_ptr<Process>(new WindowsProcess(Handle(pi.hProcess), pi.dwProcessId, std::move(out_read),
                                                     std::move(err_read), opts.max_output));
}

}  // namespace windows

namespace {

std::mutex g_job_mu;
HANDLE g_job = nullptr;  // guarded by g_job_mu; set once by AdoptOrphans, never closed

void KillAndWait(DWORD pid) {
  windows::Handle h(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
  if (!h) return;
  ::TerminateProcess(h.get(), 1);
  ::WaitForSingleObject(h.get(), 5000);
}

}  // namespace

Error windows::WindowsProcessLauncher::AdoptOrphans() {
  // Windows hands no orphans to anyone; instead this process joins a job of its own, which
  // every process it starts from now on (and theirs) joins too, so KillChildren finds them.
  std::lock_guard lock(g_job_mu);
  if (g_job != nullptr) return {};
  windows::Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return windows::LastError("CreateJobObject");
  if (!::AssignProcessToJobObject(job.get(), ::GetCurrentProcess())) return windows::LastError("AssignProcessToJobObject");
  g_job = job.Release();
  return {};
}

void windows::WindowsProcessLauncher::KillChildren() {
  const DWORD self = ::GetCurrentProcessId();
  std::vector<DWORD> pids;
  {
    std::lock_guard lock(g_job_mu);
    if (g_job != nullptr) {
      std::vector<char> buf(sizeof(JOBOBJECT_BASIC_PROCESS_ID_LIST) + 4096 * sizeof(ULONG_PTR));
      auto* list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(buf.data());
      if (::QueryInformationJobObject(g_job, JobObjectBasicProcessIdList, list, static_cast<DWORD>(buf.size()), nullptr)) {
        for (DWORD i = 0; i < list->NumberOfProcessIdsInList; ++i) pids.push_back(static_cast<DWORD>(list->ProcessIdList[i]));
      }
    }
  }
  windows::Handle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (snap) {
    PROCESSENTRY32W pe{};
    pe.dwSize = sizeof(pe);
    for (BOOL ok = ::Process32FirstW(snap.get(), &pe); ok; ok = ::Process32NextW(snap.get(), &pe)) {
      if (pe.th32ParentProcessID == self) pids.push_back(pe.th32ProcessID);
    }
  }
  std::sort(pids.begin(), pids.end());
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  for (DWORD pid : pids) {
    if (pid != self) KillAndWait(pid);
  }
}

}  // namespace nyx::platform
