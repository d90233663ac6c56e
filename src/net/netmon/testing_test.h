/*
 * Builds fake machines for the monitor's tests and captures log output. Iface derives an interface
 * and its adapter record from one flag word. DefaultVia makes a default route keyed by interface
 * index, and Machine combines them into the standard three-interface machine. LogLines records
 * each log call under a mutex.
 */
#pragma once
// Shared pieces of the monitor's tests: a scripted machine and a log that keeps its lines.

#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "platform/fake/netconfig.h"

namespace nyx::netmon::testing {

// Adapter fields follow the flags: kFlagLoopback gives a software-loopback type, and kFlagUp an
// operational-up status. The "<name> adapter" description never matches the mesh, and both
// families are enabled. Pass 0 as flags for a down interface.
inline platform::fake::FakeInterface Iface(int index, std::string name, std::vector<std::string> addrs,
                                           uint32_t flags = platform::kFlagUp | platform::kFlagRunning) {
  platform::fake::FakeInterface f;
  f.Ifc.Index = index;
  f.Ifc.Name = std::move(name);
  f.Ifc.MTU = 1500;
  f.Ifc.Flags = flags;
  for (const std::string& a : addrs) f.Addrs.push_back(MustParsePrefix(a));
  f.Adapter.IfType = (flags & platform::kFlagLoopback) ? platform::kIfTypeSoftwareLoopback : platform::kIfTypeEthernet;
  f.Adapter.OperStatus = (flags & platform::kFlagUp) ? platform::IfOperStatus::kUp : platform::IfOperStatus::kDown;
  f.Adapter.IPv4Enabled = f.Adapter.IPv6Enabled = true;
  f.Adapter.Description = f.Ifc.Name + " adapter";
  return f;
}

inline platform::Route DefaultVia(int index, uint32_t metric = 0, bool v6 = false) {
  // The route's LUID is the index itself, which is how the tests name adapters; v6 makes the
  // destination ::/0.
  return platform::Route{MustParsePrefix(v6 ? "::/0" : "0.0.0.0/0"), Addr(), metric, static_cast<platform::Luid>(index)};
}

// lo, eth0 (10.0.0.2/24, default route), wlan0 (down).
inline platform::fake::FakeNetData Machine() {
  platform::fake::FakeNetData d;
  d.Interfaces.push_back(Iface(1, "lo", {"127.0.0.1/8", "::1/128"}, platform::kFlagUp | platform::kFlagLoopback));
  d.Interfaces.push_back(Iface(2, "eth0", {"10.0.0.2/24", "fe80::2/64"}));
  d.Interfaces.push_back(Iface(3, "wlan0", {}, 0));
  // Metric 10 on eth0 makes it the only, and so default, route.
  d.Routes.push_back(DefaultVia(2, 10));
  return d;
}

class LogLines {
 public:
  // The returned Logf captures this, so the LogLines must outlive every copy of it.
  Logf logf() {
    return Logf([this](const SourceLocation&, std::string_view m) {
      std::lock_guard l(mu_);
      lines_.emplace_back(m);
    });
  }
  std::vector<std::string> lines() const {
    std::lock_guard l(mu_);
    return lines_;
  }
  // True when any recorded line contains needle as a substring.
  bool Has(std::string_view needle) const {
    std::lock_guard l(mu_);
    for (const auto& s : lines_) {
      if (s.find(needle) != std::string::npos) return true;
    }
    return false;
  }

 private:
  // mutable so the const readers can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace nyx::netmon::testing
