#include "control/controlhttp/dialer.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <utility>

#include "base/envknob.h"
#include "base/fmt.h"
#include "base/queue.h"
#include "base/wait_group.h"
#include "control/controlbase/noise.h"
#include "control/controlhttp/http1.h"
#include "platform/platform.h"

namespace nyx::controlhttp {
namespace {

// How long the plain-HTTP attempt has to itself before the TLS attempt starts beside it.
constexpr Duration kTLSFallbackDelay = 500 * kMillisecond;

// Seconds from the server as a duration: negative and NaN give 0, and beyond a year is a year.
Duration SecondsDuration(double s) {
  if (!(s > 0)) return Duration();
  return Duration(static_cast<int64_t>(std::min(s, 365.0 * 86400) * 1e9));
}

using ConnResult = Result<std::unique_ptr<ClientConn>>;

// What an attempt hands back to the task that races it: which attempt, and its outcome.
struct Outcome {
  size_t which = 0;
  std::unique_ptr<ClientConn> conn;  // null on failure
  Error err;
};

// The attempts of one race, each on a task of its own that the race owns. Finish cancels what
// still runs, waits for every task and closes the connections that lost.
class Race {
 public:
  explicit Race(const Context& parent) : run_(WithCancel(parent)) {}
  ~Race() { Finish(); }
  Race(const Race&) = delete;
  Race& operator=(const Race&) = delete;

  // The context the attempts run under: ended by Finish.
  const Context& ctx() const { return run_.ctx; }

  void Start(size_t which, std::function<ConnResult()> attempt) {
    wg_.Go([this, which, attempt = std::move(attempt)] {
      ConnResult r = attempt();
      Outcome o{which, nullptr, r.error()};
      if (r.ok()) o.conn = std::move(*r);
      inbox_.Push(std::move(o));  // open until every task has ended
    });
  }
  // The next outcome; none when ctx ended the wait.
  std::optional<Outcome> Next(const Context& ctx) { return inbox_.Pop(ctx); }

  void Finish() {
    run_.cancel();
    wg_.Wait();
    inbox_.Close();
    while (std::optional<Outcome> o = inbox_.Pop()) {
      if (o->conn) (void)o->conn->Close();
    }
  }

 private:
  CancelableContext run_;
  WaitGroup wg_;
  UnboundedQueue<Outcome> inbox_;
};

// One call of Dial: the dialer's settings and what the attempts share.
class DialRun {
 public:
  explicit DialRun(const Dialer& d) : d_(d) {}

  ConnResult dialPlan(const Context& ctx, const std::vector<corvcfg::ControlIPCandidate>& cands);
  // Plain HTTP against TLS, toward a fixed address when ip is valid (or through a connection
  // proxy when ace is set).
  ConnResult dialHost(const Context& ctx, const Addr& ip, const std::string& ace);

 private:
  // One attempt: connect, upgrade, finish the handshake.
  ConnResult dialURL(const Context& ctx, bool tls, const std::string& port, const Addr& ip,
                     const std::string& ace);
  Result<std::unique_ptr<platform::Conn>> dialRaw(const Context& ctx, const std::string& port, const Addr& ip);
  Clock& clock() const { return d_.clock ? *d_.clock : RealClock(); }

  const Dialer& d_;
  std::atomic<bool> log_port80_failure_{true};
};

ConnResult DialRun::dialPlan(const Context& ctx, const std::vector<corvcfg::ControlIPCandidate>& cands) {
  const MonoTime start = clock().Now();
  std::vector<Error> errs;
  {
    Race race(ctx);
    for (size_t i = 0; i < cands.size(); ++i) {
      race.Start(i, [this, &race, &c = cands[i], start]() -> ConnResult {
        if (!clock().Sleep(SecondsDuration(c.DialStartDelaySec), race.ctx())) return race.ctx().Err();
        const double waited = (clock().Now() - start).Seconds();
        if (!c.ACEHost.empty()) {
          d_.Logf("[v2] controlhttp: waited %.2f seconds, dialing %q via ACE %s (%s)", waited, d_.Hostname,
                  c.ACEHost, c.IP.IsValid() ? c.IP.String() : std::string("none"));
        } else {
          d_.Logf("[v2] controlhttp: waited %.2f seconds, dialing %q @ %s", waited, d_.Hostname, c.IP.String());
        }
        CancelableContext limit = WithTimeout(race.ctx(), SecondsDuration(c.DialTimeoutSec), clock());
        ConnResult r = dialHost(limit.ctx, c.IP, c.ACEHost);
        limit.cancel();
        return r;
      });
    }
    while (errs.size() < cands.size()) {
      std::optional<Outcome> o = race.Next(ctx);
      // The caller's context ending wins over outcomes that arrive with it (the attempts end
      // because of it).
      if (!o || ctx.Done()) {
        if (o && o->conn) (void)o->conn->Close();
        d_.Logf("controlhttp: context aborted dialing");
        return ctx.Err();
      }
      if (o->conn) {
        d_.Logf("[v1] controlhttp: succeeded dialing %q @ %v from dial plan", d_.Hostname, cands[o->which].IP);
        return std::move(o->conn);
      }
      errs.push_back(o->err);
    }
  }
  d_.Logf("controlhttp: failed dialing using DialPlan, falling back to DNS; errs=%s", Join(errs));
  return dialHost(ctx, Addr(), "");
}

ConnResult DialRun::dialHost(const Context& ctx, const Addr& ip, const std::string& ace) {
  enum : size_t { kHTTP = 0, kHTTPS = 1 };
  const std::string http_port = d_.HTTPPort.empty() ? "80" : d_.HTTPPort;
  const std::string https_port = d_.HTTPSPort.empty() ? "443" : d_.HTTPSPort;
  const bool has_https = d_.HTTPSPort != "none" && ace.empty();

  bool force_tls = envknob::Bool("CV_FORCE_NOISE_443");
  if (!force_tls && d_.HealthTracker.LastNoiseDialWasRecent()) {
    force_tls = true;
    if (log_port80_failure_.exchange(false)) d_.Logf("controlhttp: forcing port 443 dial due to recent noise dial");
  }

  Race race(ctx);
  // Ended when the plain-HTTP attempt fails: the TLS attempt then stops waiting for its turn.
  CancelableContext https_now = WithCancel(race.ctx());
  Error http_err, https_err;
  bool http_pending = false, https_pending = false;
  if (force_tls && has_https) {
    http_err = Error::New("TLS forced: no port 80 dialed");
  } else {
    http_pending = true;
    race.Start(kHTTP, [&] { return dialURL(race.ctx(), false, http_port, ip, ace); });
  }
  if (has_https) {
    https_pending = true;
    const Duration delay = force_tls ? Duration() : kTLSFallbackDelay;
    race.Start(kHTTPS, [&, delay]() -> ConnResult {
      clock().Sleep(delay, https_now.ctx);
      if (race.ctx().Done()) return race.ctx().Err();
      return dialURL(race.ctx(), true, https_port, ip, ace);
    });
  }

  ConnResult out = Error::New("no attempt");
  while (http_pending || https_pending) {
    std::optional<Outcome> o = race.Next(ctx);
    if (!o || ctx.Done()) {
      if (o && o->conn) (void)o->conn->Close();
      out = Errorf("connection attempts aborted by context: %w", ctx.Err());
      break;
    }
    if (o->conn) {
      out = std::move(o->conn);
      break;
    }
    if (o->which == kHTTP) {
      http_pending = false;
      http_err = o->err;
      https_now.cancel();
      // Without a TLS attempt nothing else can succeed: say why at once.
      if (!has_https) {
        out = http_err;
        break;
      }
    } else {
      https_pending = false;
      https_err = o->err;
    }
    if (!http_pending && !https_pending) {
      out = Errorf("all connection attempts failed (HTTP: %v, HTTPS: %v)", http_err, https_err);
    }
  }
  // The race's context first: a TLS attempt still waiting for its turn must see the dial is over,
  // not take the end of its wait for the plain attempt's failure and dial anyway.
  race.Finish();
  https_now.cancel();
  return out;
}

ConnResult DialRun::dialURL(const Context& ctx, bool tls, const std::string& port, const Addr& ip,
                            const std::string& ace) {
  const bool debug = envknob::Bool("CV_DEBUG_NOISE_DIAL");
  const std::string url = Sprintf("%s://%s%s", tls ? "https" : "http", platform::JoinHostPort(d_.Hostname, port),
                                  kUpgradePath);
  if (debug) d_.Logf("trying noise dial (%v, %v) ...", url, ip);
  ConnResult r = [&]() -> ConnResult {
    if (!ace.empty()) return Error::New("feature not included in this build");
    const uint16_t version = d_.ProtocolVersion ? d_.ProtocolVersion : corvcfg::CurrentCapabilityVersion;
    Result<controlbase::ClientHandshake> hs = controlbase::ClientDeferred(version, d_.MachineKey, d_.ControlKey);
    if (!hs.ok()) return hs.error();
    Result<std::unique_ptr<platform::Conn>> conn = dialRaw(ctx, port, ip);
    if (!conn.ok()) return conn.error();
    if (tls) {
      TLSConfig cfg = d_.TLS;
      if (cfg.ServerName.empty()) cfg.ServerName = d_.Hostname;
      cfg.OnVerifyError = [this, name = cfg.ServerName, user = d_.TLS.OnVerifyError](const Error& err) {
        if (!d_.omitCertErrorLogging) d_.Logf("warning: TLS cert verificication for %q failed: %v", name, err);
        d_.HealthTracker.SetTLSConnectionError(name, err);
        if (user) user(err);
      };
      conn = TLSClient(ctx, std::move(*conn), cfg);
      if (!conn.ok()) return conn.error();
      d_.HealthTracker.SetTLSConnectionError(cfg.ServerName, Error());
    }
    Result<std::unique_ptr<platform::Conn>> stream =
        UpgradeConn(ctx, std::move(*conn), platform::JoinHostPort(d_.Hostname, port), hs->initiation);
    if (!stream.ok()) return stream.error();
    return hs->cont(ctx, std::move(*stream));
  }();
  if (debug) {
    d_.Logf("noise dial (%v, %v) = (%v, %v)", url, ip,
            r.ok() ? (*r)->RemoteAddr().String() : std::string("<nil>"), r.error());
  }
  return r;
}

Result<std::unique_ptr<platform::Conn>> DialRun::dialRaw(const Context& ctx, const std::string& port, const Addr& ip) {
  const auto dial = [&](const std::string& host) -> Result<std::unique_ptr<platform::Conn>> {
    const std::string address = platform::JoinHostPort(host, port);
    if (d_.Dialer) return d_.Dialer(ctx, "tcp", address);
    return platform::Native().sockets->DialTCP(ctx, "tcp", address, {});
  };
  if (ip.IsValid()) return dial(ip.String());
  if (!d_.DNSCache) return dial(d_.Hostname);
  Result<std::vector<Addr>> addrs = d_.DNSCache(ctx, d_.Hostname);
  if (!addrs.ok()) return addrs.error();
  Error last = Error::New(Sprintf("no addresses for %q", d_.Hostname));
  for (const Addr& a : *addrs) {
    Result<std::unique_ptr<platform::Conn>> c = dial(a.String());
    if (c.ok() || ctx.Done()) return c;
    last = c.error();
  }
  return last;
}

}  // namespace

Result<std::unique_ptr<ClientConn>> Dialer::Dial(const Context& ctx) {
  if (Hostname.empty()) return Error::New("required Dialer.Hostname empty");
  DialRun run(*this);
  if (envknob::OptBool("CV_USE_CONTROL_DIAL_PLAN").value_or(true) && DialPlan && DialPlan->Candidates &&
      !DialPlan->Candidates->empty()) {
    return run.dialPlan(ctx, *DialPlan->Candidates);
  }
  return run.dialHost(ctx, Addr(), "");
}

}  // namespace nyx::controlhttp
