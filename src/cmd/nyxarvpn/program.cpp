/*
 * Runs the agent under a service host: Start spawns the run sequence, which sets up the log, loads
 * the configuration and engine inputs, makes the engine and runs it, then waits on exit_ until
 * Stop or Finish cancels it. Stop and the run sequence hand the engine over under engine_mu_, so a
 * stop that arrives before the engine exists still keeps it from running. Finish waits on
 * run_done_, which the run sequence sets on every way out.
 */
#include "cmd/nyxarvpn/program.h"

#include <chrono>
#include <filesystem>

#include "base/fmt.h"
#include "cmd/nyxarvpn/agent_inputs.h"
#include "internal/config/config.h"

namespace nyx::nyxarvpn {

std::string AgentDir(const platform::SystemInfo& system) {
  auto exe = system.ExecutablePath();
  if (!exe.ok()) return ".";
  std::string dir = std::filesystem::path(*exe).parent_path().string();
  // A bare "nyxarvpn" has an empty parent and also gives ".".
  return dir.empty() ? "." : dir;
}

Program::Program(ProgramDeps deps) : deps_(std::move(deps)), exit_(WithCancel(Context::Background())) {}

Program::~Program() {
  if (run_thread_.joinable()) run_thread_.join();
}

Error Program::Start() {
  // A second Start while the thread exists does nothing.
  if (!run_thread_.joinable()) run_thread_ = std::thread([this] { run(); });
  return {};
}

Error Program::Stop() {
  // call_once makes repeated stops log and act once; Finish still calls StopEngine and cancel
  // again afterwards.
  std::call_once(stop_once_, [this] {
    deps_.log.info("🛑 Servis durdurma sinyali alındı...");
    StopEngine();
    exit_.cancel();
  });
  return {};
}

void Program::StopEngine() {
  std::shared_ptr<Engine> engine;
  {
    std::lock_guard lock(engine_mu_);
    stopping_ = true;
    engine = vpn_engine_;
  }
  // Called outside the lock, so it can interrupt a Run blocking on the run thread without waiting
  // on engine_mu_.
  if (engine) engine->Stop();
}

bool Program::Finish(Duration wait) {
  StopEngine();
  exit_.cancel();
  if (!run_thread_.joinable()) return true;
  std::unique_lock lock(mu_);
  // On timeout, false is returned and the thread is left unjoined; the destructor joins it.
  if (!cv_.wait_for(lock, wait.chrono(), [this] { return run_done_; })) return false;
  lock.unlock();
  run_thread_.join();
  return true;
}

void Program::MarkDone() {
  std::lock_guard lock(mu_);
  run_done_ = true;
  cv_.notify_all();
}

void Program::run() {
  struct Done {
    Program* p;
    // Sets run_done_ on every return path, the early ones included.
    ~Done() { p->MarkDone(); }
  } done{this};

  const std::string dir = AgentDir(*deps_.platform.system_info);
  if (Error err = deps_.log.setup(dir, deps_.dev_mode)) {
    // Not set up, the standard logger writes to standard error with date and time.
    deps_.log.fatal(Sprintf("Loglama başlatılamadı: %v", err), 1);
    return;
  }
  deps_.log.info("🚀 NyxarVPN Servisi Başlatılıyor...");

  auto cfg = config::LoadFrom(*deps_.platform.files, (std::filesystem::path(dir) / std::string(config::kConfigFileName)).string());
  if (!cfg.ok()) {
    deps_.log.error("Config yüklenemedi: %v. Lütfen './nyxarvpn -setup' çalıştırın.", cfg.error());
    // Returning leaves the agent up and idle until it is stopped.
    return;
  }

  auto inputs = LoadAgentInputs(*deps_.platform.files, dir);
  if (!inputs.ok()) {
    deps_.log.error("Motor ayarları okunamadı: %v", inputs.error());
    return;
  }

  // Made outside the lock; stopping_ is checked only afterwards, so a Stop during this call is
  // still seen.
  std::shared_ptr<Engine> engine = deps_.new_engine();
  bool stopping = false;
  {
    std::lock_guard lock(engine_mu_);
    stopping = stopping_;
    if (!stopping) vpn_engine_ = engine;
  }
  if (stopping) {
    // Stop came while the wrapper was being made: it is stopped here, and never run.
    engine->Stop();
    return;
  }

  std::string hostname = cfg->HostName;
  // Falls back to the system's host name, and to empty when that lookup fails.
  if (hostname.empty()) hostname = deps_.platform.system_info->Hostname().value_or(std::string());

  // The route goes to the engine whatever router_enabled says.
  if (Error err = engine->Run({.data_dir = dir,
                               .auth_key = inputs->auth_key,
                               .control_url = inputs->control_url,
                               .route = cfg->RouteCidr,
                               .hostname = hostname})) {
    deps_.log.error("🔥 VPN Motor Hatası: %v", err);
    return;
  }
  // Run has returned; the sequence blocks until Stop or Finish cancels exit_.
  exit_.ctx.Wait();
}

}  // namespace nyx::nyxarvpn
