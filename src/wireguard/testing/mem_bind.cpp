/*
 * Connects in-memory binds by port: MemNetwork maps each port to a weak pointer to a bind's Inbox,
 * and its Send filters a datagram and queues a copy there. The receive function from Open blocks
 * on its Inbox, drains up to one batch and reports each source through a MemEndpoint cached per
 * port. in_progress holds the last batch handed out and is cleared when the receiver asks again,
 * which is how Idle sees a drained network.
 */
#include "wireguard/testing/mem_bind.h"

#include <algorithm>

#include "base/fmt.h"

namespace nyx::wireguard {

std::string MemEndpoint::DstToString() const { return Sprintf("127.0.0.1:%d", port_); }

std::vector<uint8_t> MemEndpoint::DstToBytes() const {
  // Four address bytes, then the port high byte first: port 51002 (0xC73A) gives 127, 0, 0, 1,
  // 199, 58.
  return {127, 0, 0, 1, static_cast<uint8_t>(port_ >> 8), static_cast<uint8_t>(port_)};
}

AddrPort MemEndpoint::DstAddrPort() const { return AddrPort(Addr::From4(0x7f000001), port_); }

void MemEndpoint::SetOnInitiation(Callback fn) {
  // An empty function is stored as null, so the hooks below skip the call; holding it in a shared
  // pointer lets a running call keep its copy while another thread replaces it.
  auto p = fn ? std::make_shared<const Callback>(std::move(fn)) : nullptr;
  std::lock_guard lock(mu_);
  on_initiation_ = std::move(p);
}

void MemEndpoint::SetOnFromPeer(Callback fn) {
  auto p = fn ? std::make_shared<const Callback>(std::move(fn)) : nullptr;
  std::lock_guard lock(mu_);
  on_from_peer_ = std::move(p);
}

// The callback runs outside the lock: it may reconfigure the device or replace itself.
void MemEndpoint::InitiationMessagePublicKey(const NoisePublicKey& peer) {
  std::shared_ptr<const Callback> fn;
  {
    std::lock_guard lock(mu_);
    fn = on_initiation_;
  }
  if (fn) (*fn)(peer);
}

void MemEndpoint::FromPeer(const NoisePublicKey& peer) {
  std::shared_ptr<const Callback> fn;
  {
    std::lock_guard lock(mu_);
    fn = on_from_peer_;
  }
  if (fn) (*fn)(peer);
}

MemBind::MemBind(std::shared_ptr<MemNetwork> net, size_t batch)
    : net_(std::move(net)), batch_(batch) {}

MemBind::~MemBind() { (void)Close(); }

Result<BindOpenResult> MemBind::Open(uint16_t port) {
  std::lock_guard lock(mu_);
  if (inbox_) return Error::New("membind: already open");
  auto inbox = std::make_shared<Inbox>();
  Result<uint16_t> p = net_->Attach(inbox, port);
  if (!p.ok()) return p.error();
  inbox_ = inbox;
  port_ = *p;
  BindOpenResult r;
  r.port = port_;
  // Captures its own inbox, so after Close clears inbox_ a blocked call still sees closed and
  // returns kErrBindClosed; it uses this for EndpointFor, so the bind must outlive it.
  r.fns.push_back([this, inbox](std::span<const std::span<uint8_t>> packets,
                                std::span<size_t> sizes,
                                std::span<EndpointPtr> eps) -> Result<size_t> {
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> got;
    {
      std::unique_lock l(inbox->mu);
      // Asking for the next batch marks the previous one processed for MemNetwork::Idle.
      inbox->in_progress = 0;
      inbox->cv.wait(l, [&] { return inbox->closed || !inbox->q.empty(); });
      if (inbox->closed) return Error::Of(kErrBindClosed);
      while (!inbox->q.empty() && got.size() < packets.size()) {
        got.push_back(std::move(inbox->q.front()));
        inbox->q.pop_front();
      }
      inbox->in_progress = got.size();
    }
    size_t n = 0;
    for (auto& [from, data] : got) {
      // A datagram larger than its buffer is dropped, not truncated, and its slot goes to the next
      // one.
      if (data.size() > packets[n].size()) continue;
      std::copy(data.begin(), data.end(), packets[n].begin());
      sizes[n] = data.size();
      eps[n] = EndpointFor(from);
      ++n;
    }
    return n;
  });
  return r;
}

Error MemBind::Close() {
  std::shared_ptr<Inbox> inbox;
  uint16_t port;
  {
    std::lock_guard lock(mu_);
    // Taking the inbox under the lock makes a second Close find none and return no error.
    inbox = std::move(inbox_);
    inbox_ = nullptr;
    port = port_;
    port_ = 0;
  }
  if (!inbox) return {};
  net_->Detach(port);
  std::lock_guard l(inbox->mu);
  inbox->closed = true;
  inbox->cv.notify_all();
  return {};
}

Error MemBind::Send(std::span<const std::span<uint8_t>> bufs, const Endpoint& ep, size_t offset) {
  // Recorded before any check, so failed calls count too.
  last_send_offset_.store(offset);
  uint16_t from;
  {
    std::lock_guard lock(mu_);
    if (!inbox_) return Error::Of(kErrBindClosed);
    from = port_;
  }
  const auto* mep = dynamic_cast<const MemEndpoint*>(&ep);
  if (mep == nullptr) return Error::New("membind: foreign endpoint");
  for (auto b : bufs) {
    // Buffers before a too-short one have already been sent; a datagram the network drops is not
    // an error.
    if (b.size() < offset) return Error::New("membind: buffer shorter than its offset");
    net_->Send(from, mep->port(), b.subspan(offset));
  }
  return {};
}

Result<EndpointPtr> MemBind::ParseEndpoint(std::string_view text) {
  Result<AddrPort> ap = ParseAddrPort(text);
  if (!ap.ok()) return ap.error();
  return EndpointPtr(EndpointFor(ap->Port()));
}

std::shared_ptr<MemEndpoint> MemBind::EndpointFor(uint16_t port) {
  std::lock_guard lock(mu_);
  // One endpoint per port, kept for the bind's lifetime, so ParseEndpoint and received sources
  // share it.
  auto& ep = endpoints_[port];
  if (!ep) ep = std::make_shared<MemEndpoint>(port);
  return ep;
}

bool MemNetwork::Idle() {
  std::vector<std::shared_ptr<MemBind::Inbox>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [port, w] : ports_) {
      if (auto in = w.lock()) all.push_back(in);
    }
  }
  for (auto& in : all) {
    std::lock_guard l(in->mu);
    // A closed inbox never counts as busy.
    if (!in->closed && (!in->q.empty() || in->in_progress != 0)) return false;
  }
  return true;
}

void MemNetwork::SetFilter(Filter f) {
  std::lock_guard lock(mu_);
  filter_ = std::move(f);
}

Result<uint16_t> MemNetwork::Attach(const std::shared_ptr<MemBind::Inbox>& inbox, uint16_t port) {
  std::lock_guard lock(mu_);
  if (port == 0) {
    while (ports_.contains(next_port_) && !ports_[next_port_].expired()) ++next_port_;
    port = next_port_++;
  }
  auto it = ports_.find(port);
  // An explicit port fails only if a live inbox holds it.
  if (it != ports_.end() && !it->second.expired()) {
    return Errorf("membind: port %d in use", port);
  }
  ports_[port] = inbox;
  return port;
}

void MemNetwork::Detach(uint16_t port) {
  std::lock_guard lock(mu_);
  ports_.erase(port);
}

bool MemNetwork::Send(uint16_t from, uint16_t to, std::span<const uint8_t> data) {
  std::shared_ptr<MemBind::Inbox> inbox;
  Filter filter;
  {
    std::lock_guard lock(mu_);
    auto it = ports_.find(to);
    if (it == ports_.end()) return false;
    inbox = it->second.lock();
    filter = filter_;
  }
  if (!inbox) return false;
  // The filter, copied under the lock, runs without it; false drops the datagram silently.
  if (filter && !filter(from, to, data)) return false;
  // Per-inbox cap: datagrams beyond it are dropped.
  constexpr size_t kMaxQueued = 4096;
  std::lock_guard l(inbox->mu);
  if (inbox->closed || inbox->q.size() >= kMaxQueued) return false;
  inbox->q.emplace_back(from, std::vector<uint8_t>(data.begin(), data.end()));
  inbox->cv.notify_all();
  return true;
}

}  // namespace nyx::wireguard
