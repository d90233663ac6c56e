/*
 * Helpers for loopback dialer tests. CannedServer runs one accept thread, which starts a serving
 * thread per connection. Its destructor stops accepting first, then closes the connections, then
 * joins every thread. RecordingDialer and LogLines keep, under their mutexes, what a dialer or
 * logger was given, for later checks.
 */
#include "control/controlhttp/testing/loopback.h"

#include "base/fmt.h"
#include "platform/platform.h"

namespace nyx::controlhttp::testing {

bool Eventually(const std::function<bool()>& cond) {
  // Polls every millisecond, and checks once more after the 30 s deadline.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

Error ReadFull(platform::Conn& c, std::span<uint8_t> buf, const Context& ctx) {
  // Read may return fewer bytes than asked for, so the loop continues until the whole span is
  // filled or a read fails.
  for (size_t got = 0; got < buf.size();) {
    Result<size_t> n = c.Read(buf.subspan(got), ctx);
    if (!n.ok()) return n.error();
    got += *n;
  }
  return Error();
}

CannedServer::CannedServer(std::string reply, bool close_after)
    : reply_(std::move(reply)), close_after_(close_after), stop_(WithCancel(Context())) {
  Result<std::unique_ptr<platform::Listener>> l = platform::Native().sockets->ListenTCP("tcp4", "127.0.0.1:0");
  if (!l.ok()) Fatal("canned server: " + l.error().Text());
  listener_ = std::move(*l);
  addr_ = listener_->Addr();
  // The loop ends when Accept fails, which the destructor causes by cancelling stop_ and closing
  // the listener.
  accept_ = std::thread([this] {
    for (;;) {
      Result<std::unique_ptr<platform::Conn>> c = listener_->Accept(stop_.ctx);
      if (!c.ok()) return;
      accepted_++;
      // Shared ownership lets the destructor close a connection while its serving thread is still
      // reading from it.
      std::shared_ptr<platform::Conn> conn(std::move(*c));
      MutexLock lock(mu_);
      conns_.push_back(conn);
      threads_.emplace_back([this, conn] { serve(conn); });
    }
  });
}

CannedServer::~CannedServer() {
  stop_.cancel();
  (void)listener_->Close();
  // The accept thread is joined before threads_ is taken, so no thread can be added after the
  // swap. Joining happens outside mu_ because serve locks mu_.
  accept_.join();
  std::vector<std::thread> threads;
  {
    MutexLock lock(mu_);
    for (auto& c : conns_) (void)c->Close();
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

std::vector<std::string> CannedServer::Requests() const {
  MutexLock lock(mu_);
  return requests_;
}

void CannedServer::serve(std::shared_ptr<platform::Conn> c) {
  std::string head;
  uint8_t buf[4096];
  for (;;) {
    Result<size_t> n = c->Read(buf, stop_.ctx);
    if (!n.ok()) {
      // A read failure counts as the peer's close only when the server is not stopping.
      if (!stop_.ctx.Done()) closed_by_peer_++;
      return;
    }
    if (reply_.empty()) continue;
    head.append(reinterpret_cast<char*>(buf), *n);
    // Bytes after the first blank line stay in head as the start of the next request.
    const size_t end = head.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    {
      MutexLock lock(mu_);
      requests_.push_back(head.substr(0, end + 4));
    }
    head.erase(0, end + 4);
    if (!c->Write(std::span(reinterpret_cast<const uint8_t*>(reply_.data()), reply_.size()), stop_.ctx).ok()) return;
    if (close_after_) {
      (void)c->Close();
      return;
    }
  }
}

AddrPort RefusedPort() {
  // Binding port 0 and closing at once yields a loopback port with no listener.
  Result<std::unique_ptr<platform::Listener>> l = platform::Native().sockets->ListenTCP("tcp4", "127.0.0.1:0");
  if (!l.ok()) Fatal("refused port: " + l.error().Text());
  const AddrPort a = (*l)->Addr();
  (void)(*l)->Close();
  return a;
}

DialFunc RecordingDialer::Func() {
  return [this](const Context& ctx, std::string_view network, std::string_view address) {
    {
      MutexLock lock(mu_);
      // The address is recorded before dialing, so failed dials are listed too.
      dialed_.emplace_back(address);
    }
    return platform::Native().sockets->DialTCP(ctx, network, address, {});
  };
}

std::vector<std::string> RecordingDialer::Dialed() const {
  MutexLock lock(mu_);
  return dialed_;
}

bool RecordingDialer::DialedAddr(const std::string& address) const {
  MutexLock lock(mu_);
  return std::find(dialed_.begin(), dialed_.end(), address) != dialed_.end();
}

nyx::Logf LogLines::Logf() {
  return nyx::Logf([this](const SourceLocation&, std::string_view msg) {
    MutexLock lock(mu_);
    lines_.emplace_back(msg);
  });
}

std::vector<std::string> LogLines::Lines() const {
  MutexLock lock(mu_);
  return lines_;
}

bool LogLines::Has(std::string_view part) const {
  MutexLock lock(mu_);
  for (const auto& l : lines_) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

std::string LogLines::All() const {
  MutexLock lock(mu_);
  std::string s;
  for (const auto& l : lines_) s += l + "\n";
  return s;
}

}  // namespace nyx::controlhttp::testing
