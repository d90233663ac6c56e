/*
 * Launches child processes with posix_spawn and builds the environments they get. Spawn fills one
 * SpawnSetup, which owns the attributes and file actions for a single call. Each setup step runs
 * only while the previous one returned 0, so the first error number stops the chain and becomes
 * the error. The argument and environment vectors are then turned into null-terminated char*
 * arrays that borrow from strings living until posix_spawn returns. MergeEnvironment reads this
 * process's environ and applies removals and overrides.
 */
#include "platform/linux/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "base/fmt.h"
#include "platform/linux/errno.h"

extern char** environ;

namespace nyx::platform::linux {
namespace {

// The pointers borrow from the strings in v, so v must outlive the result. The trailing nullptr
// ends the array, as the exec-style argv and envp arguments require.
std::vector<char*> CStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// "A=b" gives "A". An entry with no '=' is treated as its own name.
std::string_view NameOf(std::string_view entry) {
  const size_t eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

// Owns the spawn attributes and file actions for one call.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Returns 0 or the error number from the file-action call. kInheritStream adds no action, so the
// child keeps this process's descriptor at target. Any other fd is duplicated onto target.
int AddStream(posix_spawn_file_actions_t* actions, int fd, int target, int null_flags) {
  if (fd == kInheritStream) return 0;
  if (fd == kNullDevice) return posix_spawn_file_actions_addopen(actions, target, "/dev/null", null_flags, 0);
  return posix_spawn_file_actions_adddup2(actions, fd, target);
}

}  // namespace

Result<pid_t> Spawn(const SpawnRequest& req) {
  SpawnSetup s;
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t all;
  sigfillset(&all);
  // An empty mask together with default dispositions for every signal gives the child a clean
  // signal state, whatever this process blocks or handles.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (req.new_session) flags |= POSIX_SPAWN_SETSID;
  int rc = posix_spawnattr_setflags(&s.attr, flags);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&s.attr, &empty);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&s.attr, &all);
  if (rc == 0) rc = AddStream(&s.actions, req.stdin_fd, STDIN_FILENO, O_RDONLY);
  if (rc == 0) rc = AddStream(&s.actions, req.stdout_fd, STDOUT_FILENO, O_WRONLY);
  if (rc == 0) rc = AddStream(&s.actions, req.stderr_fd, STDERR_FILENO, O_WRONLY);
  if (rc == 0 && !req.dir.empty()) rc = posix_spawn_file_actions_addchdir_np(&s.actions, req.dir.c_str());
  // File actions run in order, so standard streams 0–2 are already in place when everything above
  // stderr is closed. This includes the source descriptors of the dup2 actions.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, STDERR_FILENO + 1);
  if (rc != 0) return Error::New(Sprintf("start %s: %s", req.path, ErrnoText(rc)));

  // With no argv the path becomes argv[0]: path "/bin/x" gives {"/bin/x"}.
  std::vector<std::string> argv = req.argv;
  if (argv.empty()) argv.push_back(req.path);
  auto cargv = CStrings(argv);
  auto cenv = CStrings(req.envp);
  pid_t pid = -1;
  // posix_spawn returns an error number rather than setting errno, and pid is meaningful only when
  // rc is 0.
  rc = posix_spawn(&pid, req.path.c_str(), &s.actions, &s.attr, cargv.data(), cenv.data());
  if (rc != 0) return Error::New(Sprintf("start %s: %s", req.path, ErrnoText(rc)));
  return pid;
}

// An environ entry is dropped when its name is listed in unset or is given by any entry of set.
// All of set is then appended in its own order. Example: environ {"A=1","B=2"}, set {"B=3"}, unset
// {"A"} gives {"B=3"}.
std::vector<std::string> MergeEnvironment(const std::vector<std::string>& set,
                                          const std::vector<std::string>& unset) {
  auto overridden = [&](std::string_view name) {
    if (std::find(unset.begin(), unset.end(), name) != unset.end()) return true;
    return std::any_of(set.begin(), set.end(),
                       [&](const std::string& e) { return NameOf(e) == name; });
  };
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (!overridden(NameOf(entry))) out.emplace_back(entry);
  }
  out.insert(out.end(), set.begin(), set.end());
  return out;
}

}  // namespace nyx::platform::linux
