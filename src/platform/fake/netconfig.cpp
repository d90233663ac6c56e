/*
 * Holds scripted network state in FakeNetData under mu_ and answers each query from it after
 * checking that query's injected error. Every write is recorded as text before WriteErr is
 * checked, and is then applied to data_ or, for SetIpInterface, to the separate rows_ table.
 * Callbacks live in a shared Callbacks object with its own mutex, so registrations can outlive the
 * config, and the Fire calls run callbacks without mu_ held.
 */
#include "platform/fake/netconfig.h"

#include <algorithm>

#include "base/fmt.h"

namespace nyx::platform::fake {

// Shared with each registration's removal closure, so unregistering after the FakeNetConfig is
// destroyed still finds live maps. One id counter serves both maps.
struct FakeNetConfig::Callbacks {
  std::mutex mu;  // held while callbacks run, so Unregister waits for a running one
  uint64_t next = 0;
  std::map<uint64_t, std::function<void(const AddressChange&)>> addr;
  std::map<uint64_t, std::function<void(const RouteChange&)>> route;
};

namespace {

class FakeRegistration : public ChangeRegistration {
 public:
  explicit FakeRegistration(std::function<void()> remove) : remove_(std::move(remove)) {}
  // Destroying a registration unregisters it; Unregister clears remove_, so a later call or the
  // destructor after an explicit call does nothing.
  ~FakeRegistration() override { (void)Unregister(); }
  Error Unregister() override {
    if (remove_) {
      remove_();
      remove_ = nullptr;
    }
    return Error();
  }

 private:
  std::function<void()> remove_;
};

AddressFamily FamilyOf(const Prefix& p) {
  return p.Addr().Is4() ? AddressFamily::kIPv4 : AddressFamily::kIPv6;
}

}  // namespace

FakeNetConfig::FakeNetConfig() : cbs_(std::make_shared<Callbacks>()) {}
FakeNetConfig::FakeNetConfig(FakeNetData d) : data_(std::move(d)), cbs_(std::make_shared<Callbacks>()) {}
FakeNetConfig::~FakeNetConfig() = default;

void FakeNetConfig::Update(const std::function<void(FakeNetData&)>& f) {
  std::lock_guard lock(mu_);
  f(data_);
}

FakeNetData FakeNetConfig::Data() const {
  std::lock_guard lock(mu_);
  return data_;
}

void FakeNetConfig::FireAddressChange(const AddressChange& c) {
  // Callbacks run with cbs_->mu held, and that mutex is not recursive, so a callback must not
  // register or unregister on this config.
  std::lock_guard lock(cbs_->mu);
  for (auto& [id, cb] : cbs_->addr) cb(c);
}

void FakeNetConfig::FireRouteChange(const RouteChange& c) {
  std::lock_guard lock(cbs_->mu);
  for (auto& [id, cb] : cbs_->route) cb(c);
}

size_t FakeNetConfig::Registrations() const {
  std::lock_guard lock(cbs_->mu);
  return cbs_->addr.size() + cbs_->route.size();
}

std::vector<std::string> FakeNetConfig::Writes() const {
  std::lock_guard lock(mu_);
  return writes_;
}

Result<std::vector<NetInterface>> FakeNetConfig::Interfaces() {
  // Counted before locking and before the injected error, so failing calls are counted too.
  interfaces_calls_++;
  std::lock_guard lock(mu_);
  if (data_.InterfacesErr) return data_.InterfacesErr;
  std::vector<NetInterface> out;
  out.reserve(data_.Interfaces.size());
  for (const FakeInterface& f : data_.Interfaces) out.push_back(f.Ifc);
  return out;
}

Result<std::vector<Prefix>> FakeNetConfig::InterfaceAddrs(const NetInterface& ifc) {
  std::lock_guard lock(mu_);
  if (data_.AddrsErr) return data_.AddrsErr;
  for (const FakeInterface& f : data_.Interfaces) {
    // Matches by index alone; an unknown interface gets an empty list, not an error.
    if (f.Ifc.Index == ifc.Index) return f.Addrs;
  }
  return std::vector<Prefix>{};
}

Result<std::vector<Adapter>> FakeNetConfig::Adapters() {
  std::lock_guard lock(mu_);
  if (data_.AdaptersErr) return data_.AdaptersErr;
  std::vector<Adapter> out;
  out.reserve(data_.Interfaces.size());
  for (const FakeInterface& f : data_.Interfaces) {
    platform::Adapter a = f.Adapter;
    // A LUID of 0 falls back to the index, so interface index 7 with LUID 0 reports LUID 7; an MTU
    // of 0 likewise takes Ifc.MTU.
    if (a.LUID == 0) a.LUID = static_cast<Luid>(f.Ifc.Index);
    a.IfIndex = f.Ifc.Index;
    if (a.FriendlyName.empty()) a.FriendlyName = f.Ifc.Name;
    if (a.MTU == 0) a.MTU = static_cast<uint32_t>(f.Ifc.MTU);
    // Scripted unicast addresses are discarded and rebuilt from Addrs, so AddAddress and
    // DeleteAddress show up here.
    a.UnicastAddresses.clear();
    for (const Prefix& p : f.Addrs) a.UnicastAddresses.push_back({p.Addr(), p.Bits()});
    out.push_back(std::move(a));
  }
  return out;
}

Result<std::vector<Route>> FakeNetConfig::Routes(AddressFamily family) {
  std::lock_guard lock(mu_);
  if (data_.RoutesErr) return data_.RoutesErr;
  std::vector<Route> out;
  for (const Route& r : data_.Routes) {
    if (FamilyOf(r.Destination) == family) out.push_back(r);
  }
  return out;
}

Result<int> FakeNetConfig::BestInterface(const Addr& dst) {
  std::lock_guard lock(mu_);
  if (data_.BestErr) return data_.BestErr;
  auto it = data_.Best.find(dst);
  // Only addresses listed in Best get an answer; any other address fails.
  if (it == data_.Best.end()) return Error::New(Sprintf("no route to %v", dst));
  return it->second;
}

Result<IpInterfaceRow> FakeNetConfig::GetIpInterface(Luid luid, AddressFamily family) {
  std::lock_guard lock(mu_);
  // A row stored by SetIpInterface takes precedence over the one derived from the scripted
  // interfaces.
  auto it = rows_.find(luid);
  if (it != rows_.end()) {
    auto jt = it->second.find(family);
    if (jt != it->second.end()) return jt->second;
  }
  for (const FakeInterface& f : data_.Interfaces) {
    // Uses the same LUID fallback as Adapters, so a LUID read there finds its row here.
    const Luid l = f.Adapter.LUID != 0 ? f.Adapter.LUID : static_cast<Luid>(f.Ifc.Index);
    if (l != luid) continue;
    IpInterfaceRow row;
    row.InterfaceLUID = luid;
    row.Family = family;
    row.Metric = f.Adapter.Metric(family);
    row.NlMtu = static_cast<uint32_t>(f.Ifc.MTU);
    return row;
  }
  return Error::New("element not found");
}

Error FakeNetConfig::Write(std::string text, const std::function<void(FakeNetData&)>& apply) {
  std::lock_guard lock(mu_);
  // Recorded even when WriteErr then fails the write, so tests see every attempted write.
  writes_.push_back(std::move(text));
  if (data_.WriteErr) return data_.WriteErr;
  apply(data_);
  return Error();
}

Error FakeNetConfig::SetIpInterface(const IpInterfaceRow& row) {
  // Changes only rows_: data_ is untouched, so Adapters and Interfaces keep reporting the scripted
  // MTU.
  return Write(Sprintf("SetIpInterface luid %d metric %d mtu %d", row.InterfaceLUID, row.Metric, row.NlMtu),
               [&](FakeNetData&) { rows_[row.InterfaceLUID][row.Family] = row; });
}

Error FakeNetConfig::AddAddress(Luid luid, const Prefix& p) {
  return Write(Sprintf("AddAddress %v luid %d", p, luid), [&](FakeNetData& d) {
    for (FakeInterface& f : d.Interfaces) {
      // Matches on the interface index, not Adapter.LUID; an address already present is appended
      // again.
      if (static_cast<Luid>(f.Ifc.Index) == luid) f.Addrs.push_back(p);
    }
  });
}

Error FakeNetConfig::DeleteAddress(Luid luid, const Prefix& p) {
  return Write(Sprintf("DeleteAddress %v luid %d", p, luid), [&](FakeNetData& d) {
    for (FakeInterface& f : d.Interfaces) {
      // Removes every copy of p from the matching interface.
      if (static_cast<Luid>(f.Ifc.Index) == luid) std::erase(f.Addrs, p);
    }
  });
}

Error FakeNetConfig::AddRoute(const Route& r) {
  return Write(Sprintf("AddRoute %v via %v luid %d metric %d", r.Destination, r.NextHop, r.InterfaceLUID, r.Metric),
               [&](FakeNetData& d) { d.Routes.push_back(r); });
}

Error FakeNetConfig::DeleteRoute(const Route& r) {
  return Write(Sprintf("DeleteRoute %v via %v luid %d", r.Destination, r.NextHop, r.InterfaceLUID),
               [&](FakeNetData& d) {
                 // The metric is ignored when matching, and every matching route is removed.
                 std::erase_if(d.Routes, [&](const Route& x) {
                   return x.Destination == r.Destination && x.NextHop == r.NextHop &&
                          x.InterfaceLUID == r.InterfaceLUID;
                 });
               });
}

Result<std::unique_ptr<ChangeRegistration>> FakeNetConfig::NotifyAddressChange(
    std::function<void(const AddressChange&)> cb) {
  {
    std::lock_guard lock(mu_);
    // The injected error is checked under mu_, which is released before cbs_->mu is taken, so the
    // two locks are never held together.
    if (data_.NotifyAddressErr) return data_.NotifyAddressErr;
  }
  std::lock_guard lock(cbs_->mu);
  const uint64_t id = cbs_->next++;
  cbs_->addr[id] = std::move(cb);
  // The closure captures the shared Callbacks rather than this, so it stays usable after the
  // config is gone.
  return std::unique_ptr<ChangeRegistration>(new FakeRegistration([cbs = cbs_, id] {
    std::lock_guard l(cbs->mu);
    cbs->addr.erase(id);
  }));
}

Result<std::unique_ptr<ChangeRegistration>> FakeNetConfig::NotifyRouteChange(
    std::function<void(const RouteChange&)> cb) {
  {
    std::lock_guard lock(mu_);
    if (data_.NotifyRouteErr) return data_.NotifyRouteErr;
  }
  std::lock_guard lock(cbs_->mu);
  const uint64_t id = cbs_->next++;
  cbs_->route[id] = std::move(cb);
  // Same as for address callbacks, but it erases from the route map.
  return std::unique_ptr<ChangeRegistration>(new FakeRegistration([cbs = cbs_, id] {
    std::lock_guard l(cbs->mu);
    cbs->route.erase(id);
  }));
}

}  // namespace nyx::platform::fake
