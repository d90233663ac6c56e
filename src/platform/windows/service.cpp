/*
 * Installs, controls and runs a service through the Windows service control manager.
 * ServiceControlManager::New checks the name and executable, then builds a WindowsService, which
 * opens the manager and the service afresh on each call through ScHandle wrappers that close on
 * scope exit. Run checks StartedByServiceManager. Under the manager, it publishes a stack
 * DispatchedRun through g_run and blocks in StartServiceCtrlDispatcherW, whose thread runs
 * ServiceMain. ServiceMain registers OnControl and reports the states around the handler's Start
 * and Stop. Otherwise the handler runs in the foreground. Install also writes an event-log source
 * key, which Uninstall removes.
 */
#include "platform/windows/service.h"

#include <windows.h>
#include <tlhelp32.h>

#include <chrono>
#include <cwctype>
#include <mutex>
#include <string>

#include "base/fmt.h"
#include "platform/windows/command_line.h"
#include "platform/windows/console_signals.h"
#include "platform/windows/win32.h"

namespace nyx::platform::windows {
namespace {

// The service's name is appended to form its source key.
constexpr wchar_t kEventLogKey[] = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
// The system's message file that holds a plain "%1" message for every event identifier.
constexpr wchar_t kEventMessageFile[] = L"%SystemRoot%\\System32\\EventCreate.exe";

// Closes a service-manager handle when it goes out of scope.
class ScHandle {
 public:
  // Owns the handle; copying is deleted so the handle is closed exactly once.
  explicit ScHandle(SC_HANDLE h = nullptr) : h_(h) {}
  ~ScHandle() {
    if (h_ != nullptr) ::CloseServiceHandle(h_);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

// Accepts a drive letter, colon and slash ("C:\\x.exe", "d:/x.exe") or a "\\\\" UNC prefix;
// rejects "x.exe" and drive-relative "C:x.exe".
bool AbsolutePath(std::string_view p) {
  const bool drive = p.size() >= 3 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) &&
                     p[1] == ':' && (p[2] == '\\' || p[2] == '/');
  const bool unc = p.size() >= 3 && p[0] == '\\' && p[1] == '\\';
  return drive || unc;
}

ServiceState FromNative(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED: return ServiceState::kStopped;
    case SERVICE_START_PENDING: return ServiceState::kStartPending;
    case SERVICE_STOP_PENDING: return ServiceState::kStopPending;
    // Paused and pause/continue-pending states all map to kRunning.
    default: return ServiceState::kRunning;  // running, and the pause states
  }
}

// The state of one run under the manager's dispatcher. The dispatcher's callbacks are plain
// functions, so they find it through g_run; only one service runs per process.
struct DispatchedRun {
  std::wstring name;
  ServiceHandler* handler = nullptr;
  const Context* ctx = nullptr;
  // A manual-reset event owned by Run; OnControl sets it and ServiceMain waits on it.
  HANDLE stop_event = nullptr;
  // Written by ServiceMain and returned by Run once the dispatcher returns.
  Error result;

  std::mutex mu;  // guards status and status_handle
  SERVICE_STATUS_HANDLE status_handle = nullptr;
  SERVICE_STATUS status{};

  // The checkpoint counts up only across pending reports and resets otherwise. For example,
  // start-pending gives 1, running gives 0, and stop-pending gives 1 again. A failed report
  // carries ERROR_SERVICE_SPECIFIC_ERROR with specific code 1.
  void Report(DWORD state, DWORD accepts, DWORD wait_hint_ms, bool failed = false) {
    std::lock_guard lock(mu);
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = accepts;
    status.dwWin32ExitCode = failed ? ERROR_SERVICE_SPECIFIC_ERROR : NO_ERROR;
    status.dwServiceSpecificExitCode = failed ? 1 : 0;
    status.dwWaitHint = wait_hint_ms;
    status.dwCheckPoint = (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING) ? status.dwCheckPoint + 1 : 0;
    ::SetServiceStatus(status_handle, &status);
  }
  // Answers an interrogate control by resending the last status unchanged.
  void ReportAgain() {
    std::lock_guard lock(mu);
    ::SetServiceStatus(status_handle, &status);
  }
};

// Points at Run's stack DispatchedRun only while StartServiceCtrlDispatcherW runs; it is null
// otherwise.
DispatchedRun* g_run = nullptr;

// The context is the DispatchedRun given at registration. Stop and shutdown only set the event;
// the stop-pending report comes from ServiceMain once its wait wakes.
DWORD WINAPI OnControl(DWORD control, DWORD, void*, void* context) {
  auto* run = static_cast<DispatchedRun*>(context);
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      ::SetEvent(run->stop_event);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      run->ReportAgain();
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI ServiceMain(DWORD, LPWSTR*) {
  DispatchedRun& run = *g_run;
  {
    // The lock covers storing the handle, because OnControl's ReportAgain reads it under the same
    // lock and may run as soon as registration succeeds.
    std::lock_guard lock(run.mu);
    run.status_handle = ::RegisterServiceCtrlHandlerExW(run.name.c_str(), OnControl, &run);
  }
  if (run.status_handle == nullptr) {
    run.result = LastError("RegisterServiceCtrlHandlerEx");
    return;
  }
  run.Report(SERVICE_START_PENDING, 0, 10000);
  if (Error err = run.handler->Start()) {
    run.result = err;
    // After this report the dispatcher returns, and `run` may be gone.
    run.Report(SERVICE_STOPPED, 0, 0, true);
    return;
  }
  run.Report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, 0);
  {
    // Either a stop control or the end of ctx ends the wait. If the cancel event cannot be
    // created, the count of 1 leaves the null second handle out. reg is declared after cancel, so
    // it leaves scope before the event handle is closed.
    Handle cancel(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    HANDLE cancel_event = cancel.get();
    auto reg = run.ctx->OnDone([cancel_event] { ::SetEvent(cancel_event); });
    const HANDLE waits[2] = {run.stop_event, cancel_event};
    ::WaitForMultipleObjects(cancel_event != nullptr ? 2 : 1, waits, FALSE, INFINITE);
  }
  // The stop wait hint is 30 s, against 10 s for starting.
  run.Report(SERVICE_STOP_PENDING, 0, 30000);
  run.result = run.handler->Stop();
  const bool failed = static_cast<bool>(run.result);
  run.Report(SERVICE_STOPPED, 0, 0, failed);
}

class WindowsService : public Service {
 public:
  // name_ is built from config_ after the move; this works only because config_ is declared before
  // name_.
  WindowsService(ServiceConfig config, const ServiceManagerOptions& opts)
      : config_(std::move(config)), opts_(opts), name_(Wide(config_.name)) {}

  const ServiceConfig& Config() const override { return config_; }

  Error Install() override {
    auto scm = OpenManager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
    if (!scm.ok()) return scm.error();
    // Checking first gives the friendlier error. ERROR_SERVICE_EXISTS below still covers a service
    // created between the check and the create.
    if (ScHandle existing(::OpenServiceW((*scm)->get(), name_.c_str(), SERVICE_QUERY_STATUS)); existing) {
      return AlreadyExists();
    }
    auto binary = CommandLine(config_.executable, config_.arguments);
    if (!binary.ok()) return binary.error();
    // A double-null-terminated list: {"a","b"} becomes "a\0b\0" plus the pushed '\0' and c_str's
    // terminator. An empty list gives two nulls.
    std::wstring deps;
    for (const auto& d : config_.dependencies) {
      deps += Wide(d);
      deps.push_back(L'\0');
    }
    deps.push_back(L'\0');
    const std::wstring display = Wide(config_.display_name);
    const std::wstring path = Wide(*binary);
    const DWORD start = config_.start_type == StartType::kAutomatic ? SERVICE_AUTO_START : SERVICE_DEMAND_START;
    // No account and no password: the local system account.
    ScHandle svc(::CreateServiceW((*scm)->get(), name_.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                                  SERVICE_WIN32_OWN_PROCESS, start, SERVICE_ERROR_NORMAL, path.c_str(), nullptr,
                                  nullptr, deps.c_str(), nullptr, nullptr));
    if (!svc) {
      const DWORD e = ::GetLastError();
      if (e == ERROR_SERVICE_EXISTS) return AlreadyExists();
      return SysError("CreateService", e);
    }
    std::wstring description = Wide(config_.description);
    SERVICE_DESCRIPTIONW desc{description.data()};
    // If a later step fails, the newly created service is deleted, so a failed Install does not
    // leave a half-configured service.
    if (!::ChangeServiceConfig2W(svc.get(), SERVICE_CONFIG_DESCRIPTION, &desc)) {
      Error err = LastError("ChangeServiceConfig2");
      ::DeleteService(svc.get());
      return err;
    }
    if (Error err = InstallEventSource()) {
      ::DeleteService(svc.get());
      return err;
    }
    return {};
  }

  Error Uninstall() override {
    // The service is deleted first; a missing event-log key is not an error.
    auto svc = OpenExisting(DELETE);
    if (!svc.ok()) return svc.error();
    if (!::DeleteService((*svc)->get())) return LastError("DeleteService");
    return RemoveEventSource();
  }

  Error Start() override {
    auto svc = OpenExisting(SERVICE_START);
    if (!svc.ok()) return svc.error();
    if (!::StartServiceW((*svc)->get(), 0, nullptr)) return LastError("StartService");
    return {};
  }

  Error Stop(const Context& ctx) override {
    auto svc = OpenExisting(SERVICE_STOP | SERVICE_QUERY_STATUS);
    if (!svc.ok()) return svc.error();
    SERVICE_STATUS st{};
    if (!::ControlService((*svc)->get(), SERVICE_CONTROL_STOP, &st)) return LastError("ControlService");
    // With the defaults (50 ms polls, 20 s limit), that is roughly 400 status queries before
    // timing out. Cancelling ctx ends the loop early with ctx's error.
    const auto deadline = std::chrono::steady_clock::now() + opts_.stop_timeout.chrono();
    for (;;) {
      if (!::QueryServiceStatus((*svc)->get(), &st)) return LastError("QueryServiceStatus");
      if (st.dwCurrentState == SERVICE_STOPPED) return {};
      if (std::chrono::steady_clock::now() >= deadline) {
        return Errorf("timeout waiting for service %s to stop", config_.name);
      }
      if (ctx.WaitFor(opts_.stop_poll)) return ctx.Err();
    }
  }

  Error Restart(const Context& ctx) override {
    if (Error err = Stop(ctx)) return err;
    return Start();
  }

  Result<ServiceState> Status() override {
    auto svc = OpenExisting(SERVICE_QUERY_STATUS);
    if (!svc.ok()) return svc.error();
    SERVICE_STATUS st{};
    if (!::QueryServiceStatus((*svc)->get(), &st)) return LastError("QueryServiceStatus");
    return FromNative(st.dwCurrentState);
  }

  bool Interactive() const override { return !StartedByServiceManager(); }

  Error Run(ServiceHandler& handler, const Context& ctx) override {
    if (!Interactive()) {
      Handle stop(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
      if (!stop) return LastError("CreateEvent");
      DispatchedRun run;
      run.name = name_;
      run.handler = &handler;
      run.ctx = &ctx;
      run.stop_event = stop.get();
      g_run = &run;
      SERVICE_TABLE_ENTRYW table[] = {{run.name.data(), ServiceMain}, {nullptr, nullptr}};
      // GetLastError is read straight after the call, before anything else can overwrite it.
      const BOOL ok = ::StartServiceCtrlDispatcherW(table);
      const DWORD e = ::GetLastError();
      g_run = nullptr;
      if (ok) return run.result;
      // Not a service after all (started by the manager's process for another reason):
      // run in the foreground.
      if (e != ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) return SysError("StartServiceCtrlDispatcher", e);
    }
    // The handler runs until signals.Wait returns, and its Stop result becomes Run's result.
    ConsoleSignals signals;
    if (Error err = handler.Start()) return err;
    signals.Wait(ctx);
    return handler.Stop();
  }

 private:
  Error AlreadyExists() const { return Errorf("service %s already exists", config_.name); }
  Error NotInstalled() const { return Errorf("service %s is not installed", config_.name); }

  // ScHandle cannot be copied or moved, so ownership travels in a unique_ptr.
  static Result<std::unique_ptr<ScHandle>> OpenManager(DWORD access) {
    auto scm = std::make_unique<ScHandle>(::OpenSCManagerW(nullptr, nullptr, access));
    if (!*scm) return LastError("OpenSCManager");
    return scm;
  }

  // The service, opened with `access`; the manager's handle is needed only to open it.
  Result<std::unique_ptr<ScHandle>> OpenExisting(DWORD access) const {
    auto scm = OpenManager(SC_MANAGER_CONNECT);
    if (!scm.ok()) return scm.error();
    auto svc = std::make_unique<ScHandle>(::OpenServiceW((*scm)->get(), name_.c_str(), access));
    if (!*svc) {
      const DWORD e = ::GetLastError();
      if (e == ERROR_SERVICE_DOES_NOT_EXIST) return NotInstalled();
      return SysError("OpenService", e);
    }
    return svc;
  }

  // The Application log's source of the service's name; one that exists already is kept.
  Error InstallEventSource() const {
    // RegCreateKeyExW also opens an existing key, so reinstalling rewrites the two values.
    const std::wstring key = std::wstring(kEventLogKey) + name_;
    HKEY h = nullptr;
    LSTATUS rc = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                   KEY_SET_VALUE, nullptr, &h, nullptr);
    if (rc != ERROR_SUCCESS) return Errorf("event log source: %w", SysError("RegCreateKeyEx", static_cast<DWORD>(rc)));
    const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    rc = ::RegSetValueExW(h, L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(kEventMessageFile),
                          sizeof(kEventMessageFile));
    // If the first value fails, the second is not written; the key is closed on every path after
    // creation.
    if (rc == ERROR_SUCCESS) {
      rc = ::RegSetValueExW(h, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof(types));
    }
    ::RegCloseKey(h);
    if (rc != ERROR_SUCCESS) return Errorf("event log source: %w", SysError("RegSetValueEx", static_cast<DWORD>(rc)));
    return {};
  }

  Error RemoveEventSource() const {
    const std::wstring key = std::wstring(kEventLogKey) + name_;
    const LSTATUS rc = ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str());
    // A source that is already gone counts as removed.
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
      return Errorf("event log source: %w", SysError("RegDeleteKey", static_cast<DWORD>(rc)));
    }
    return {};
  }

  const ServiceConfig config_;
  const ServiceManagerOptions opts_;
  const std::wstring name_;
};

// Strips any directory and compares case-insensitively, so "C:\\Windows\\System32\\SERVICES.EXE"
// matches.
bool ServicesExe(std::wstring_view exe) {
  constexpr std::wstring_view kName = L"services.exe";
  const size_t slash = exe.find_last_of(L"\\/");
  if (slash != std::wstring_view::npos) exe.remove_prefix(slash + 1);
  if (exe.size() != kName.size()) return false;
  for (size_t i = 0; i < exe.size(); ++i) {
    if (std::towlower(exe[i]) != kName[i]) return false;
  }
  return true;
}

}  // namespace

bool StartedByServiceManager() {
  // Computed once per process. The first pass finds this process's parent ID; the second finds the
  // parent's entry. If the parent has exited and is not in the snapshot, the result is false.
  static const bool started = [] {
    Handle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snap) return false;
    const DWORD self = ::GetCurrentProcessId();
    DWORD parent = 0;
    PROCESSENTRY32W pe{};
    pe.dwSize = sizeof(pe);
    for (BOOL ok = ::Process32FirstW(snap.get(), &pe); ok; ok = ::Process32NextW(snap.get(), &pe)) {
      if (pe.th32ProcessID == self) parent = pe.th32ParentProcessID;
    }
    pe.dwSize = sizeof(pe);
    for (BOOL ok = ::Process32FirstW(snap.get(), &pe); ok; ok = ::Process32NextW(snap.get(), &pe)) {
      if (pe.th32ProcessID == parent) return ServicesExe(pe.szExeFile);
    }
    return false;
  }();
  return started;
}

Result<std::unique_ptr<Service>> ServiceControlManager::New(const ServiceConfig& config) {
  // Names must be 1 to 256 characters with no slash or backslash; "my/svc" is rejected.
  if (config.name.empty() || config.name.size() > 256 || config.name.find_first_of("/\\") != std::string::npos) {
    return Errorf("invalid service name %q", config.name);
  }
  if (!AbsolutePath(config.executable)) {
    return Errorf("service executable %q is not an absolute path", config.executable);
  }
  return std::unique_ptr<Service>(new WindowsService(config, opts_));
}

}  // namespace nyx::platform::windows
