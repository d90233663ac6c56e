#pragma once
// An engine wrapper for tests: records Run's arguments and Stop, and can hold Run until the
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
  Error Run(const std::string& data_dir, const std::string& auth_key, const std::string& control_url,
            const std::string& route, const std::string& hostname) override {
    std::unique_lock lock(mu_);
    run_args_ = {data_dir, auth_key, control_url, route, hostname};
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
  std::vector<std::string> RunArgs() {
    std::lock_guard lock(mu_);
    return run_args_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_run_ = true;
  Error run_result_;
  bool ran_ = false;
  int stops_ = 0;
  std::vector<std::string> run_args_;
};

}  // namespace nyx::nyxarvpn
