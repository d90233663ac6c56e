#pragma once
// The program that the service host drives: Start launches the run sequence (log, configuration,
// engine) on a thread of its own; Stop stops the engine and releases the run sequence.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/time.h"
#include "cmd/nyxarvpn/agent_log.h"
#include "cmd/nyxarvpn/engine.h"
#include "platform/platform.h"

namespace nyx::nyxarvpn {

struct ProgramDeps {
  platform::Platform platform;
  NewEngineFunc new_engine;
  bool dev_mode = false;
  // Set up at the start of the run sequence; its fatal ends the process when that fails.
  AgentLog log;
};

// The directory of the running executable, or "." when its path is unknown.
std::string AgentDir(const platform::SystemInfo& system);

class Program : public platform::ServiceHandler {
 public:
  explicit Program(ProgramDeps deps);
  // Waits for the run sequence (after Finish, it has normally ended).
  ~Program() override;
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Starts the run sequence and returns at once.
  Error Start() override;
  // Logs the stop, stops the engine if there is one, releases the run sequence.
  Error Stop() override;

  // For the end of the process, after the service host has returned: stops the engine if the
  // run sequence made one after all, and waits up to `wait` for the run sequence to end.
  // Returns whether it ended.
  bool Finish(Duration wait);

 private:
  void run();
  void MarkDone();

  ProgramDeps deps_;
  // Stops the engine (outside the lock) unless there is none yet; from then on the run
  // sequence stops any engine it makes instead of running it.
  void StopEngine();

  // The hand-over of the engine between the run sequence and Stop.
  std::mutex engine_mu_;
  std::shared_ptr<Engine> vpn_engine_;  // guarded by engine_mu_
  bool stopping_ = false;               // guarded by engine_mu_
  // Closed (cancelled) by Stop; the run sequence waits on it.
  const CancelableContext exit_;
  std::once_flag stop_once_;

  std::thread run_thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool run_done_ = false;
};

}  // namespace nyx::nyxarvpn
