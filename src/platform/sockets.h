#pragma once
// Sockets: TCP connections and listeners and UDP sockets, with a socket-control hook that runs
// on the raw socket before it connects or binds (where the system's socket options are set).
//
// Every blocking call can be cancelled: by its Context, and by Close from another thread,
// which wakes it with the closed-connection error. A socket is released only after the last
// call on it has returned, so a descriptor is never reused under a blocked call.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/netip.h"
#include "base/time.h"

namespace nyx::platform {

class UdpBatchConn;      // udp_batch.h
struct UdpBatchOptions;  // udp_batch.h

// Reading from or writing to a closed connection.
inline constexpr ErrorKind kErrNetClosing{"use of closed network connection"};
// The peer closed its sending side (Read).
inline constexpr ErrorKind kErrEOF{"EOF"};

// Socket options the hook may set, by meaning; each system maps them to its own.
enum class SocketOption {
  // Send IPv4 unicast through this interface: a 4-byte interface index in network byte order
  // (0 removes the binding).
  kIPUnicastIf,
  // Send IPv6 unicast through this interface: a 4-byte interface index in host byte order.
  kIPv6UnicastIf,
};

enum class SocketKind { kStream, kDatagram };

// The socket the hook works on, before it connects or binds.
class RawSocket {
 public:
  virtual ~RawSocket() = default;
  // True for an IPv6 socket (which may also carry IPv4-mapped traffic).
  virtual bool IsIPv6() const = 0;
  virtual SocketKind Kind() const = 0;
  virtual Error SetOption(SocketOption opt, std::span<const uint8_t> value) = 0;
};

// The hook: network ("tcp4", "udp", ...), the address being dialed or bound ("ip:port").
using SocketControl =
    std::function<Error(std::string_view network, std::string_view address, RawSocket& s)>;

// A connected TCP socket.
class Conn {
 public:
  virtual ~Conn() = default;
  // Reads up to buf.size() bytes; waits for at least one. At the end of the stream: kErrEOF.
  virtual Result<size_t> Read(std::span<uint8_t> buf, const Context& ctx = Context()) = 0;
  // Writes all of buf (or fails).
  virtual Result<size_t> Write(std::span<const uint8_t> buf, const Context& ctx = Context()) = 0;
  // Closes the socket; blocked calls return kErrNetClosing. Harmless when repeated.
  virtual Error Close() = 0;
  virtual AddrPort LocalAddr() const = 0;
  virtual AddrPort RemoteAddr() const = 0;
  // "tcp" for TCP connections.
  virtual std::string Network() const = 0;
};

class Listener {
 public:
  virtual ~Listener() = default;
  virtual Result<std::unique_ptr<Conn>> Accept(const Context& ctx = Context()) = 0;
  virtual Error Close() = 0;
  virtual AddrPort Addr() const = 0;
};

struct Datagram {
  size_t n = 0;
  AddrPort from;
};

class PacketConn {
 public:
  virtual ~PacketConn() = default;
  virtual Result<Datagram> ReadFrom(std::span<uint8_t> buf, const Context& ctx = Context()) = 0;
  virtual Result<size_t> WriteTo(std::span<const uint8_t> buf, const AddrPort& to) = 0;
  virtual Error Close() = 0;
  virtual AddrPort LocalAddr() const = 0;
  // Socket buffer sizes: asks for `bytes` (beyond the system's cap where the process may) and
  // returns the size the system granted.
  virtual Result<int> SetReadBuffer(int bytes) = 0;
  virtual Result<int> SetWriteBuffer(int bytes) = 0;
};

struct DialOptions {
  SocketControl Control;      // run before connect
  Duration Timeout;           // 0: only the context limits the dial
  Duration KeepAlive;         // 0: the system's default; negative: off
  AddrPort LocalAddr;         // to bind before connecting; invalid: any
};

struct ListenOptions {
  SocketControl Control;  // run before bind
};

class Sockets {
 public:
  virtual ~Sockets() = default;
  // network: "tcp", "tcp4" or "tcp6"; address: "ip:port" or "host:port". Errors read like
  // "dial tcp 10.0.0.1:80: connect: connection refused".
  virtual Result<std::unique_ptr<Conn>> DialTCP(const Context& ctx, std::string_view network,
                                                std::string_view address,
                                                const DialOptions& opts) = 0;
  virtual Result<std::unique_ptr<Listener>> ListenTCP(std::string_view network,
                                                      std::string_view address,
                                                      const ListenOptions& opts = {}) = 0;
  // network: "udp", "udp4" or "udp6".
  virtual Result<std::unique_ptr<PacketConn>> ListenUDP(std::string_view network,
                                                        std::string_view address,
                                                        const ListenOptions& opts = {}) = 0;
  // A UDP socket of opts.family bound to opts.port on every address (IPv6 sockets carry IPv6
  // only) that moves datagrams in batches (udp_batch.h). Errors read like
  // "listen udp4 :51820: address already in use" (that one of kind kErrAddrInUse; a system
  // without the family gives kErrFamilyUnsupported).
  virtual Result<std::unique_ptr<UdpBatchConn>> ListenUdpBatch(const UdpBatchOptions& opts) = 0;
};

// Splits "host:port" or "[host]:port" (Go's net.SplitHostPort).
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// Joins host and port, bracketing a host that contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace nyx::platform
