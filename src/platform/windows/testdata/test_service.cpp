// A helper program for the Windows platform tests: a child that shows what it was given, and a
// service that the service tests install, start and stop for real.
//
//   test_service args A B ...   prints each argument on a line of its own
//   test_service exit N         ends with status N
//   test_service streams        writes "out" to standard output and "err" to standard error
//   test_service stdin          copies standard input to standard output
//   test_service env NAME       prints the variable's value, or "<unset>"
//   test_service sleep          sleeps until killed
//   test_service service NAME   runs as the service NAME (or in the foreground until Ctrl+C)
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "platform/platform.h"
#include "platform/service.h"
#include "platform/system.h"
#include "platform/windows/win32.h"

namespace {

class NoopHandler : public nyx::platform::ServiceHandler {
 public:
  nyx::Error Start() override { return {}; }
  nyx::Error Stop() override { return {}; }
};

}  // namespace

// The arguments as the C runtime of a Windows program splits its command line (wide, so no
// code page changes them).
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(nyx::platform::windows::Utf8(argv[i]));
  auto& native = nyx::platform::Native();  // binary standard streams
  if (args.size() < 2) return 64;
  const std::string& mode = args[1];
  if (mode == "args") {
    for (size_t i = 2; i < args.size(); ++i) std::printf("%s\n", args[i].c_str());
    return 0;
  }
  if (mode == "exit" && args.size() == 3) return std::atoi(args[2].c_str());
  if (mode == "streams") {
    std::fputs("out", stdout);
    std::fputs("err", stderr);
    return 0;
  }
  if (mode == "stdin") {
    std::cout << std::cin.rdbuf();
    return 0;
  }
  if (mode == "env" && args.size() == 3) {
    const char* v = std::getenv(args[2].c_str());
    std::printf("%s", v != nullptr ? v : "<unset>");
    return 0;
  }
  if (mode == "sleep") {
    ::Sleep(INFINITE);
    return 0;
  }
  if (mode == "service" && args.size() == 3) {
    nyx::platform::ServiceConfig config;
    config.name = args[2];
    config.executable = native.system_info->ExecutablePath().value_or(std::string());
    auto service = native.service_manager->New(config);
    if (!service.ok()) return 65;
    NoopHandler handler;
    return (*service)->Run(handler, nyx::Context()) ? 1 : 0;
  }
  return 64;
}
