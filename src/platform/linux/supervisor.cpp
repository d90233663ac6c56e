/*
 * Implements a Service per name over three files in the root directory: the JSON definition, the
 * pid record and the status report. Install writes the definition. Start spawns the executable it
 * names and records the child's pid and start time. The child, running Run, reports its own state
 * to the status file. Status, Stop and Uninstall trust a pid record only while ProcessLives
 * confirms both the pid and its start time, so records left by dead or recycled processes read as
 * stopped. Stop signals that process and polls until it ends or the deadline passes.
 */
#include "platform/linux/supervisor.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <vector>

#include "base/fmt.h"
#include "base/json.h"
#include "platform/linux/files.h"
#include "platform/linux/errno.h"
#include "platform/linux/proc_stat.h"
#include "platform/linux/signals.h"
#include "platform/linux/spawn.h"

namespace nyx::platform::linux {
namespace {

namespace fs = std::filesystem;

// The service records are files of our own (stateless, so one serves every service).
LinuxFiles files;

// Read caps: the definition JSON and the short pid and status lines. Larger files fail to read.
constexpr size_t kMaxDefinitionBytes = 64 * 1024;
constexpr size_t kMaxRecordBytes = 256;

// The definition file's record.
struct Definition {
  std::string Name;
  std::string DisplayName;
  std::string Description;
  std::vector<std::string> Dependencies;
  std::string Executable;
  std::vector<std::string> Arguments;
  std::string StartType;
};
// Binds each member to its JSON key, used by JsonEncodeIndent in Install and JsonDecode in
// ReadDefinition.
NYX_JSON_FIELDS(Definition, (Name, "name"), (DisplayName, "display_name"),
                (Description, "description"), (Dependencies, "dependencies"),
                (Executable, "executable"), (Arguments, "arguments"), (StartType, "start_type"));

// "<pid> <start time>": which process Start launched.
struct PidRecord {
  pid_t pid = 0;
  // From the process's stat entry; 0 when it could not be read.
  uint64_t start_time = 0;
};

// The whole string must be digits: "", "12x" and "-5" all return false.
bool ParseUint(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Splits "a b\n" into two fields; false on anything else.
bool TwoFields(std::string_view text, std::string_view& a, std::string_view& b) {
  // The trailing newline is required, so "12 34" fails. The second field may not hold another
  // space, so "1 2 3\n" fails.
  if (text.empty() || text.back() != '\n') return false;
  text.remove_suffix(1);
  const size_t sp = text.find(' ');
  if (sp == std::string_view::npos) return false;
  a = text.substr(0, sp);
  b = text.substr(sp + 1);
  return !a.empty() && !b.empty() && b.find(' ') == std::string_view::npos;
}

std::optional<PidRecord> ParsePidRecord(std::string_view text) {
  std::string_view a, b;
  uint64_t pid = 0;
  PidRecord rec;
  if (!TwoFields(text, a, b) || !ParseUint(a, pid) || !ParseUint(b, rec.start_time)) return std::nullopt;
  // Only pids from 1 to 0x3fffffff are accepted, which keeps the cast to pid_t positive. A pid of
  // 0 is never accepted.
  if (pid == 0 || pid > 0x3fffffff) return std::nullopt;
  rec.pid = static_cast<pid_t>(pid);
  return rec;
}

std::string_view StateWord(ServiceState s) {
  switch (s) {
    case ServiceState::kStopped: return "stopped";
    case ServiceState::kStartPending: return "start-pending";
    case ServiceState::kRunning: return "running";
    case ServiceState::kStopPending: return "stop-pending";
  }
  // Reached only for a value outside the four enumerators.
  return "stopped";
}

// The inverse of StateWord. An unknown word gives nullopt, which Status treats as start-pending.
std::optional<ServiceState> ParseStateWord(std::string_view w) {
  for (ServiceState s : {ServiceState::kStopped, ServiceState::kStartPending, ServiceState::kRunning,
                         ServiceState::kStopPending}) {
    if (StateWord(s) == w) return s;
  }
  return std::nullopt;
}

// Writes a whole file or nothing: a temporary beside it, then a rename.
Error WriteAtomic(const std::string& path, std::string_view data) {
  // The temp name carries this process's pid, so writers in different processes never share a
  // temporary. On any failure the temporary is removed and the target is left as it was.
  const std::string tmp = Sprintf("%s.%d.tmp", path, ::getpid());
  if (Error err = files.WriteFileSynced(tmp, data, 0644)) {
    ::unlink(tmp.c_str());
    return err;
  }
  if (Error err = files.ReplaceFile(tmp, path)) {
    ::unlink(tmp.c_str());
    return err;
  }
  return {};
}

// Returns at once if the root already exists. Otherwise each path component is created from the
// top down.
Error MakeRoot(const std::string& root) {
  std::error_code ec;
  if (fs::is_directory(root, ec)) return {};
  // Create the missing levels one by one so that each gets 0755 whatever the umask.
  fs::path p;
  for (const auto& part : fs::path(root)) {
    p /= part;
    if (fs::is_directory(p, ec)) continue;
    // EEXIST is tolerated when another process creates a level at the same moment. A non-directory
    // left in the way is caught by the final check.
    if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) return PathError("mkdir", p.string(), errno);
    ::chmod(p.c_str(), 0755);
  }
  if (!fs::is_directory(root, ec)) return PathError("mkdir", root, ENOTDIR);
  return {};
}

class SupervisedService : public Service {
 public:
  // The name is checked by Supervisor::New to be a plain file name, so these paths stay inside the
  // root.
  SupervisedService(ServiceConfig config, const SupervisorOptions& opts)
      : config_(std::move(config)), opts_(opts) {
    const fs::path base = fs::path(opts_.root) / config_.name;
    def_path_ = base.string() + ".json";
    pid_path_ = base.string() + ".pid";
    status_path_ = base.string() + ".status";
  }

  const ServiceConfig& Config() const override { return config_; }

  // The Installed check gives an early error, but only the link below decides between two racing
  // installs.
  Error Install() override {
    if (Error err = MakeRoot(opts_.root)) return err;
    if (Installed()) return AlreadyExists();
    Definition def{config_.name, config_.display_name, config_.description, config_.dependencies,
                   config_.executable, config_.arguments,
                   config_.start_type == StartType::kAutomatic ? "automatic" : "manual"};
    auto bytes = JsonEncodeIndent(def, "", "  ");
    if (!bytes.ok()) return bytes.error();
    // Written aside, then linked into place: link fails if another install got there first.
    const std::string tmp = Sprintf("%s.%d.tmp", def_path_, ::getpid());
    if (Error err = files.WriteFileSynced(tmp, *bytes, 0644)) {
      ::unlink(tmp.c_str());
      return err;
    }
    // Unlike a rename, link refuses to replace an existing definition. The temporary is removed
    // either way; on success the definition lives on through the new link.
    const int rc = ::link(tmp.c_str(), def_path_.c_str());
    // Saved because the unlink below may overwrite errno.
    const int e = errno;
    ::unlink(tmp.c_str());
    if (rc != 0) {
      if (e == EEXIST) return AlreadyExists();
      return Error::New(Sprintf("link %s: %s", def_path_, ErrnoText(e)));
    }
    return {};
  }

  Error Uninstall() override {
    // Only the definition goes here. An ENOENT means nothing was installed.
    if (::unlink(def_path_.c_str()) != 0) {
      if (errno == ENOENT) return NotInstalled();
      return PathError("remove", def_path_, errno);
    }
    // A running service keeps its records, so that it can still be stopped.
    if (!Live()) RemoveRecords();
    return {};
  }

  // The executable and arguments come from the definition on disk, not from config_.
  Error Start() override {
    auto def = ReadDefinition();
    if (!def.ok()) return def.error();
    if (Live()) return Errorf("service %s is already running", config_.name);
    // Clears records from an earlier run so that a stale status line is not read as this run's.
    RemoveRecords();

    SpawnRequest req;
    req.path = def->Executable;
    req.argv.push_back(def->Executable);
    req.argv.insert(req.argv.end(), def->Arguments.begin(), def->Arguments.end());
    // A service does not inherit the environment of whoever asked for it to start.
    req.envp = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                Sprintf("%s=%s", kSupervisedServiceEnv, config_.name),
                Sprintf("%s=%s", kServicesRootEnv, opts_.root)};
    req.dir = "/";
    // Gives the child its own session; the test checks that getsid(pid) equals pid.
    req.new_session = true;
    auto pid = Spawn(req);
    if (!pid.ok()) return pid.error();

    // A start time of 0 (the process is already gone) never matches a live process.
    PidRecord rec{*pid, 0};
    // The start time is read after the spawn. If the child has already exited, it stays 0.
    if (auto st = ReadProcStat(*pid); st.ok()) rec.start_time = st->start_time;
    return WriteAtomic(pid_path_, Sprintf("%d %d\n", rec.pid, rec.start_time));
  }

  // Without a live record the service is either not installed or stopped; stale records are
  // removed. On timeout the records stay, so a later Stop can try again. Example: with a 300 ms
  // timeout and 50 ms polls, about six liveness checks run before giving up.
  Error Stop(const Context& ctx) override {
    auto rec = LiveRecord();
    if (!rec) {
      if (!Installed()) return NotInstalled();
      RemoveRecords();
      return Errorf("service %s is not running", config_.name);
    }
    if (Error err = Terminate(*rec)) return err;
    const auto deadline = std::chrono::steady_clock::now() + opts_.stop_timeout.chrono();
    while (ProcessLives(rec->pid, rec->start_time)) {
      if (std::chrono::steady_clock::now() >= deadline) {
        return Errorf("timeout waiting for service %s to stop", config_.name);
      }
      // WaitFor returns true once ctx is done, so a cancelled context ends the wait with ctx's
      // error.
      if (ctx.WaitFor(opts_.stop_poll)) return ctx.Err();
    }
    RemoveRecords();
    return {};
  }

  // Fails when the service is not running, because Stop then returns an error and Start is never
  // reached.
  Error Restart(const Context& ctx) override {
    if (Error err = Stop(ctx)) return err;
    return Start();
  }

  // Example: pid record "1234 …" with a live 1234 and status "1234 running\n" gives kRunning. If
  // the status file is missing, malformed, names another pid or uses an unknown word, the result
  // is kStartPending.
  Result<ServiceState> Status() override {
    auto rec = LiveRecord();
    if (!rec) {
      if (!Installed()) return NotInstalled();
      return ServiceState::kStopped;
    }
    auto text = files.ReadFile(status_path_, kMaxRecordBytes);
    std::string_view a, b;
    uint64_t pid = 0;
    if (text.ok() && TwoFields(*text, a, b) && ParseUint(a, pid) &&
        pid == static_cast<uint64_t>(rec->pid)) {
      if (auto s = ParseStateWord(b)) return *s;
    }
    return ServiceState::kStartPending;
  }

  // Run counts as supervised only when opts_.supervised_as equals this service's name.
  bool Interactive() const override { return opts_.supervised_as != config_.name; }

  // State is reported only in supervised mode: start-pending, then running once handler.Start
  // succeeds, then stop-pending after a signal or ctx ends the wait. A failed Start removes the
  // status file and returns its error without calling handler.Stop.
  Error Run(ServiceHandler& handler, const Context& ctx) override {
    TerminationSignals signals;
    const bool supervised = !Interactive();
    if (supervised) Report(ServiceState::kStartPending);
    if (Error err = handler.Start()) {
      if (supervised) Report(ServiceState::kStopped);
      return err;
    }
    if (supervised) Report(ServiceState::kRunning);
    signals.Wait(ctx);
    if (supervised) Report(ServiceState::kStopPending);
    return handler.Stop();
  }

 private:
  Error AlreadyExists() const { return Errorf("service %s already exists", config_.name); }
  Error NotInstalled() const { return Errorf("service %s is not installed", config_.name); }

  bool Installed() const {
    struct stat st {};
    // lstat means a definition that is a symlink counts as installed even when it points nowhere.
    return ::lstat(def_path_.c_str(), &st) == 0;
  }

  // A missing file maps to NotInstalled. The decoded executable is checked again because the file
  // on disk can differ from what New accepted.
  Result<Definition> ReadDefinition() const {
    auto bytes = files.ReadFile(def_path_, kMaxDefinitionBytes);
    if (!bytes.ok()) {
      if (Is(bytes.error(), kErrNotExist)) return NotInstalled();
      return bytes.error();
    }
    Definition def;
    if (Error err = JsonDecode(*bytes, def)) {
      return Errorf("service %s has an unreadable definition: %w", config_.name, err);
    }
    if (def.Executable.empty() || def.Executable.front() != '/') {
      return Errorf("service %s has an unreadable definition: executable %q is not an absolute path",
                    config_.name, def.Executable);
    }
    return def;
  }

  // The record of a process that still lives, if any.
  std::optional<PidRecord> LiveRecord() const {
    auto text = files.ReadFile(pid_path_, kMaxRecordBytes);
    if (!text.ok()) return std::nullopt;
    auto rec = ParsePidRecord(*text);
    if (!rec || !ProcessLives(rec->pid, rec->start_time)) return std::nullopt;
    return rec;
  }
  bool Live() const { return LiveRecord().has_value(); }

  void RemoveRecords() const {
    ::unlink(pid_path_.c_str());
    ::unlink(status_path_.c_str());
  }

  // SIGTERM to the recorded process, through a process descriptor checked against the record,
  // so that a recycled pid is never signalled.
  Error Terminate(const PidRecord& rec) const {
    // If the process is already gone (ESRCH), that counts as success. Any other pidfd_open failure
    // falls back to kill by pid.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, rec.pid, 0));
    if (pidfd < 0) {
      if (errno == ESRCH) return {};
      if (::kill(rec.pid, SIGTERM) != 0 && errno != ESRCH) {
        return Error::New(Sprintf("signal %d: %s", rec.pid, ErrnoText(errno)));
      }
      return {};
    }
    Error err;
    // The start time is checked after the descriptor is open. The descriptor stays bound to the
    // process it was opened on, so the signal goes to the process that was verified.
    if (ProcessLives(rec.pid, rec.start_time) &&
        ::syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0) != 0 && errno != ESRCH) {
      err = Error::New(Sprintf("signal %d: %s", rec.pid, ErrnoText(errno)));
    }
    ::close(pidfd);
    return err;
  }

  // The supervised service's own state report; a failed write only leaves the state unknown.
  void Report(ServiceState s) const {
    // Stopped is recorded by removing the file rather than writing a word.
    if (s == ServiceState::kStopped) {
      ::unlink(status_path_.c_str());
      return;
    }
    (void)WriteAtomic(status_path_, Sprintf("%d %s\n", ::getpid(), StateWord(s)));
  }

  const ServiceConfig config_;
  const SupervisorOptions opts_;
  std::string def_path_, pid_path_, status_path_;
};

// Allows 1 to 200 characters from [A-Za-z0-9._-], not starting with '.'. "../escape" fails on its
// leading dot, "a/b" on its slash.
bool PlainName(std::string_view name) {
  if (name.empty() || name.front() == '.' || name.size() > 200) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Both checks run before any path is built from the name.
Result<std::unique_ptr<Service>> Supervisor::New(const ServiceConfig& config) {
  if (!PlainName(config.name)) return Errorf("invalid service name %q", config.name);
  if (config.executable.empty() || config.executable.front() != '/') {
    return Errorf("service executable %q is not an absolute path", config.executable);
  }
  return std::unique_ptr<Service>(new SupervisedService(config, opts_));
}

}  // namespace nyx::platform::linux
