// nyxar-wg NAME: a userspace WireGuard interface NAME on a TUN device and the standard UDP
// bind, configured through its control socket (`wg show NAME`, `wg set NAME ...`,
// `wg setconf NAME FILE`). Runs in the foreground until SIGINT or SIGTERM, or until the
// interface goes away.
//
// Environment: LOG_LEVEL = verbose, error (the default) or silent. NYX_WG_BIND = batch (the
// default: the standard UDP bind moving datagrams in batches) or one-per-call (one datagram per
// call with 8 bytes of headroom, as the agent's own transport does). The protocol's test-only
// timer overrides (NYX_WG_TEST_REKEY_AFTER_TIME) are read by the device. NYX_WG_TUN_OFFLOAD=off
// opens the TUN device without segmentation offload and joined writes; NYX_WG_TUN_WRITER=off
// writes decrypted packets on the receive threads (both for comparisons).

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "base/envknob.h"
#include "base/fmt.h"
#include "base/log.h"
#include "cmd/nyxar-wg/uapi_server.h"
#include "platform/linux/signals.h"
#include "platform/platform.h"
#include "wireguard/device.h"
#include "wireguard/os/bind_std.h"
#include "wireguard/os/platform_tun.h"

namespace nyx::nyxarwg {
namespace {

Logf Stderr(std::string prefix) {
  return Logf([prefix = std::move(prefix)](const SourceLocation&, std::string_view msg) {
    std::string line = prefix;
    line.append(msg);
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
  });
}

int Main(int argc, char** argv) {
  if (argc != 2 || std::string_view(argv[1]).empty() || argv[1][0] == '-') {
    std::fprintf(stderr, "usage: nyxar-wg NAME\n");
    return std::string_view(argc == 2 ? argv[1] : "") == "-h" ? 0 : 2;
  }
  const std::string name = argv[1];
  const std::string level = envknob::String("LOG_LEVEL");
  const bool silent = level == "silent";
  const Logf error = silent ? Logf() : Stderr(Sprintf("nyxar-wg: %s: ", name));
  const Logf verbose = level == "verbose" ? Stderr(Sprintf("nyxar-wg: %s: [v] ", name)) : Logf();
  if (!level.empty() && level != "verbose" && level != "error" && !silent) {
    std::fprintf(stderr, "nyxar-wg: LOG_LEVEL must be verbose, error or silent\n");
    return 2;
  }

  const std::string bind_kind = envknob::String("NYX_WG_BIND");
  if (!bind_kind.empty() && bind_kind != "batch" && bind_kind != "one-per-call") {
    std::fprintf(stderr, "nyxar-wg: NYX_WG_BIND must be batch or one-per-call\n");
    return 2;
  }
  std::shared_ptr<wireguard::Bind> bind;
  if (bind_kind == "one-per-call") {
    bind = wireguard::BindStd::OnePacketPerCall(platform::Native().sockets);
  } else {
    bind = std::make_shared<wireguard::BindStd>(platform::Native().sockets);
  }

  // From here on a signal asks for a clean shutdown.
  platform::linux::TerminationSignals signals;

  const std::string offload = envknob::String("NYX_WG_TUN_OFFLOAD");
  const std::string writer = envknob::String("NYX_WG_TUN_WRITER");
  for (const auto& [knob, v] : {std::pair{"NYX_WG_TUN_OFFLOAD", offload}, {"NYX_WG_TUN_WRITER", writer}}) {
    if (!v.empty() && v != "on" && v != "off") {
      std::fprintf(stderr, "nyxar-wg: %s must be on or off\n", knob);
      return 2;
    }
  }
  auto dev = platform::Native().tun_factory->CreateTUN(
      {.name = name, .mtu = platform::kTunDefaultMTU, .offload = offload != "off"});
  if (!dev) {
    error("create TUN: %v", dev.error());
    return 1;
  }
  auto tun = std::make_shared<wireguard::PlatformTun>(std::move(*dev));
  auto real_name = tun->Name();
  auto listener = platform::Native().control_sockets->Listen({.name = real_name ? *real_name : name});
  if (!listener) {
    error("UAPI: %v", listener.error());
    (void)tun->Close();
    return 1;
  }
  const std::string socket_path = (*listener)->Path();

  auto device = std::make_shared<wireguard::Device>(
      tun, bind,
      wireguard::DeviceOptions{.log = {.verbose = verbose, .error = error},
                               .tun_writer_thread = writer != "off"});
  UapiServer uapi(std::move(*listener),
                  [device](std::string_view request) { return device->IpcHandle(request); }, error);
  verbose("UAPI listening on %s", socket_path);

  const int sig = signals.Wait(device->Done());
  if (sig != 0) {
    verbose("shutting down on signal %d", sig);
  } else {
    error("the interface is gone; shutting down");
  }
  uapi.Close();
  device->Close();
  return 0;
}

}  // namespace
}  // namespace nyx::nyxarwg

int main(int argc, char** argv) { return nyx::nyxarwg::Main(argc, argv); }
