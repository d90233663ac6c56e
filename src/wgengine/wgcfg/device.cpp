#include "wgengine/wgcfg/device.h"

#include <algorithm>
#include <string>
#include <utility>

#include "wgengine/wgcfg/uapi.h"

namespace nyx::wgcfg {

std::unique_ptr<wireguard::Device> NewDevice(std::shared_ptr<wireguard::Tun> tun,
                                             std::shared_ptr<wireguard::Bind> bind,
                                             wireguard::Logger log) {
  wireguard::DeviceOptions opts;
  opts.log = std::move(log);
  opts.roaming = false;
  return std::make_unique<wireguard::Device>(std::move(tun), std::move(bind), std::move(opts));
}

Result<Config> DeviceConfig(wireguard::Device& dev) {
  // The device's get and set work on whole texts, so the text is handed over in memory on the
  // caller's own thread: no pipe, no second task.
  Result<std::string> text = dev.IpcGet();
  if (!text.ok()) return text.error();
  Result<Config> cfg = FromUAPI(*text);
  if (!cfg.ok()) return cfg.error();
  std::stable_sort(cfg->Peers.begin(), cfg->Peers.end(),
                   [](const Peer& a, const Peer& b) { return a.PublicKey < b.PublicKey; });
  return cfg;
}

Error ReconfigDevice(wireguard::Device& dev, const Config& cfg, const Logf& logf) {
  Result<Config> prev = DeviceConfig(dev);
  if (!prev.ok()) {
    logf("wgcfg.Reconfig failed: %v", prev.error());
    return prev.error();
  }
  std::string text;
  Error write_err = ToUAPI(cfg, logf, StringSink(text), *prev);
  Error set_err = dev.IpcSet(text);
  Error err = Join({write_err, set_err});
  if (err) logf("wgcfg.Reconfig failed: %v", err);
  return err;
}

}  // namespace nyx::wgcfg
