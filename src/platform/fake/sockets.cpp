/*
 * An in-memory Sockets for tests. DialTCP and ListenUDP parse the address and run the caller's
 * socket-control hook against a RecordingSocket, which appends every option set to options_; they
 * then hand out in-memory connections. Each dialed FakeConn is kept in conns_ and reaches the
 * caller through a SharedConn, so the test can still inspect it afterwards. One mutex guards the
 * local address, the dial error, the option records and the connection list.
 */
#include "platform/fake/sockets.h"

#include "base/fmt.h"
#include "platform/platform.h"
#include "platform/udp_batch.h"

namespace nyx::platform::fake {
namespace {

class RecordingSocket : public RawSocket {
 public:
  // Every SetOption passes the option and a copy of its value bytes to rec, which decides where
  // they are kept.
  RecordingSocket(bool v6, SocketKind kind, std::function<void(SocketOption, std::vector<uint8_t>)> rec)
      : v6_(v6), kind_(kind), rec_(std::move(rec)) {}
  bool IsIPv6() const override { return v6_; }
  SocketKind Kind() const override { return kind_; }
  // Always succeeds, so a hook that checks option errors never fails on the fake.
  Error SetOption(SocketOption opt, std::span<const uint8_t> value) override {
    rec_(opt, std::vector<uint8_t>(value.begin(), value.end()));
    return Error();
  }

 private:
  bool v6_;
  SocketKind kind_;
  std::function<void(SocketOption, std::vector<uint8_t>)> rec_;
};

// A connection handed out by the fake, shared with the fake's record.
class SharedConn : public Conn {
 public:
  explicit SharedConn(std::shared_ptr<FakeConn> c) : c_(std::move(c)) {}
  Result<size_t> Read(std::span<uint8_t> buf, const Context& ctx) override { return c_->Read(buf, ctx); }
  Result<size_t> Write(std::span<const uint8_t> buf, const Context& ctx) override { return c_->Write(buf, ctx); }
  Error Close() override { return c_->Close(); }
  AddrPort LocalAddr() const override { return c_->LocalAddr(); }
  AddrPort RemoteAddr() const override { return c_->RemoteAddr(); }
  std::string Network() const override { return c_->Network(); }

 private:
  std::shared_ptr<FakeConn> c_;
};

// A UDP socket that never delivers a datagram and discards everything sent on it.
class FakePacketConn : public PacketConn {
 public:
  explicit FakePacketConn(AddrPort local) : local_(local) {}
  // Blocks until Close or until ctx ends. It returns kErrNetClosing in the first case and the
  // context's error in the second, and never fills the buffer.
  Result<Datagram> ReadFrom(std::span<uint8_t>, const Context& ctx) override {
    std::unique_lock lock(mu_);
    cv_.Wait(lock, ctx, [&] { return closed_; });
    if (closed_) return Error::Of(kErrNetClosing);
    return ctx.Err();
  }
  // Reports the whole buffer as sent and keeps none of it.
  Result<size_t> WriteTo(std::span<const uint8_t> buf, const AddrPort&) override { return buf.size(); }
  Error Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.NotifyAll();
    return Error();
  }
  AddrPort LocalAddr() const override { return local_; }
  // The requested size is reported back as granted.
  Result<int> SetReadBuffer(int bytes) override { return bytes; }
  Result<int> SetWriteBuffer(int bytes) override { return bytes; }

 private:
  std::mutex mu_;
  StoppableCondVar cv_;
  bool closed_ = false;
  AddrPort local_;
};

}  // namespace

// No data ever arrives. The read waits for the first Close or the end of ctx, and a Close that
// came first wins over an ended context.
Result<size_t> FakeConn::Read(std::span<uint8_t>, const Context& ctx) {
  std::unique_lock lock(mu_);
  cv_.Wait(lock, ctx, [&] { return closes_ > 0; });
  if (closes_ > 0) return Error::Of(kErrNetClosing);
  return ctx.Err();
}

// Bytes are appended to written_ until the first Close; after it every write fails.
Result<size_t> FakeConn::Write(std::span<const uint8_t> buf, const Context&) {
  std::lock_guard lock(mu_);
  if (closes_ > 0) return Error::Of(kErrNetClosing);
  written_.append(reinterpret_cast<const char*>(buf.data()), buf.size());
  return buf.size();
}

Error FakeConn::Close() {
  std::lock_guard lock(mu_);
  // Counts Close calls rather than setting a flag, so a test can tell how often the connection was
  // closed; each call wakes blocked reads.
  closes_++;
  cv_.NotifyAll();
  return Error();
}

int FakeConn::Closes() const {
  std::lock_guard lock(mu_);
  return closes_;
}

void FakeSockets::SetLocalAddr(AddrPort a) {
  std::lock_guard lock(mu_);
  local_ = a;
}

void FakeSockets::SetDialError(Error err) {
  std::lock_guard lock(mu_);
  dial_err_ = std::move(err);
}

std::vector<OptionRecord> FakeSockets::Options() const {
  std::lock_guard lock(mu_);
  return options_;
}

void FakeSockets::ClearOptions() {
  std::lock_guard lock(mu_);
  options_.clear();
}

std::vector<std::shared_ptr<FakeConn>> FakeSockets::Conns() const {
  std::lock_guard lock(mu_);
  return conns_;
}

Error FakeSockets::RunControl(const SocketControl& c, std::string_view network, const AddrPort& ap, bool v6,
                              SocketKind kind) {
  // Without a hook nothing is recorded and the socket counts as set up.
  if (!c) return Error();
  const std::string net(network), addr = ap.String();
  // Each record carries this call's network, address text and IPv6 flag; raw lives only while the
  // hook runs.
  RecordingSocket raw(v6, kind, [&](SocketOption opt, std::vector<uint8_t> v) {
    std::lock_guard lock(mu_);
    options_.push_back({net, addr, v6, opt, std::move(v)});
  });
  return c(network, addr, raw);
}

Result<std::unique_ptr<Conn>> FakeSockets::DialTCP(const Context& ctx, std::string_view network,
                                                   std::string_view address, const DialOptions& opts) {
  Result<AddrPort> dst = ParseAddrPort(address);
  if (!dst) return Errorf("dial %s %s: %w", network, address, dst.error());
  if (ctx.Done()) return Errorf("dial %s %s: %w", network, address, ctx.Err());
  // IPv6 is judged by the destination alone: an IPv4-mapped IPv6 address counts as IPv4 once
  // unmapped.
  const bool v6 = !dst->Addr().Unmap().Is4();
  // The hook runs without mu_ held, because the recorder takes mu_ itself and std::mutex is not
  // recursive.
  if (Error err = RunControl(opts.Control, network, *dst, v6, SocketKind::kStream)) {
    return Errorf("dial %s %s: %w", network, address, err);
  }
  std::lock_guard lock(mu_);
  // Checked after the hook, so the options a failing dial sets are still recorded.
  if (dial_err_) return Errorf("dial %s %s: %w", network, address, dial_err_);
  auto c = std::make_shared<FakeConn>(local_, *dst);
  local_ = AddrPort(local_.Addr(), static_cast<uint16_t>(local_.Port() + 1));
  conns_.push_back(c);
  return std::unique_ptr<Conn>(new SharedConn(c));
}

Result<std::unique_ptr<Listener>> FakeSockets::ListenTCP(std::string_view network, std::string_view address,
                                                         const ListenOptions&) {
  // TCP listeners are always refused.
  return Error::New(Sprintf("listen %s %s: not available on the fake", network, address));
}

Result<std::unique_ptr<PacketConn>> FakeSockets::ListenUDP(std::string_view network, std::string_view address,
                                                           const ListenOptions& opts) {
  Result<AddrPort> ap = ParseAddrPort(address);
  if (!ap) return Errorf("listen %s %s: %w", network, address, ap.error());
  // udp6 always counts as IPv6, udp only for an address that is not IPv4 after unmapping, and any
  // other network, such as udp4, never.
  const bool v6 = network == "udp6" || (network == "udp" && !ap->Addr().Unmap().Is4());
  if (Error err = RunControl(opts.Control, network, *ap, v6, SocketKind::kDatagram)) {
    return Errorf("listen %s %s: %w", network, address, err);
  }
  // Packet connections are not kept in conns_; the caller alone owns them.
  return std::unique_ptr<PacketConn>(new FakePacketConn(*ap));
}

Result<std::unique_ptr<UdpBatchConn>> FakeSockets::ListenUdpBatch(const UdpBatchOptions& opts) {
  return Error::Of(kErrNotAvailable, Sprintf("listen %s :%d: not available on the fake",
                                             opts.family == UdpFamily::kIPv4 ? "udp4" : "udp6", opts.port));
}

}  // namespace nyx::platform::fake
