#pragma once
// Sockets in memory: every socket option the hook sets is recorded; dials and listens run the
// hook and then succeed with in-memory sockets, or fail as the test says.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "platform/sockets.h"

namespace nyx::platform::fake {

struct OptionRecord {
  std::string Network;
  std::string Address;
  bool IPv6Socket = false;
  SocketOption Option = SocketOption::kIPUnicastIf;
  std::vector<uint8_t> Value;
};

// An in-memory connection: writes are kept, reads wait for Close (or the context).
class FakeConn : public Conn {
 public:
  FakeConn(AddrPort local, AddrPort remote, std::string network = "tcp")
      : local_(local), remote_(remote), network_(std::move(network)) {}
  Result<size_t> Read(std::span<uint8_t> buf, const Context& ctx) override;
  Result<size_t> Write(std::span<const uint8_t> buf, const Context& ctx) override;
  Error Close() override;
  AddrPort LocalAddr() const override { return local_; }
  AddrPort RemoteAddr() const override { return remote_; }
  std::string Network() const override { return network_; }
  int Closes() const;
  bool Closed() const { return Closes() > 0; }

 private:
  mutable std::mutex mu_;
  StoppableCondVar cv_;
  int closes_ = 0;
  std::string written_;
  AddrPort local_, remote_;
  std::string network_;
};

class FakeSockets : public Sockets {
 public:
  // The local address the next dials get (the port counts up from it).
  void SetLocalAddr(AddrPort a);
  // Makes dials fail (after the hook ran) with err; nil: succeed.
  void SetDialError(Error err);
  std::vector<OptionRecord> Options() const;
  void ClearOptions();
  // Every connection the fake has handed out, in order.
  std::vector<std::shared_ptr<FakeConn>> Conns() const;

  Result<std::unique_ptr<Conn>> DialTCP(const Context& ctx, std::string_view network,
                                        std::string_view address, const DialOptions& opts) override;
  Result<std::unique_ptr<Listener>> ListenTCP(std::string_view network, std::string_view address,
                                              const ListenOptions& opts) override;
  Result<std::unique_ptr<PacketConn>> ListenUDP(std::string_view network, std::string_view address,
                                                const ListenOptions& opts) override;
  // Not available on the fake (kErrNotAvailable).
  Result<std::unique_ptr<UdpBatchConn>> ListenUdpBatch(const UdpBatchOptions& opts) override;

 private:
  Error RunControl(const SocketControl& c, std::string_view network, const AddrPort& ap, bool v6,
                   SocketKind kind);
  mutable std::mutex mu_;
  AddrPort local_ = MustParseAddrPort("192.168.1.10:40000");
  Error dial_err_;
  std::vector<OptionRecord> options_;
  std::vector<std::shared_ptr<FakeConn>> conns_;
};

}  // namespace nyx::platform::fake
