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
// NYX_WG_FILTER_RULES=FILE puts the engine's TUN wrapper between the TUN device and the
// WireGuard device, with a packet filter compiled from FILE: a JSON list of filter rules as the
// coordination server sends them (every destination counts as local).

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/envknob.h"
#include "base/ipset.h"
#include "base/json.h"
#include "base/fmt.h"
#include "base/log.h"
#include "cmd/nyxar-wg/uapi_server.h"
#include "corvcfg/filter_types.h"
#include "net/cvtun/cvtun.h"
#include "platform/linux/signals.h"
#include "platform/platform.h"
#include "wgengine/filter/filter.h"
#include "wgengine/filter/match.h"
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

// The filter compiled from a file of filter rules; the file is read whole, up to 64 MiB.
Result<std::shared_ptr<filter::Filter>> LoadFilter(const std::string& path, const Logf& logf) {
  constexpr std::streamsize kMaxRulesFile = 64 << 20;
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::New(Sprintf("open %s: cannot read", path));
  std::string text(static_cast<size_t>(kMaxRulesFile) + 1, '\0');
  in.read(text.data(), kMaxRulesFile + 1);
  if (in.bad()) return Error::New(Sprintf("read %s: failed", path));
  if (in.gcount() > kMaxRulesFile) return Error::New(Sprintf("%s: larger than 64 MiB", path));
  text.resize(static_cast<size_t>(in.gcount()));
  std::vector<corvcfg::FilterRule> rules;
  if (Error err = JsonDecode(text, rules)) return Error::Wrap(Sprintf("%s: %v", path, err), {err});
  std::vector<filter::Match> matches;
  if (Error err = filter::MatchesFromFilterRules(rules, matches)) {
    return Error::Wrap(Sprintf("%s: %v", path, err), {err});
  }
  IPSetBuilder b;
  b.AddPrefix(MustParsePrefix("0.0.0.0/0"));
  b.AddPrefix(MustParsePrefix("::/0"));
  const auto local = b.IPSet();
  return filter::Filter::New(std::move(matches), nullptr, &*local, nullptr, nullptr, logf);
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
  std::shared_ptr<wireguard::Tun> tun;
  std::shared_ptr<cvtun::Wrapper> wrapper;
  if (const std::string rules = envknob::String("NYX_WG_FILTER_RULES"); !rules.empty()) {
    auto f = LoadFilter(rules, verbose);
    if (!f) {
      error("filter rules: %v", f.error());
      (void)(*dev)->Close();
      return 1;
    }
    wrapper = cvtun::Wrapper::Wrap(error, std::move(*dev), nullptr, nullptr);
    wrapper->SetFilter(std::move(*f));
    wrapper->Start();
    tun = wrapper;
  } else {
    tun = std::make_shared<wireguard::PlatformTun>(std::move(*dev));
  }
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
  // Behind the wrapper the device does not see the interface's up and down events: they are
  // the engine's, so here they bring the device up and down as the device itself would.
  std::thread updown;
  if (wrapper) {
    updown = std::thread([wrapper, device, verbose] {
      while (auto ev = wrapper->EventsUpDown().Pop()) {
        if (HasTunEvent(*ev, TunEvent::kUp)) {
          if (Error err = device->Up()) verbose("bringing the device up: %v", err);
        }
        if (HasTunEvent(*ev, TunEvent::kDown)) (void)device->Down();
      }
    });
  }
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
  if (wrapper) (void)wrapper->Close();  // ends the up/down events
  if (updown.joinable()) updown.join();
  return 0;
}

}  // namespace
}  // namespace nyx::nyxarwg

int main(int argc, char** argv) { return nyx::nyxarwg::Main(argc, argv); }
