#pragma once
// An engine wrapper for tests: records Run's parameters and Stop, and can hold Run until the
// engine is stopped, as a bootstrap in progress does.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "cmd/nyxarvpn/engine.h"

namespace nyx::nyxarvpn {

class TestEngine : public Engine {
 public:
  Error Run(const RunParams& params) override {
    std::unique_lock lock(mu_);
    run_params_ = params;
    ran_ = true;
    cv_.notify_all();
    if (hold_run_) cv_.wait(lock, [this] { return stops_ > 0; });
    return run_result_;
  }
  void Stop() override {
    std::lock_guard lock(mu_);
    ++stops_;
    cv_.notify_all();
  }

  void HoldRunUntilStopped(bool hold) {
    std::lock_guard lock(mu_);
    hold_run_ = hold;
  }
  void FailRun(Error err) {
    std::lock_guard lock(mu_);
    run_result_ = std::move(err);
  }
  // Waits (up to 10 s) until Run has been entered.
  bool AwaitRun() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [this] { return ran_; });
  }
  bool Ran() {
    std::lock_guard lock(mu_);
    return ran_;
  }
  int Stops() {
    std::lock_guard lock(mu_);
    return stops_;
  }
  RunParams LastRunParams() {
    std::lock_guard lock(mu_);
    return run_params_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_run_ = true;
  Error run_result_;
  bool ran_ = false;
  int stops_ = 0;
  RunParams run_params_;
};

}  // namespace nyx::nyxarvpn
