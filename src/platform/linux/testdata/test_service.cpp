// A service for the supervisor's tests. Started by the supervisor (no arguments), it runs under
// it as the service named in its environment and leaves marks in the services root: "<name>.started"
// once started, "<name>.stopped" once told to stop. A service whose name ends in "-stubborn"
// ignores termination requests (from the moment its "<name>.started" mark exists).
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "base/context.h"
#include "platform/platform.h"
#include "platform/service.h"
#include "platform/system.h"

namespace {

class Marks : public nyx::platform::ServiceHandler {
 public:
  explicit Marks(std::string base) : base_(std::move(base)) {}
  nyx::Error Start() override {
    std::ofstream(base_ + ".started") << ::getpid() << "\n";
    return {};
  }
  nyx::Error Stop() override {
    std::ofstream(base_ + ".stopped") << ::getpid() << "\n";
    return {};
  }

 private:
  std::string base_;
};

}  // namespace

int main() {
  const char* name = std::getenv("NYXAR_SUPERVISED_SERVICE");
  const char* root = std::getenv("NYXAR_SERVICES_ROOT");
  if (name == nullptr || root == nullptr) return 3;
  const std::string n = name;
  if (n.size() > 9 && n.compare(n.size() - 9, 9, "-stubborn") == 0) {
    ::signal(SIGTERM, SIG_IGN);
    std::ofstream(std::string(root) + "/" + n + ".started") << ::getpid() << "\n";
    for (;;) ::pause();
  }
  auto& p = nyx::platform::Native();
  nyx::platform::ServiceConfig config;
  config.name = n;
  config.executable = p.system_info->ExecutablePath().value();
  auto service = p.service_manager->New(config);
  if (!service.ok()) return 4;
  Marks marks(std::string(root) + "/" + n);
  if ((*service)->Interactive()) return 5;
  return (*service)->Run(marks, nyx::Context()) ? 1 : 0;
}
