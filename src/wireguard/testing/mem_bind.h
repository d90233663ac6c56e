#pragma once
// In-memory binds for tests: binds made from one MemNetwork reach each other by port, so two
// devices in one process exchange datagrams without sockets. An endpoint's text form is an
// address and port ("127.0.0.1:51820"); only the port matters.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "wireguard/conn.h"

namespace nyx::wireguard {

class MemNetwork;

class MemEndpoint : public Endpoint {
 public:
  explicit MemEndpoint(uint16_t port) : port_(port) {}
  uint16_t port() const { return port_; }
  std::string DstToString() const override;
  std::vector<uint8_t> DstToBytes() const override;
  AddrPort DstAddrPort() const override;
  void InitiationMessagePublicKey(const NoisePublicKey& peer) override;
  void FromPeer(const NoisePublicKey& peer) override;

  // Callbacks the device made on this endpoint (for tests of the lazy-endpoint hooks). They may
  // be replaced while the device's threads are calling them.
  using Callback = std::function<void(const NoisePublicKey&)>;
  void SetOnInitiation(Callback fn);
  void SetOnFromPeer(Callback fn);

 private:
  const uint16_t port_;
  std::mutex mu_;
  std::shared_ptr<const Callback> on_initiation_;
  std::shared_ptr<const Callback> on_from_peer_;
};

class MemBind : public Bind {
 public:
  explicit MemBind(std::shared_ptr<MemNetwork> net, size_t batch = 8);
  ~MemBind() override;

  Result<BindOpenResult> Open(uint16_t port) override;
  Error Close() override;
  Error SetMark(uint32_t) override { return {}; }
  Error Send(std::span<const std::span<uint8_t>> bufs, const Endpoint& ep, size_t offset) override;
  Result<EndpointPtr> ParseEndpoint(std::string_view text) override;
  size_t BatchSize() const override { return batch_; }

  // Sources are reported with these endpoints, one per source port (so a test can watch the
  // device's callbacks on them).
  std::shared_ptr<MemEndpoint> EndpointFor(uint16_t port);
  // The offsets Send was called with (every call must use kBindHeadroom).
  size_t last_send_offset() const { return last_send_offset_.load(); }

 private:
  friend class MemNetwork;
  struct Inbox {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
    size_t in_progress = 0;  // datagrams handed out and not yet known to be processed
    std::deque<std::pair<uint16_t, std::vector<uint8_t>>> q;
  };

  std::shared_ptr<MemNetwork> net_;
  const size_t batch_;
  std::mutex mu_;
  uint16_t port_ = 0;
  std::shared_ptr<Inbox> inbox_;
  std::map<uint16_t, std::shared_ptr<MemEndpoint>> endpoints_;
  std::atomic<size_t> last_send_offset_{kBindHeadroom};
};

class MemNetwork : public std::enable_shared_from_this<MemNetwork> {
 public:
  // Decides for each datagram whether it is delivered (true) or lost; may look at its bytes.
  using Filter = std::function<bool(uint16_t from, uint16_t to, std::span<const uint8_t> data)>;
  void SetFilter(Filter f);
  // True when no datagram is queued or being processed by a receiver (a receiver's batch counts
  // as processed once it asks for the next one).
  bool Idle();

 private:
  friend class MemBind;
  Result<uint16_t> Attach(const std::shared_ptr<MemBind::Inbox>& inbox, uint16_t port);
  void Detach(uint16_t port);
  bool Send(uint16_t from, uint16_t to, std::span<const uint8_t> data);

  std::mutex mu_;
  std::map<uint16_t, std::weak_ptr<MemBind::Inbox>> ports_;
  uint16_t next_port_ = 40000;
  Filter filter_;
};

}  // namespace nyx::wireguard
