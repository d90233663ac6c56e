// The agent's entry point.
#include <string>
#include <vector>

#include "cmd/nyxarvpn/agent.h"
#include "cmd/nyxarvpn/stand_in_engine.h"
#include "internal/logger/logger.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  nyx::nyxarvpn::MainDeps deps{
      .platform = nyx::platform::Native(),
      .new_engine = [] { return nyx::nyxarvpn::NewStandInEngine(nyx::logger::Std()); },
  };
  // Whatever threads are still about, the process ends here with the status Main chose.
  nyx::nyxarvpn::ExitProcess(nyx::nyxarvpn::Main(args, deps));
}
