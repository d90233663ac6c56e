/*
 * Implements the dialer around a shared Core that holds all its state behind two mutexes:
 * routes_mu for the route table and mu for everything else. SystemDial goes through a netns dialer
 * built lazily from the current sockets and monitor. It records each connection under a fresh id
 * and returns a sysConn wrapper whose Close removes that record. Link changes, from a monitor
 * callback or from the event bus, close every recorded TCP connection the change affects.
 * Callbacks and the peer-API transport hold only a weak_ptr to Core, so they stop acting once Core
 * is gone. Close marks Core closed, which fails later dials and dials still in flight.
 */
#include "net/cvdial/dialer.h"

#include <algorithm>
#include <cctype>

#include "base/executor.h"
#include "base/fmt.h"
#include "base/metrics.h"
#include "platform/platform.h"
#include "util/eventbus/subscriber.h"

namespace nyx::cvdial {
namespace {

// A function-local static, so the counter is created once, on first call, with thread-safe
// initialization.
metrics::Counter& metricLinkChangeCloses() {
  static metrics::Counter& c = metrics::NewCounter("cvdial_linkchange_closes");
  return c;
}
metrics::Counter& metricNoDefaultRoute() {
  static metrics::Counter& c = metrics::NewCounter("cvdial_changedelta_no_default_route");
  return c;
}

constexpr Duration kSystemKeepAlive = 30 * kSecond;
constexpr Duration kPeerDialTimeout = 30 * kSecond;

// Two spellings of one name end up as the same key. For example, "Box.Example." becomes
// "box.example", and "." becomes empty.
std::string NormName(std::string_view n) {
  std::string s(n);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

}  // namespace

struct Dialer::Core : std::enable_shared_from_this<Dialer::Core> {
  Logf logf;
  std::shared_ptr<platform::Sockets> sockets = platform::Native().sockets;

  // This lock is kept apart from mu, so Routes() never waits behind dial bookkeeping. The table is
  // replaced whole and never edited, so a returned pointer stays consistent.
  mutable std::mutex routes_mu;
  std::shared_ptr<const RouteTable> routes;

  mutable std::mutex mu;
  bool closed = false;
  std::map<std::string, Addr> dns;
  std::string tunName;
  netmon::Monitor* netMon = nullptr;
  // The monitor callback's unregister function. It is empty after SetBus takes over delivery, and
  // after Close.
  std::function<void()> netMonUnregister;
  std::string exitDNSDoHBase;
  bool dnsCache = false;  // the DNS message cache exists (flushed on every URL change)
  std::shared_ptr<netns::Dialer> systemDialer;
  // Ids are pre-incremented, so they start at 1 and are never reused, and a stale sysConn can
  // never remove a newer connection's record.
  int64_t nextSysConnID = 0;
  std::map<int64_t, std::shared_ptr<platform::Conn>> activeSysConns;
  eventbus::Bus* bus = nullptr;
  eventbus::Client eventClient;
  std::shared_ptr<HTTPClient> peerAPIClient;

  // A change affects a TCP connection when the default route or the proxy moved, when no
  // default route is left, or when its local address left every interface.
  static bool affects(const platform::Conn& c, const netmon::ChangeDelta& d) {
    // Only TCP connections are judged. With no old state there is nothing to compare, so nothing
    // closes.
    if (c.Network() != "tcp" || !d.Old) return false;
    const std::string newDef = d.New ? d.New->DefaultRouteInterface : std::string();
    const std::string newProxy = d.New ? d.New->HTTPProxy : std::string();
    // A missing New snapshot counts as an empty default interface, so it closes every TCP
    // connection. So does a move from, say, a0 to b0.
    if (d.Old->DefaultRouteInterface != newDef || d.Old->HTTPProxy != newProxy || newDef.empty()) return true;
    const Addr local = c.LocalAddr().Addr().Unmap();
    // Otherwise a connection is affected only if its local address was present before and is gone
    // now. Unmap lets an IPv4-mapped local address match its IPv4 form.
    return d.Old->HasIP(local) && !(d.New && d.New->HasIP(local));
  }

  void linkChanged(const netmon::ChangeDelta& d) {
    if (!d.New || d.New->DefaultRouteInterface.empty()) metricNoDefaultRoute().Add();
    std::vector<std::shared_ptr<platform::Conn>> doomed;
    {
      std::lock_guard lock(mu);
      for (auto it = activeSysConns.begin(); it != activeSysConns.end();) {
        if (!affects(*it->second, d)) {
          ++it;
          continue;
        }
        // Erasing the record here means a later sysConn::Close finds nothing, so each connection
        // is closed exactly once.
        doomed.push_back(std::move(it->second));
        it = activeSysConns.erase(it);
      }
    }
    if (doomed.empty()) return;
    // Counted before any of them closes: whoever sees a connection end because of this change
    // also sees the change counted.
    metricLinkChangeCloses().Add();
    for (auto& c : doomed) {
      logf("cvdial: closing system connection %v->%v due to link change", c->LocalAddr(), c->RemoteAddr());
      // Each close runs on its own task, outside mu, so a slow close cannot stall the change
      // delivery.
      Go([c = std::move(c)] { (void)c->Close(); });
    }
  }

  Result<std::unique_ptr<platform::Conn>> dialPeerAPI(const Context& ctx, std::string_view network,
                                                      std::string_view address) {
    if (network != "tcp" && network != "tcp4" && network != "tcp6") {
      return Error::New(Sprintf("peerAPI dial requires tcp; %q not supported", network));
    }
    Result<AddrPort> ap = ParseAddrPort(address);
    // Only a literal ip:port is accepted. A hostname fails here instead of being resolved.
    if (!ap) return Errorf("peerAPI dial requires ip:port, not name resolution: %w", ap.error());
    std::shared_ptr<platform::Sockets> s;
    {
      std::lock_guard lock(mu);
      // The pointer is copied under mu so that SetSockets can swap it while this dial proceeds
      // without the lock.
      s = sockets;
    }
    platform::DialOptions opts;
    opts.Timeout = kPeerDialTimeout;
    opts.KeepAlive = kSystemKeepAlive;
    return s->DialTCP(ctx, network, address, opts);
  }

  // Called by sysConn::Close. A missing id means a link change or Close already took the
  // connection, so a repeated Close does nothing.
  void closeSysConn(int64_t id) {
    std::lock_guard lock(mu);
    auto it = activeSysConns.find(id);
    if (it == activeSysConns.end()) return;
    // The lambda holds its own shared_ptr, so the connection stays alive until its asynchronous
    // Close runs, even after the entry is erased.
    Go([c = it->second] { (void)c->Close(); });
    activeSysConns.erase(it);
  }
};

namespace {

// A connection the system dial made: Close goes through the dialer's record, so a
// connection is closed once whoever gets there first.
class sysConn : public platform::Conn {
 public:
  // Holding a shared_ptr to Core keeps closeSysConn callable even after the Dialer itself is
  // destroyed.
  sysConn(std::shared_ptr<platform::Conn> c, int64_t id, std::shared_ptr<Dialer::Core> d)
      : c_(std::move(c)), id_(id), d_(std::move(d)) {}
  // Dropping the unique_ptr without calling Close still removes the record and closes the
  // connection.
  ~sysConn() override { (void)Close(); }
  Result<size_t> Read(std::span<uint8_t> buf, const Context& ctx) override { return c_->Read(buf, ctx); }
  Result<size_t> Write(std::span<const uint8_t> buf, const Context& ctx) override { return c_->Write(buf, ctx); }
  Error Close() override {
    d_->closeSysConn(id_);
    // Reports no error whether this call or an earlier close did the work.
    return Error();
  }
  AddrPort LocalAddr() const override { return c_->LocalAddr(); }
  AddrPort RemoteAddr() const override { return c_->RemoteAddr(); }
  std::string Network() const override { return c_->Network(); }

 private:
  std::shared_ptr<platform::Conn> c_;
  int64_t id_;
  std::shared_ptr<Dialer::Core> d_;
};

}  // namespace

Dialer::Dialer(Logf logf) : core_(std::make_shared<Core>()) { core_->logf = std::move(logf); }

Dialer::~Dialer() { (void)Close(); }

void Dialer::SetTUNName(std::string name) {
  std::lock_guard lock(core_->mu);
  core_->tunName = std::move(name);
}

std::string Dialer::TUNName() const {
  std::lock_guard lock(core_->mu);
  return core_->tunName;
}

// The cached system dialer was built with the old monitor, so it is dropped. The event-bus client
// is dropped too, so bus delivery stops until SetBus is called again.
void Dialer::SetNetMon(netmon::Monitor* mon) {
  std::function<void()> prev;
  eventbus::Client client;
  {
    std::lock_guard lock(core_->mu);
    if (core_->netMon == mon) return;
    prev = std::move(core_->netMonUnregister);
    core_->netMonUnregister = nullptr;
    core_->netMon = mon;
    core_->systemDialer.reset();
    client = core_->eventClient;
    core_->eventClient = eventbus::Client();
  }
  // The previous unregister runs on its own task, so this call does not wait for it.
  if (prev) Go(std::move(prev));
  // Waits for a running link-change callback, which takes mu: outside it.
  client.Close();
  if (mon == nullptr) return;
  std::weak_ptr<Core> weak = core_;
  std::function<void()> unreg = mon->RegisterChangeCallback([weak](const netmon::ChangeDelta& d) {
    if (auto c = weak.lock()) c->linkChanged(d);
  });
  std::lock_guard lock(core_->mu);
  // Another SetNetMon or Close may have run while this call registered without the lock. A
  // registration that is no longer wanted is undone at once.
  if (core_->netMon == mon && !core_->closed) {
    core_->netMonUnregister = std::move(unreg);
  } else {
    unreg();
  }
}

netmon::Monitor* Dialer::NetMon() const {
  std::lock_guard lock(core_->mu);
  return core_->netMon;
}

void Dialer::SetBus(eventbus::Bus& bus) {
  std::function<void()> unreg;
  {
    std::lock_guard lock(core_->mu);
    if (core_->bus == &bus) return;
    // Fatal ends the program, so this cannot return with a second bus installed.
    if (core_->bus != nullptr) Fatal("different eventbus has already been set");
    unreg = std::move(core_->netMonUnregister);
    core_->netMonUnregister = nullptr;
    core_->bus = &bus;
    core_->eventClient = bus.Client("cvdial.Dialer");
    std::weak_ptr<Core> weak = core_;
    // From here on, changes arrive through the bus. The monitor callback taken above is
    // unregistered once mu is released.
    eventbus::SubscribeFunc<netmon::ChangeDelta>(core_->eventClient, [weak](const netmon::ChangeDelta& d) {
      if (auto c = weak.lock()) c->linkChanged(d);
    });
  }
  // Runs outside mu, which a running change callback also takes.
  if (unreg) unreg();
}

void Dialer::SetRoutes(const std::vector<Prefix>& routes, const std::vector<Prefix>& local_routes) {
  std::shared_ptr<RouteTable> t;
  // When both lists are empty, Routes() returns a null table.
  if (!routes.empty() || !local_routes.empty()) {
    t = std::make_shared<RouteTable>();
    // Routes are stored as 1 and local routes as 0, the encoding RouteTable's comment gives.
    for (const Prefix& p : routes) t->Insert(p, 1);
    for (const Prefix& p : local_routes) t->Insert(p, 0);
    core_->logf("[v1] cvdial: SetRoutes: %d prefixes", routes.size() + local_routes.size());
  }
  std::lock_guard lock(core_->routes_mu);
  core_->routes = std::move(t);
}

std::shared_ptr<const RouteTable> Dialer::Routes() const {
  std::lock_guard lock(core_->routes_mu);
  return core_->routes;
}

void Dialer::SetNetMap(const netmap::NetworkMap& nm) {
  std::map<std::string, Addr> m;
  // Builds the complete map first and swaps it in under mu at the end, so readers never see a
  // half-built map.
  const std::string suffix = NormName(nm.VizarAROSuffix());
  auto add = [&](const std::string& name, const Addr& ip) {
    const std::string n = NormName(name);
    if (n.empty()) return;
    m[n] = ip;
    // Also adds the name without the suffix. With suffix "net.example", "box.net.example" also
    // adds "box". The size test demands at least one character before the separating dot.
    if (!suffix.empty() && n.size() > suffix.size() + 1 && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0 &&
        n[n.size() - suffix.size() - 1] == '.') {
      m[n.substr(0, n.size() - suffix.size() - 1)] = ip;
    }
  };
  const std::span<const Prefix> self = nm.GetAddresses();
  // When self has no IPv4 address, peers' IPv4 addresses are skipped, so each peer maps to its
  // first address of a family self also has.
  const bool selfHasV4 = std::any_of(self.begin(), self.end(), [](const Prefix& p) { return p.Addr().Is4(); });
  if (!self.empty()) add(nm.SelfName(), self.front().Addr());
  for (const corvcfg::NodeView& p : nm.Peers) {
    if (!p.Valid() || !p->Addresses) continue;
    for (const Prefix& a : *p->Addresses) {
      if (a.Addr().Is4() && !selfHasV4) continue;
      add(p->Name, a.Addr());
      // Only the first usable address of each peer is recorded.
      break;
    }
  }
  for (const corvcfg::DNSRecord& r : nm.DNS.ExtraRecords) {
    // Only records with an empty Type are taken. They are processed last, so they overwrite a node
    // name they share.
    if (!r.Type.empty()) continue;
    if (Result<Addr> ip = ParseAddr(r.Value); ip) m[NormName(r.Name)] = *ip;
  }
  std::lock_guard lock(core_->mu);
  core_->dns = std::move(m);
}

std::map<std::string, Addr> Dialer::DNSMap() const {
  std::lock_guard lock(core_->mu);
  return core_->dns;
}

void Dialer::SetExitDNSDoH(std::string url) {
  std::lock_guard lock(core_->mu);
  if (core_->exitDNSDoHBase == url) return;
  core_->exitDNSDoHBase = std::move(url);
  // The flag is set by any non-empty URL, and nothing here clears it.
  if (!core_->exitDNSDoHBase.empty()) core_->dnsCache = true;
}

std::string Dialer::ExitDNSDoH() const {
  std::lock_guard lock(core_->mu);
  return core_->exitDNSDoHBase;
}

void Dialer::SetSockets(std::shared_ptr<platform::Sockets> sockets) {
  std::lock_guard lock(core_->mu);
  core_->sockets = std::move(sockets);
  // The next SystemDial rebuilds the dialer with these sockets. Connections already made are not
  // touched.
  core_->systemDialer.reset();
}

Result<std::unique_ptr<platform::Conn>> Dialer::SystemDial(const Context& ctx, std::string_view network,
                                                          std::string_view address) {
  std::shared_ptr<netns::Dialer> d;
  {
    std::lock_guard lock(core_->mu);
    // The netns dialer is built from the monitor, so dialing cannot start before SetNetMon.
    if (core_->netMon == nullptr) return Error::New("SystemDial requires a netmon.Monitor; call SetNetMon first");
    if (core_->closed) return Error::Of(platform::kErrNetClosing);
    if (!core_->systemDialer) {
      netns::DialerConfig cfg;
      cfg.Sockets = core_->sockets;
      cfg.KeepAlive = kSystemKeepAlive;
      core_->systemDialer = netns::NewDialer(core_->logf, core_->netMon, cfg);
    }
    d = core_->systemDialer;
  }
  // Dials without the lock, so a slow dial does not block the dialer's other calls.
  Result<std::unique_ptr<platform::Conn>> c = d->DialContext(ctx, network, address);
  if (!c) return c.error();
  std::shared_ptr<platform::Conn> conn = std::move(*c);
  std::lock_guard lock(core_->mu);
  if (core_->closed) {
    // Closed while dialing: nothing would ever close this connection.
    Go([conn] { (void)conn->Close(); });
    return Error::Of(platform::kErrNetClosing);
  }
  // The record and the wrapper share this id, and only the record keeps the connection for
  // link-change closes.
  const int64_t id = ++core_->nextSysConnID;
  core_->activeSysConns[id] = conn;
  return std::unique_ptr<platform::Conn>(new sysConn(conn, id, core_));
}

Result<std::unique_ptr<platform::Conn>> Dialer::dialPeerAPI(const Context& ctx, std::string_view network,
                                                           std::string_view address) {
  return core_->dialPeerAPI(ctx, network, address);
}

std::shared_ptr<HTTPClient> Dialer::PeerAPIHTTPClient() {
  std::lock_guard lock(core_->mu);
  if (!core_->peerAPIClient) {
    HTTPTransport t;
    // The client may outlive the dialer (its owner holds it): it dials as long as the dialer's
    // core is there, and fails afterwards.
    std::weak_ptr<Core> weak = core_;
    // The transport holds only a weak_ptr, so it never keeps Core alive.
    t.Dial = [weak](const Context& ctx, std::string_view network,
                    std::string_view address) -> Result<std::unique_ptr<platform::Conn>> {
      auto c = weak.lock();
      if (!c) return Error::Of(platform::kErrNetClosing);
      return c->dialPeerAPI(ctx, network, address);
    };
    core_->peerAPIClient = std::make_shared<HTTPClient>(std::move(t));
  }
  return core_->peerAPIClient;
}

// The bus client is closed first and outside mu, because closing it waits for a running change
// callback, which takes mu. Then one locked step marks the dialer closed and takes everything, and
// the closing happens outside the lock.
Error Dialer::Close() {
  eventbus::Client client;
  {
    std::lock_guard lock(core_->mu);
    client = core_->eventClient;
  }
  client.Close();
  std::function<void()> unreg;
  std::map<int64_t, std::shared_ptr<platform::Conn>> conns;
  std::shared_ptr<HTTPClient> peerAPIClient;
  {
    std::lock_guard lock(core_->mu);
    core_->closed = true;
    unreg = std::move(core_->netMonUnregister);
    core_->netMonUnregister = nullptr;
    conns.swap(core_->activeSysConns);
    peerAPIClient = core_->peerAPIClient;
  }
  if (unreg) unreg();
  // These closes run here, in this call, not on separate tasks as a link change does.
  for (auto& [id, c] : conns) (void)c->Close();
  if (peerAPIClient) peerAPIClient->CloseIdleConnections();
  return Error();
}

size_t Dialer::ActiveSysConns() const {
  std::lock_guard lock(core_->mu);
  return core_->activeSysConns.size();
}

}  // namespace nyx::cvdial
