#pragma once
// Network configuration in memory: scripted interfaces, adapters and routes, notifications
// fired by the test, injectable failures, and a record of the router's writes.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/netconfig.h"
#include "platform/proxy.h"

namespace nyx::platform::fake {

struct FakeInterface {
  NetInterface Ifc;
  std::vector<Prefix> Addrs;
  // Adapter fields; LUID (0: the index), IfIndex, FriendlyName (empty: the name) and the
  // unicast addresses are filled in from Ifc and Addrs.
  platform::Adapter Adapter;
};

struct FakeNetData {
  std::vector<FakeInterface> Interfaces;
  std::vector<Route> Routes;  // both families, in table order
  std::map<Addr, int> Best;   // BestInterface answers; others fail
  // Failures to inject.
  Error InterfacesErr, AddrsErr, AdaptersErr, RoutesErr, BestErr, NotifyAddressErr, NotifyRouteErr,
      WriteErr;
};

class FakeNetConfig : public NetConfig {
 public:
  FakeNetConfig();
  explicit FakeNetConfig(FakeNetData d);
  ~FakeNetConfig() override;

  // Changes the scripted state (no notification is fired).
  void Update(const std::function<void(FakeNetData&)>& f);
  FakeNetData Data() const;
  // Calls every registered callback on this thread.
  void FireAddressChange(const AddressChange& c);
  void FireRouteChange(const RouteChange& c);
  size_t Registrations() const;
  // The router's writes, as text ("AddRoute 0.0.0.0/0 via 10.0.0.1 luid 2 metric 0").
  std::vector<std::string> Writes() const;
  // Number of Interfaces() calls so far.
  int64_t InterfacesCalls() const { return interfaces_calls_.load(); }

  Result<std::vector<NetInterface>> Interfaces() override;
  Result<std::vector<Prefix>> InterfaceAddrs(const NetInterface& ifc) override;
  Result<std::vector<Adapter>> Adapters() override;
  Result<std::vector<Route>> Routes(AddressFamily family) override;
  Result<int> BestInterface(const Addr& dst) override;
  Result<IpInterfaceRow> GetIpInterface(Luid luid, AddressFamily family) override;
  Error SetIpInterface(const IpInterfaceRow& row) override;
  Error AddAddress(Luid luid, const Prefix& p) override;
  Error DeleteAddress(Luid luid, const Prefix& p) override;
  Error AddRoute(const Route& r) override;
  Error DeleteRoute(const Route& r) override;
  Result<std::unique_ptr<ChangeRegistration>> NotifyAddressChange(
      std::function<void(const AddressChange&)> cb) override;
  Result<std::unique_ptr<ChangeRegistration>> NotifyRouteChange(
      std::function<void(const RouteChange&)> cb) override;

 private:
  struct Callbacks;
  Error Write(std::string text, const std::function<void(FakeNetData&)>& apply);
  mutable std::mutex mu_;
  FakeNetData data_;
  std::map<Luid, std::map<AddressFamily, IpInterfaceRow>> rows_;
  std::vector<std::string> writes_;
  std::atomic<int64_t> interfaces_calls_{0};
  std::shared_ptr<Callbacks> cbs_;
};

class FakeProxyDetector : public ProxyDetector {
 public:
  void Set(ProxyDetection d) {
    std::lock_guard lock(mu_);
    result_ = std::move(d);
  }
  ProxyDetection DetectAutoProxyURL() override {
    std::lock_guard lock(mu_);
    calls_++;
    return result_;
  }
  int Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  ProxyDetection result_{false, std::nullopt, kAutoProxyDetectionFailed, Error::New("auto-detection failed"), "error"};
  int calls_ = 0;
};

}  // namespace nyx::platform::fake
