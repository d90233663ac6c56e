#pragma once
// Small loopback servers and helpers for the dialer's tests.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/netip.h"
#include "control/controlhttp/dialer.h"
#include "platform/sockets.h"

namespace nyx::controlhttp::testing {

// Waits (up to 30 s) for a condition another thread makes true; false if it never did.
bool Eventually(const std::function<bool()>& cond);

// Reads exactly buf.size() bytes.
Error ReadFull(platform::Conn& c, std::span<uint8_t> buf, const Context& ctx);

// A TCP server on 127.0.0.1 that answers every request head on a connection with `reply`
// (kept alive unless `close_after`), or, with an empty reply, reads and never answers. Every
// connection is closed and every thread joined when it goes.
class CannedServer {
 public:
  explicit CannedServer(std::string reply, bool close_after = false);
  ~CannedServer();
  CannedServer(const CannedServer&) = delete;
  CannedServer& operator=(const CannedServer&) = delete;
  AddrPort Addr() const { return addr_; }
  int Accepted() const { return accepted_.load(); }
  // Connections the client has closed (or reset).
  int ClosedByPeer() const { return closed_by_peer_.load(); }
  // The request heads received, in order.
  std::vector<std::string> Requests() const;

 private:
  void serve(std::shared_ptr<platform::Conn> c);
  const std::string reply_;
  const bool close_after_;
  CancelableContext stop_;
  std::unique_ptr<platform::Listener> listener_;
  AddrPort addr_;
  std::atomic<int> accepted_{0};
  std::atomic<int> closed_by_peer_{0};
  mutable Mutex mu_;
  std::vector<std::shared_ptr<platform::Conn>> conns_ NYX_GUARDED_BY(mu_);
  std::vector<std::string> requests_ NYX_GUARDED_BY(mu_);
  std::vector<std::thread> threads_ NYX_GUARDED_BY(mu_);
  std::thread accept_;
};

// A loopback port that refuses connections (nothing listens there any more).
AddrPort RefusedPort();

// A dial function over the machine's sockets that records every address it dials.
class RecordingDialer {
 public:
  DialFunc Func();
  std::vector<std::string> Dialed() const;
  bool DialedAddr(const std::string& address) const;

 private:
  mutable Mutex mu_;
  std::vector<std::string> dialed_ NYX_GUARDED_BY(mu_);
};

// A log function that keeps its lines.
class LogLines {
 public:
  nyx::Logf Logf();
  std::vector<std::string> Lines() const;
  // True when some line contains `part`.
  bool Has(std::string_view part) const;
  std::string All() const;

 private:
  mutable Mutex mu_;
  std::vector<std::string> lines_ NYX_GUARDED_BY(mu_);
};

}  // namespace nyx::controlhttp::testing
