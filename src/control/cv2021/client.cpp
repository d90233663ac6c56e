/*
 * An HTTP/2 client that keeps one pooled connection per authority, each made by controlhttp's
 * Dialer. New splits the server URL into a host and two ports. Do turns a Request into an
 * Http2Request and sends it on the connection that GetConn finds or dials. The pool lives behind a
 * shared pointer with one mutex, and each connection's end callback reaches it through a weak
 * pointer; connections that ended or died are closed later by whichever caller next passes
 * through, outside the lock. Close marks the pool closed, wakes anyone waiting, and closes every
 * connection, so later calls fail with "noise client closed".
 */
#include "control/cv2021/client.h"

#include <boost/url/parse.hpp>
#include <boost/url.hpp>  // compiled once, in controlhttp (url_src.cpp)

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "base/fmt.h"
#include "base/mutex.h"
#include "base/netip.h"
#include "base/thread_annotations.h"
#include "control/cv2021/http2.h"

namespace nyx::cv2021 {

namespace {

// The protocol version the Dialer sends when ClientOpts.ProtocolVersion is 0.
constexpr uint16_t kCurrentProtocolVersion = 131;
// The text of the errors returned once the pool is closed; it is also the reason given to the
// connections that Close shuts.
constexpr std::string_view kClosedText = "noise client closed";

// Compares header names without regard to case, but only for ASCII letters; any other byte must
// match exactly, and strings of different lengths never match.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return low(x) == low(y);
         });
}

// True for "localhost" and for literal private or loopback addresses; any other host name fails
// ParseAddr and counts as public.
bool IsPrivateHost(std::string_view host) {
  if (host == "localhost") return true;
  Result<Addr> ip = ParseAddr(host);
  return ip.ok() && (ip->IsPrivate() || ip->IsLoopback());
}

// The host as it goes into a URL: IPv6 addresses in brackets.
std::string URLHost(const std::string& host) {
  // A colon can only mean an IPv6 address, because New strips the brackets and keeps the port
  // apart: "fd00::1" becomes "[fd00::1]", while "example.com" stays as it is.
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

// The total is the largest start delay plus dial timeout among the plan's candidates (never less
// than 5), plus 5 seconds, clamped to [5, 60]. For example, candidates (0 s, 10 s) and (2 s, 3 s)
// give 10 + 5 = 15 s; no plan gives 10 s; a candidate with a 100 s timeout gives 60 s.
Duration NoiseDialTimeout(const std::optional<corvcfg::ControlDialPlan>& plan) {
  double longest = 5;
  if (plan && plan->Candidates) {
    for (const corvcfg::ControlIPCandidate& c : *plan->Candidates) {
      longest = std::max(longest, c.DialStartDelaySec + c.DialTimeoutSec);
    }
  }
  const double total = std::clamp(longest + 5, 5.0, 60.0);
  return Duration(static_cast<int64_t>(total * 1e9));
}

// A zero node key adds no header at all.
void AddLBHeader(Request& req, const key::NodePublic& node_key) {
  if (node_key.IsZero()) return;
  req.Headers.emplace_back("Cv-Lb", node_key.String());
}

// Returns the first header that matches. An empty string stands both for a missing header and for
// one whose value is empty.
std::string Response::Get(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

// Reads at most limit bytes, in steps of up to 32 KiB. EOF ends the read normally and keeps what
// arrived; any other error drops everything read so far. Reaching exactly limit stops without
// telling whether more data remained. With no Body the result is empty.
Result<std::string> Response::ReadAll(size_t limit, const Context& ctx) {
  std::string out;
  if (!Body) return out;
  while (out.size() < limit) {
    const size_t old = out.size();
    // Grows by min(32768, bytes left): with limit 50,000 the steps are 32,768 and then 17,232.
    out.resize(old + std::min<size_t>(32 * 1024, limit - old));
    Result<size_t> n = Body->Read(
        std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()) + old, out.size() - old), ctx);
    if (!n.ok()) {
      // Cuts off the unfilled tail before returning, so the returned text holds only bytes that
      // were actually read.
      out.resize(old);
      if (Is(n.error(), platform::kErrEOF)) return out;
      return n.error();
    }
    out.resize(old + *n);
  }
  return out;
}

// The channel pool. The connections' end callbacks reach it through a weak pointer, so it may
// outlive the Client while a response body still holds a connection.
struct Pool {
  // authority is the key that GetConn matches on. draining is set once the connection reports
  // Draining, so GetConn skips it for new requests.
  struct Entry {
    std::string authority;
    std::shared_ptr<Http2Conn> conn;
    bool draining = false;  // takes no new requests; stays until its own end
  };

  // mu guards every field below it. cv is woken when a dial ends or the pool closes.
  Mutex mu;
  StoppableCondVar cv;
  bool closed NYX_GUARDED_BY(mu) = false;
  // Each pooled connection gets its own handle, which keys conns, so an end callback can find its
  // entry later or learn that it is already gone.
  uint64_t next_handle NYX_GUARDED_BY(mu) = 1;
  // The authorities with a dial in progress; GetConn keeps at most one per authority.
  std::set<std::string> dialing NYX_GUARDED_BY(mu);
  std::map<uint64_t, Entry> conns NYX_GUARDED_BY(mu);
  // Connections that ended on their own threads: they are closed (joined) and released by the
  // next caller, never under mu and never on their own threads.
  std::vector<std::shared_ptr<Http2Conn>> ended NYX_GUARDED_BY(mu);
};

// host is kept without brackets. The ports stay as strings because they are passed straight to the
// Dialer.
struct Client::Impl {
  ClientOpts opts;
  std::string host;
  std::string http_port;
  std::string https_port;  // "none": no TLS attempt
  // NoiseDial unless a test replaces it through SetDial.
  DialConnFunc dial;
  std::shared_ptr<Pool> pool = std::make_shared<Pool>();

  // Builds a fresh Dialer on every call, calling opts.DialPlan each time so that each dial uses
  // the plan current at that moment. The whole dial is bounded by NoiseDialTimeout on top of ctx.
  Result<std::unique_ptr<platform::Conn>> NoiseDial(const Context& ctx) const {
    std::optional<corvcfg::ControlDialPlan> plan;
    if (opts.DialPlan) plan = opts.DialPlan();
    controlhttp::Dialer d;
    d.Hostname = host;
    d.MachineKey = opts.PrivKey;
    d.ControlKey = opts.ServerPubKey;
    d.ProtocolVersion = opts.ProtocolVersion != 0 ? opts.ProtocolVersion : kCurrentProtocolVersion;
    d.HTTPPort = http_port;
    d.HTTPSPort = https_port;
    d.Dialer = opts.Dialer;
    d.DNSCache = opts.DNSCache;
    d.Logf = opts.Logf;
    d.NetMon = opts.NetMon;
    d.HealthTracker = opts.HealthTracker;
    d.DialPlan = plan;
    d.TLS = opts.TLS;
    CancelableContext cc = WithTimeout(ctx, NoiseDialTimeout(plan));
    Result<std::unique_ptr<controlhttp::ClientConn>> c = d.Dial(cc.ctx);
    cc.cancel();
    if (!c.ok()) return c.error();
    return std::unique_ptr<platform::Conn>(std::move(*c));
  }

  // The live connection for `authority`, dialing one when there is none. At most one dial per
  // authority runs; other callers wait for it.
  Result<std::shared_ptr<Http2Conn>> GetConn(const Context& ctx, const std::string& authority) {
    // Connections to be closed are gathered here and closed only after mu is released. The end
    // callbacks take mu, so closing (and joining) under the lock could wait on a thread that is
    // itself waiting for the lock.
    std::vector<std::shared_ptr<Http2Conn>> reap;  // released after the lock
    uint64_t handle = 0;
    {
      MutexLock lock(pool->mu);
      for (;;) {
        if (pool->closed) return Error::New(std::string(kClosedText));
        reap.insert(reap.end(), pool->ended.begin(), pool->ended.end());
        pool->ended.clear();
        // Dead entries go to reap. A live entry for this authority is returned unless it now
        // reports Draining; in that case it is marked and skipped, and a fresh connection is
        // dialed.
        for (auto it = pool->conns.begin(); it != pool->conns.end();) {
          Pool::Entry& e = it->second;
          if (e.conn->Dead()) {
            reap.push_back(std::move(e.conn));
            it = pool->conns.erase(it);
            continue;
          }
          if (e.authority == authority && !e.draining) {
            if (!e.conn->Draining()) return e.conn;
            e.draining = true;
          }
          ++it;
        }
        // With no dial in progress for this authority, this caller claims the dial. Otherwise it
        // waits until that dial ends or the pool closes, then rescans, which usually finds the new
        // connection. Wait returns false when ctx ends first.
        if (!pool->dialing.contains(authority)) break;
        const bool woke = pool->cv.Wait(lock, ctx, [&]() NYX_REQUIRES(pool->mu) {
          return pool->closed || !pool->dialing.contains(authority);
        });
        if (!woke) return ctx.Err();
      }
      // Claims the dial and a handle under the same lock as the scan, so no second caller can
      // start a dial for the same authority.
      pool->dialing.insert(authority);
      handle = pool->next_handle++;
    }
    for (auto& c : reap) c->Close(Error::New("connection ended"));
    reap.clear();

    // Dials without holding mu; other callers for this authority wait in the loop above meanwhile.
    Result<std::unique_ptr<platform::Conn>> raw = dial(ctx);
    // The end callback does nothing if the Pool is gone or the handle has already been removed (by
    // CloseWhere, or reaped as Dead). Otherwise it moves the connection to ended, so a later
    // caller closes it on its own thread.
    Result<std::shared_ptr<Http2Conn>> conn = raw.ok() ? Http2Conn::Start(std::move(*raw), [weak = std::weak_ptr<Pool>(pool), handle] {
      std::shared_ptr<Pool> p = weak.lock();
      if (!p) return;
      MutexLock lock(p->mu);
      auto it = p->conns.find(handle);
      if (it == p->conns.end()) return;
      p->ended.push_back(std::move(it->second.conn));
      p->conns.erase(it);
    })
                                                       : Result<std::shared_ptr<Http2Conn>>(raw.error());
    bool closed;
    {
      MutexLock lock(pool->mu);
      // The dial is unmarked and waiters are woken on failure as well; otherwise they would wait
      // until their own contexts ended.
      pool->dialing.erase(authority);
      pool->cv.NotifyAll();
      closed = pool->closed;
      if (conn.ok() && !closed) pool->conns[handle] = Pool::Entry{authority, *conn};
    }
    if (!conn.ok()) return conn.error();
    // The Client was closed during the dial, so the new connection never entered the pool and is
    // closed here instead.
    if (closed) {
      (*conn)->Close(Error::New(std::string(kClosedText)));
      return Error::New(std::string(kClosedText));
    }
    return *conn;
  }

  // Takes the connections out of the pool (those `pick` chooses) and closes them.
  template <class Pick>
  void CloseWhere(Pick pick, const Error& why) {
    // Also takes every connection that has already ended, whatever pick says, so those are closed
    // here too.
    std::vector<std::shared_ptr<Http2Conn>> taken;
    {
      MutexLock lock(pool->mu);
      taken.swap(pool->ended);
      for (auto it = pool->conns.begin(); it != pool->conns.end();) {
        if (pick(*it->second.conn)) {
          taken.push_back(std::move(it->second.conn));
          it = pool->conns.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& c : taken) c->Close(why);
  }
};

void testing::ClientInternals::SetDial(Client& c, DialConnFunc dial) {
  c.impl_->dial = std::move(dial);
}

// Counts entries that are draining but not ones waiting in ended.
size_t testing::ClientInternals::PoolSize(Client& c) {
  MutexLock lock(c.impl_->pool->mu);
  return c.impl_->pool->conns.size();
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Destroying the client closes the pool and every connection in it.
Client::~Client() { (void)Close(); }

Result<std::unique_ptr<Client>> Client::New(ClientOpts opts) {
  if (opts.ServerURL.empty()) return Error::New("ServerURL is required");
  if (opts.PrivKey.IsZero()) return Error::New("PrivKey is required");
  if (opts.ServerPubKey.IsZero()) return Error::New("ServerPubKey is required");
  if (!opts.Dialer) return Error::New("Dialer is required");
  auto u = boost::urls::parse_uri_reference(opts.ServerURL);
  if (!u) {
    return Errorf("invalid ClientOpts.ServerURL: %w", Error::New(u.error().message()));
  }
  const std::string scheme(u->scheme());
  if (scheme != "http" && scheme != "https") {
    return Error::New("invalid ServerURL scheme, must be http or https");
  }
  auto impl = std::make_unique<Impl>();
  // Strips the brackets from an IPv6 literal, so host is the bare address and URLHost adds the
  // brackets back for URLs.
  impl->host = std::string(u->encoded_host_address());
  if (impl->host.size() >= 2 && impl->host.front() == '[' && impl->host.back() == ']') {
    impl->host = impl->host.substr(1, impl->host.size() - 2);
  }
  const std::string port(u->port());
  if (scheme == "https") {
    impl->http_port = "80";
    impl->https_port = port.empty() ? "443" : port;
  } else {
    impl->http_port = port.empty() ? "80" : port;
    impl->https_port = "443";
    if (IsPrivateHost(impl->host)) {
      impl->https_port = "none";
      opts.Logf("setting empty HTTPS port with http scheme and private host %s", impl->host);
    }
  }
  impl->opts = std::move(opts);
  // The lambda holds a raw Impl pointer; this is sound only because the lambda is stored inside
  // that same Impl, so it cannot outlive it.
  Impl* raw = impl.get();
  impl->dial = [raw](const Context& ctx) { return raw->NoiseDial(ctx); };
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

// The pool key is the request URL's host and port exactly as written, so "host" and "host:443" get
// separate connections. An empty path becomes "/", and the query is appended to it.
Result<Response> Client::Do(const Context& ctx, Request req) {
  auto u = boost::urls::parse_uri(req.URL);
  if (!u) return Errorf("invalid request URL %q: %s", req.URL, u.error().message());
  Http2Request h;
  h.method = std::move(req.Method);
  h.authority = std::string(u->encoded_host_and_port());
  h.path = std::string(u->encoded_path());
  if (h.path.empty()) h.path = "/";
  if (u->has_query()) h.path += "?" + std::string(u->encoded_query());
  h.headers = std::move(req.Headers);
  h.body = std::move(req.Body);
  // A request that never reached the server (its connection was ending) goes once more, on a
  // new connection.
  for (int attempt = 0;; attempt++) {
    Result<std::shared_ptr<Http2Conn>> conn = impl_->GetConn(ctx, h.authority);
    if (!conn.ok()) return conn.error();
    // The first attempt passes a copy so that h survives for a retry; the second attempt moves it.
    // Only kErrNotSent earns the one retry.
    Result<Response> resp = (*conn)->RoundTrip(ctx, attempt == 0 ? h : std::move(h));
    if (resp.ok() || attempt == 1 || !Is(resp.error(), kErrNotSent)) return resp;
  }
}

Result<Response> Client::DoWithBody(const Context& ctx, std::string_view method,
                                    std::string_view path, std::string json_body,
                                    const key::NodePublic& node_key) {
  Request req;
  req.Method = std::string(method);
  // Always builds an https URL with the bare host and no port, so its authority equals
  // URLHost(host), the key EarlyPayload uses, and both share one connection.
  req.URL = "https://" + URLHost(impl_->host) + std::string(path);
  req.Headers.emplace_back("Content-Type", "application/json");
  AddLBHeader(req, node_key);
  req.Body = std::move(json_body);
  return Do(ctx, std::move(req));
}

Result<std::optional<corvcfg::EarlyNoise>> Client::EarlyPayload(const Context& ctx) {
  Result<std::shared_ptr<Http2Conn>> conn = impl_->GetConn(ctx, URLHost(impl_->host));
  if (!conn.ok()) return conn.error();
  return (*conn)->EarlyPayload(ctx);
}

// The closed flag is set first, so that a dial finishing later closes its own connection instead
// of pooling it. Close always returns an empty Error.
Error Client::Close() {
  {
    MutexLock lock(impl_->pool->mu);
    impl_->pool->closed = true;
    impl_->pool->cv.NotifyAll();
  }
  impl_->CloseWhere([](Http2Conn&) { return true; }, Error::New(std::string(kClosedText)));
  return Error();
}

// Besides the idle connections, this also closes every connection that has already ended.
void Client::CloseIdleConnections() {
  impl_->CloseWhere([](Http2Conn& c) { return c.Idle(); }, Error::New("idle connection closed"));
}

const std::string& Client::Host() const { return impl_->host; }
const std::string& Client::HTTPPort() const { return impl_->http_port; }
const std::string& Client::HTTPSPort() const { return impl_->https_port; }

}  // namespace nyx::cv2021
