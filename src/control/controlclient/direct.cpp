/*
 * Implements Direct, the client that registers this node with the coordination server. create
 * checks the options and builds a Direct, filling in a default HTTPS key fetcher, a Noise client
 * factory and the event-bus publishers. The setters keep copies of the node's reported state under
 * mu_. TryLogin, WaitLoginURL and TryLogout all reach doLogin, which snapshots that state, fetches
 * the server keys once, picks a node key and posts "/machine/register" over the shared Noise
 * client from getNoiseClient. doLogin then commits a new Persist snapshot; Close cancels, closes
 * and stops new Noise clients.
 */
#include "control/controlclient/direct.h"

#include <cstdio>
#include <tuple>

#include "base/envknob.h"
#include "base/json.h"
#include "control/controlclient/sign.h"
#include "net/cvdial/dialer.h"
#include "platform/sockets.h"

namespace nyx::controlclient {
namespace {

// The register answer is read up to this size; a larger one does not decode.
constexpr size_t kMaxRegisterResponseBytes = 1 << 20;
// What is read of an error answer (only its first 200 characters are reported).
constexpr size_t kMaxErrorBodyBytes = 64 << 10;

// Process-wide counter; each construction pre-increments it, so the first Direct gets ID 1.
std::atomic<int64_t> g_control_client_id{0};

// Fallback logger when Options.Logf is empty: ignores the source location and writes each message
// plus a newline to standard error.
Logf StderrLogf() {
  return Logf([](const SourceLocation&, std::string_view msg) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(msg.size()), msg.data());
  });
}

// Strips ASCII whitespace from both ends, so "  x\n" becomes "x" and an all-space input becomes
// "".
std::string TrimSpace(std::string_view s) {
  const auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Reads the body up to `limit` bytes (the rest is dropped: the stream is closed).
Result<std::string> ReadBody(const Context& ctx, cv2021::Response& resp, size_t limit) {
  Result<std::string> body = resp.ReadAll(limit, ctx);
  // The body is closed whether or not the read succeeded, so the stream is released on both paths.
  if (resp.Body) resp.Body->Close();
  return body;
}

// The running system's host information when the caller gave none.
corvcfg::Hostinfo DefaultHostinfo() {
  // Only OS is filled in, and BackendLogID stays empty, so doLogin refuses to register until
  // SetHostinfo supplies one.
  corvcfg::Hostinfo hi;
#ifdef _WIN32
  hi.OS = "windows";
#else
  hi.OS = "linux";
#endif
  return hi;
}

// Formats as "[{addr type} {addr type}]"; an empty list gives "[]".
std::string EndpointsString(const std::vector<corvcfg::Endpoint>& eps) {
  std::string s = "[";
  for (size_t i = 0; i < eps.size(); ++i) {
    if (i > 0) s += ' ';
    s += Sprintf("{%v %v}", eps[i].Addr, eps[i].Type);
  }
  return s + "]";
}

// The product's Noise HTTP client behind the seam.
class Cv2021RoundTripper final : public NoiseRoundTripper {
 public:
  // Owns the cv2021 client and forwards each call to it unchanged.
  explicit Cv2021RoundTripper(std::unique_ptr<cv2021::Client> c) : c_(std::move(c)) {}
  Result<cv2021::Response> Do(const Context& ctx, cv2021::Request req) override {
    return c_->Do(ctx, std::move(req));
  }
  Error Close() override { return c_->Close(); }
  void CloseIdleConnections() override { c_->CloseIdleConnections(); }

 private:
  std::unique_ptr<cv2021::Client> c_;
};

}  // namespace

Error UserVisibleError(std::string text) { return Error::Of(kErrUserVisible, std::move(text)); }

// Returns a copy taken under the lock, so a concurrent Store never changes a plan that a dial is
// already using.
std::optional<corvcfg::ControlDialPlan> DialPlanKeeper::Load() const {
  MutexLock l(mu_);
  return plan_;
}

void DialPlanKeeper::Store(corvcfg::ControlDialPlan plan) {
  MutexLock l(mu_);
  plan_ = std::move(plan);
}

Result<std::unique_ptr<Direct>> NewDirect(Options opts) {
  return Direct::create(std::move(opts), std::nullopt);
}

Result<std::unique_ptr<Direct>> Direct::NewWithTransport(Options opts, DirectTransport t) {
  return create(std::move(opts), std::move(t));
}

// Options are checked in this order, and the first missing one is the error returned; a Dialer
// without a network monitor is refused.
Result<std::unique_ptr<Direct>> Direct::create(Options opts, std::optional<DirectTransport> t) {
  if (opts.ServerURL.empty()) return Error::New("controlclient.New: no server URL specified");
  if (!opts.GetMachinePrivateKey) {
    return Error::New("controlclient.New: no GetMachinePrivateKey specified");
  }
  if (opts.Dialer == nullptr) return Error::New("controlclient.New: no Dialer specified");
  if (opts.Dialer->NetMon() == nullptr) {
    return Error::New("controlclient.New: Dialer has nil NetMon");
  }
  std::optional<corvcfg::Hostinfo> hi = std::move(opts.Hostinfo);
  // A moved-from optional may still hold a value, so it is reset explicitly; opts_ then never
  // carries Hostinfo, which lives only in hostinfo_.
  opts.Hostinfo.reset();
  std::unique_ptr<Direct> d(new Direct(std::move(opts), t ? std::move(*t) : DirectTransport{}));
  if (!hi) hi = DefaultHostinfo();
  // NetInfo is copied out first because SetHostinfo strips it; it is then stored separately
  // through SetNetInfo.
  std::optional<corvcfg::NetInfo> ni = hi->NetInfo;
  d->SetHostinfo(*hi);
  if (ni) d->SetNetInfo(*ni);
  return d;
}

Direct::Direct(Options opts, DirectTransport t)
    : opts_(std::move(opts)),
      server_url_([this] {
        std::string u = opts_.ServerURL;
        while (!u.empty() && u.back() == '/') u.pop_back();
        return u;
      }()),
      logf_(opts_.Logf ? opts_.Logf : StderrLogf()),
      clock_(opts_.Clock ? *opts_.Clock : RealClock()),
      transport_(std::move(t)),
      client_id_(++g_control_client_id),
      close_ctx_(WithCancel(Context::Background())) {
  // The HTTPS client is built only when no key loader was given; CloseIdleConnections is then set
  // too, replacing any given one.
  if (!transport_.LoadServerPubKeys) {
    cvdial::Dialer* dialer = opts_.Dialer;
    controlhttp::TLSConfig tls;
    tls.Store = opts_.CertStore;
    http_client_ = std::make_unique<controlhttp::HTTPClient>(
        [dialer](const Context& ctx, std::string_view network, std::string_view address) {
          return dialer->SystemDial(ctx, network, address);
        },
        tls);
    // The lambdas capture a raw pointer; http_client_ is owned by this Direct, so they stay valid
    // for its lifetime.
    controlhttp::HTTPClient* hc = http_client_.get();
    transport_.LoadServerPubKeys = [hc](const Context& ctx, std::string_view url) {
      return controlhttp::LoadServerPubKeys(ctx, *hc, url);
    };
    transport_.CloseIdleConnections = [hc] { hc->CloseIdleConnections(); };
  }
  if (!transport_.NewNoiseClient) {
    transport_.NewNoiseClient =
        [](cv2021::ClientOpts o) -> Result<std::shared_ptr<NoiseRoundTripper>> {
      Result<std::unique_ptr<cv2021::Client>> c = cv2021::Client::New(std::move(o));
      if (!c.ok()) return c.error();
      return std::shared_ptr<NoiseRoundTripper>(
          std::make_shared<Cv2021RoundTripper>(std::move(*c)));
    };
  }
  // Without a Bus, the bus client and all three publishers stay default-constructed.
  if (opts_.Bus != nullptr) {
    bus_client_ = opts_.Bus->Client("controlClient.direct");
    client_version_pub_ = eventbus::Publish<corvcfg::ClientVersion>(bus_client_);
    auto_update_pub_ = eventbus::Publish<AutoUpdate>(bus_client_);
    control_time_pub_ = eventbus::Publish<ControlTime>(bus_client_);
  }
  MutexLock l(mu_);
  // persist_ starts as a clone of Options.Persist, so later replacements never touch opts_.
  persist_ = std::make_shared<const persist::Persist>(opts_.Persist.Clone());
  auth_key_ = opts_.AuthKey;
}

Direct::~Direct() { (void)Close(); }

// closed_ makes Close idempotent. The Noise client is moved out under the lock but closed outside
// it, and afterwards getNoiseClient refuses to create another one.
Error Direct::Close() {
  std::shared_ptr<NoiseRoundTripper> nc;
  {
    MutexLock l(mu_);
    if (closed_) return {};
    closed_ = true;
    nc = std::move(noise_client_);
  }
  close_ctx_.cancel();
  bus_client_.Close();
  Error err;
  if (nc) err = nc->Close();
  if (transport_.CloseIdleConnections) transport_.CloseIdleConnections();
  return err;
}

// ---- What the node tells the server ----

corvcfg::Hostinfo Direct::hostinfoLocked() const {
  // Starts from a clone of the stored host information, or an empty one, then overwrites NetInfo
  // with the value kept by SetNetInfo.
  corvcfg::Hostinfo hi = hostinfo_ ? hostinfo_->Clone() : corvcfg::Hostinfo{};
  hi.NetInfo = netinfo_;
  return hi;
}

corvcfg::Hostinfo Direct::HostinfoForRequest() const {
  MutexLock l(mu_);
  return hostinfoLocked();
}

// NetInfo is cleared before the comparison, so a change only in NetInfo returns false here; the
// log line is written after the lock is released.
bool Direct::SetHostinfo(const corvcfg::Hostinfo& in) {
  corvcfg::Hostinfo hi = in.Clone();
  hi.NetInfo.reset();
  {
    MutexLock l(mu_);
    if (hostinfo_ && hostinfo_->Equal(hi)) return false;
    hostinfo_ = hi;
  }
  Result<std::string> j = JsonEncode(hi);
  logf_("[v1] HostInfo: %s", j.ok() ? *j : j.error().Text());
  return true;
}

bool Direct::SetNetInfo(const corvcfg::NetInfo& ni) {
  {
    MutexLock l(mu_);
    // Equality with the stored copy is the only check; when nothing changed, nothing is logged.
    if (netinfo_ && *netinfo_ == ni) return false;
    netinfo_ = ni.Clone();
  }
  logf_("NetInfo: %v", ni.String());
  return true;
}

bool Direct::SetTKAHead(std::string head) {
  {
    MutexLock l(mu_);
    if (tka_head_ == head) return false;
    tka_head_ = head;
  }
  logf_("tkaHead: %v", head);
  return true;
}

bool Direct::newEndpoints(const std::vector<corvcfg::Endpoint>& eps) {
  {
    MutexLock l(mu_);
    if (endpoints_ == eps) return false;
    endpoints_ = eps;
  }
  logf_("[v2] client.newEndpoints(%v)", EndpointsString(eps));
  return true;
}

// Read by doLogin: an expiry that is non-zero and already past forces a new node key.
void Direct::SetKeyExpiry(Time expiry) {
  MutexLock l(mu_);
  expiry_ = expiry;
}

std::shared_ptr<const persist::Persist> Direct::GetPersist() const {
  MutexLock l(mu_);
  return persist_;
}

std::optional<std::string> Direct::policyString(std::string_view name) const {
  // Without a policy client every setting reads as absent.
  if (!opts_.PolicyClient) return std::nullopt;
  return opts_.PolicyClient(name);
}

std::string Direct::requestURL(std::string_view path) const {
  std::string u = server_url_ + std::string(path);
  if (size_t i = u.find("http:"); i != std::string::npos) u.replace(i, 5, "https:");
  return u;
}

// ---- Login ----

Result<std::string> Direct::TryLogin(const Context& ctx, LoginFlags flags) {
  logf_("[v1] direct.TryLogin(flags=%v)", flags);
  LoginArgs args;
  args.flags = flags;
  return doLoginOrRegen(ctx, std::move(args));
}

Result<std::string> Direct::WaitLoginURL(const Context& ctx, std::string url) {
  logf_("[v1] direct.WaitLoginURL");
  LoginArgs args;
  args.url = std::move(url);
  return doLoginOrRegen(ctx, std::move(args));
}

// The persisted state is replaced with an empty one even when the exchange failed, so the node is
// logged out locally in any case.
Error Direct::TryLogout(const Context& ctx) {
  logf_("[v1] direct.TryLogout()");
  LoginArgs args;
  args.logout = true;
  LoginResult r = doLogin(ctx, args);
  logf_("[v1] TryLogout control response: mustRegen=%v, newURL=%v, err=%v", r.new_key_needed,
        r.url, r.err);
  MutexLock l(mu_);
  persist_ = std::make_shared<const persist::Persist>();
  return r.err;
}

// Runs at most two exchanges. When the first one asks for a new key, the second passes regen and
// the server's signature, so doLogin can re-sign it. A second request for a new key is not retried
// and returns an empty URL.
Result<std::string> Direct::doLoginOrRegen(const Context& ctx, LoginArgs args) {
  LoginResult r = doLogin(ctx, args);
  if (!r.err && r.new_key_needed) {
    args.regen = true;
    args.old_node_key_signature = std::move(r.node_key_signature);
    r = doLogin(ctx, args);
  }
  if (r.err) return r.err;
  return r.url;
}

Result<std::shared_ptr<NoiseRoundTripper>> Direct::getNoiseClient() {
  {
    MutexLock l(mu_);
    if (noise_client_) return noise_client_;
  }
  // The machine key is fetched outside the lock; the lock is then taken again and noise_client_ is
  // checked a second time.
  Result<key::MachinePrivate> mkey = opts_.GetMachinePrivateKey();
  if (!mkey.ok()) return Errorf("getMachinePrivKey: %w", mkey.error());
  if (mkey->IsZero()) return Error::New("getMachinePrivKey returned zero key");

  // Creating the client only checks its options (it dials on the first request), so it is done
  // under the lock: concurrent first users share one client.
  MutexLock l(mu_);
  if (noise_client_) return noise_client_;
  if (closed_) return Error::New("noise client closed");
  // server_noise_key_ is set only by doLogin's key fetch, so SetDNS or DoNoiseRequest before the
  // first login fails here.
  if (server_noise_key_.IsZero()) return Error::New("zero server noise key");
  cv2021::ClientOpts o;
  o.ServerURL = server_url_;
  o.PrivKey = *mkey;
  o.ServerPubKey = server_noise_key_;
  cvdial::Dialer* dialer = opts_.Dialer;
  o.Dialer = [dialer](const Context& c, std::string_view network, std::string_view address) {
    return dialer->SystemDial(c, network, address);
  };
  o.Logf = logf_;
  o.NetMon = dialer->NetMon();
  o.HealthTracker = opts_.HealthTracker;
  if (DialPlanKeeper* keeper = opts_.DialPlan) {
    // The keeper is read at each dial, so a plan stored after the client was created is still
    // used.
    o.DialPlan = [keeper] { return keeper->Load(); };
  }
  o.TLS.Store = opts_.CertStore;
  Result<std::shared_ptr<NoiseRoundTripper>> nc = transport_.NewNoiseClient(std::move(o));
  if (!nc.ok()) return nc.error();
  noise_client_ = *nc;
  return noise_client_;
}

// Runs one registration exchange. The returned LoginResult carries either an error, a request for
// a new key (with an optional signature), or an authentication URL, which is empty once the node
// is registered.
Direct::LoginResult Direct::doLogin(const Context& ctx, const LoginArgs& args) {
  LoginResult res;
  // Returns a copy of res with the error set, keeping any field already set, such as
  // new_key_needed in the context-error path.
  const auto fail = [&res](Error err) {
    res.err = std::move(err);
    return res;
  };

  // 1. A snapshot of what the registration needs.
  persist::Persist persist;
  key::NodePrivate trying_new_key;
  key::MachinePublic server_key, server_noise_key;
  corvcfg::Hostinfo hi;
  bool expired = false;
  std::string auth_key;
  {
    MutexLock l(mu_);
    persist = persist_->Clone();
    trying_new_key = trying_new_key_;
    server_key = server_legacy_key_;
    server_noise_key = server_noise_key_;
    hi = hostinfoLocked();
    // A zero expiry means no expiry, so expired stays false.
    expired = !expiry_.IsZero() && expiry_.Before(clock_.WallNow());
    auth_key = auth_key_;
  }
  std::string nl_credential;
  // Only with a splitter and a non-empty key is a network-lock credential separated out; otherwise
  // the auth key is sent whole.
  if (opts_.NetworkLock.SplitAuthKey && !auth_key.empty()) {
    std::tie(auth_key, nl_credential) = opts_.NetworkLock.SplitAuthKey(auth_key);
  }

  // 2. The machine key.
  Result<key::MachinePrivate> mkey = opts_.GetMachinePrivateKey();
  if (!mkey.ok()) {
    return fail(Errorf("getMachinePrivKey: %w", mkey.error()));
  }
  if (mkey->IsZero()) return fail(Error::New("getMachinePrivKey returned zero key"));
  const key::MachinePublic machine_pub = mkey->Public();

  // 3.
  bool regen = args.regen;
  // On logout, neither an expired key nor LoginInteractive forces regen.
  if (args.logout) {
    logf_("logging out...");
  } else {
    if (expired) {
      logf_("Old key expired -> regen=true");
      regen = true;
    }
    if (args.flags & LoginInteractive) {
      logf_("LoginInteractive -> regen=true");
      regen = true;
    }
  }
  logf_("doLogin(regen=%v, hasUrl=%v)", regen, !args.url.empty());

  // 4. The server's keys, once per Direct.
  if (server_key.IsZero()) {
    Result<corvcfg::OverTLSPublicKeyResponse> keys =
        transport_.LoadServerPubKeys(ctx, server_url_);
    if (!keys.ok()) return fail(keys.error());
    logf_("control server key from %s: cv2021=%s, legacy=%v", server_url_,
          keys->PublicKey.ShortString(), keys->LegacyPublicKey.ShortString());
    {
      MutexLock l(mu_);
      server_legacy_key_ = keys->LegacyPublicKey;
      server_noise_key_ = keys->PublicKey;
    }
    server_key = keys->LegacyPublicKey;
    server_noise_key = keys->PublicKey;
    if (transport_.CloseIdleConnections) transport_.CloseIdleConnections();
  }

  // 5.
  if (server_noise_key.IsZero()) {
    return fail(Error::New("control server is too old; no noise key"));
  }

  // 6. The node key to register.
  key::NodePrivate try_key;
  // Logout reuses the current key. A fresh login keeps the persisted key unless regen is set or
  // there is none. A follow-up of an authentication URL reuses the key held pending in
  // trying_new_key_.
  if (args.logout) {
    try_key = persist.PrivateNodeKey;
  } else if (args.url.empty()) {
    if (regen || persist.PrivateNodeKey.IsZero()) {
      logf_("Generating a new nodekey.");
      // The replaced key becomes OldPrivateNodeKey, so the server sees it as OldNodeKey and can
      // link the new key to it.
      persist.OldPrivateNodeKey = persist.PrivateNodeKey;
      try_key = key::NewNode();
    } else {
      try_key = persist.PrivateNodeKey;
    }
  } else {
    try_key = trying_new_key;
  }

  // 7.
  key::NodePublic old_node_key;
  if (!persist.OldPrivateNodeKey.IsZero()) old_node_key = persist.OldPrivateNodeKey.Public();

  // 8.
  if (persist.NetworkLockKey.IsZero()) persist.NetworkLockKey = key::NewNLPrivate();

  // 9.
  if (try_key.IsZero()) {
    // Reached on logout with no stored key, or on a follow-up when no key is pending.
    if (args.logout) return fail(Error::New("no nodekey to log out"));
    return fail(Error::New("tryingNewKey is empty, give up"));
  }
  const key::NodePublic node_pub = try_key.Public();

  // 10. The node-key signature (network lock).
  std::optional<corvcfg::MarshaledSignature> nks;
  // Re-signing needs both an old node key and the server's old signature, which comes only from
  // doLoginOrRegen's second pass; every other case signs with the credential, if any.
  if (old_node_key.IsZero() || !args.old_node_key_signature) {
    if (!nl_credential.empty() && opts_.NetworkLock.SignWithCredential) {
      Result<std::optional<corvcfg::MarshaledSignature>> s =
          opts_.NetworkLock.SignWithCredential(nl_credential, node_pub);
      if (!s.ok()) return fail(s.error());
      nks = std::move(*s);
    }
  } else if (opts_.NetworkLock.Resign) {
    Result<corvcfg::MarshaledSignature> s =
        opts_.NetworkLock.Resign(persist.NetworkLockKey, *args.old_node_key_signature, node_pub);
    if (!s.ok()) {
      // A failed re-sign is only logged, and the registration continues without a signature.
      logf_("Failed re-signing node-key signature: %v", s.error());
    } else {
      nks = std::move(*s);
    }
  }

  // 11.
  if (hi.BackendLogID.empty()) return fail(Error::New("hostinfo: BackendLogID missing"));

  // 12.
  std::string corvnet;
  if (auto v = policyString("Corvnet")) corvnet = *v;

  // 13.
  corvcfg::RegisterRequest req;
  req.NodeKey = node_pub;
  req.OldNodeKey = old_node_key;
  req.NLKey = persist.NetworkLockKey.Public();
  req.Hostinfo = std::move(hi);
  req.Followup = args.url;
  req.Ephemeral = (args.flags & LoginEphemeral) != 0;
  req.NodeKeySignature = nks;
  req.Corvnet = corvnet;
  if (args.logout) {
    // A fixed time in the past, so the server treats the current key as expired.
    req.Expiry = Time::Unix(123, 0);
  } else if (args.expiry) {
    req.Expiry = *args.expiry;
  }
  logf_("RegisterReq: onode=%v node=%v fup=%v nks=%v", old_node_key.ShortString(),
        node_pub.ShortString(), !args.url.empty(), nks.has_value() && !nks->empty());
  // Auth is attached only when an auth key remains after the split.
  if (!auth_key.empty()) {
    req.Auth.emplace();
    req.Auth->AuthKey = auth_key;
  }

  // 14. The device-certificate signature (with its timestamp).
  const std::string subject = policyString("MachineCertificateSubject").value_or("");
  const Time now = clock_.WallNow();  // rounded to whole seconds by the signature
  if (Error err = SignRegisterRequest(req, subject, opts_.CertStore.get(), now, server_url_,
                                      server_key, machine_pub)) {
    // Signing is not required: a missing configuration or certificate store is silent, other
    // errors are logged, and in every case the request is sent.
    if (!Is(err, kErrSignNotConfigured) && !Is(err, kErrNoCertStore)) {
      logf_("RegisterReq sign error: %v", err);
    }
  }

  // 15.
  const bool debug_register = envknob::Bool("CV_DEBUG_REGISTER");
  if (debug_register) {
    // The logged copy omits Auth and, being taken before the next line, the capability version.
    corvcfg::RegisterRequest shown = req;  // the copy drops the auth key
    shown.Auth.reset();
    Result<std::string> j = JsonEncodeIndent(shown, "", "\t");
    logf_("RegisterRequest: %s", j.ok() ? *j : j.error().Text());
  }
  req.Version = corvcfg::CurrentCapabilityVersion;
  Result<std::shared_ptr<NoiseRoundTripper>> nc = getNoiseClient();
  if (!nc.ok()) return fail(Errorf("getNoiseClient: %w", nc.error()));

  // 16.
  Result<std::string> body = JsonEncode(req);
  if (!body.ok()) return fail(body.error());
  cv2021::Request hreq;
  hreq.Method = "POST";
  hreq.URL = requestURL("/machine/register");
  hreq.Headers.emplace_back("Content-Type", "application/json");
  // The old key is added too; it is zero on a first registration.
  cv2021::AddLBHeader(hreq, old_node_key);
  cv2021::AddLBHeader(hreq, node_pub);
  hreq.Body = std::move(*body);
  Result<cv2021::Response> resp = (*nc)->Do(ctx, std::move(hreq));
  if (!resp.ok()) {
    return fail(Errorf("register request: %w", resp.error()));
  }

  // 17.
  if (resp->StatusCode != 200) {
    Result<std::string> msg = ReadBody(ctx, *resp, kMaxErrorBodyBytes);
    return fail(Error::New(Sprintf("register request: http %d: %.200s", resp->StatusCode,
                                   TrimSpace(msg.ok() ? *msg : std::string()))));
  }

  // 18.
  Result<std::string> rbody = ReadBody(ctx, *resp, kMaxRegisterResponseBytes);
  corvcfg::RegisterResponse rr;
  // A read error and a JSON error are reported the same way.
  Error derr = rbody.ok() ? JsonDecode(*rbody, rr) : rbody.error();
  if (derr) {
    logf_("error decoding RegisterResponse with server key %s and machine key %s: %v",
          server_noise_key, machine_pub, derr);
    return fail(Error::New(Sprintf("register request: %v", derr)));
  }
  if (debug_register) {
    Result<std::string> j = JsonEncodeIndent(rr, "", "\t");
    logf_("RegisterResponse: %s", j.ok() ? *j : j.error().Text());
  }

  // 19.
  logf_("RegisterReq: got response; nodeKeyExpired=%v, machineAuthorized=%v; authURL=%v",
        rr.NodeKeyExpired, rr.MachineAuthorized, !rr.AuthURL.empty());

  // 20.
  if (!rr.Error.empty()) return fail(UserVisibleError(rr.Error));

  // 21.
  if (rr.NodeKeySignature && !rr.NodeKeySignature->empty()) {
    res.new_key_needed = true;
    res.node_key_signature = rr.NodeKeySignature;
    return res;
  }

  // 22.
  if (rr.NodeKeyExpired) {
    // A key generated for this exchange should not be expired, so this combination is an error
    // rather than a retry.
    if (regen) {
      return fail(Error::New(
          Sprintf("weird: regen=true but server says NodeKeyExpired: %v", node_pub)));
    }
    logf_("server reports new node key %v has expired", node_pub.ShortString());
    res.new_key_needed = true;
    return res;
  }

  // 23.
  persist.UserProfile.ID = rr.User.ID;
  persist.UserProfile.LoginName = rr.Login.LoginName;
  persist.UserProfile.DisplayName = rr.Login.DisplayName;
  persist.UserProfile.ProfilePicURL = rr.Login.ProfilePicURL;

  // 24.
  if (!rr.AuthURL.empty()) {
    logf_("AuthURL is %v", rr.AuthURL);
  } else {
    logf_("[v1] No AuthURL");
  }

  // 25.
  {
    MutexLock l(mu_);
    // With an authentication URL, the key waits in trying_new_key_ and PrivateNodeKey stays
    // unchanged until the follow-up succeeds; without one, the key is adopted. Holders of an
    // earlier GetPersist pointer keep the old snapshot.
    if (!rr.AuthURL.empty()) {
      trying_new_key_ = try_key;
    } else {
      persist.PrivateNodeKey = try_key;
    }
    persist_ = std::make_shared<const persist::Persist>(std::move(persist));
  }

  // 26.
  if (Error err = ctx.Err()) {
    res.new_key_needed = regen;
    return fail(err);
  }
  res.url = rr.AuthURL;
  return res;
}

// ---- Other requests ----

Result<cv2021::Response> Direct::DoNoiseRequest(const Context& ctx, cv2021::Request req) {
  // Shares the same lazily created Noise client as registration, so it fails until a login has
  // fetched the server keys.
  Result<std::shared_ptr<NoiseRoundTripper>> nc = getNoiseClient();
  if (!nc.ok()) return nc.error();
  return (*nc)->Do(ctx, std::move(req));
}

Error Direct::SetDNS(const Context& ctx, const corvcfg::SetDNSRequest& req) {
  Result<std::shared_ptr<NoiseRoundTripper>> nc = getNoiseClient();
  if (!nc.ok()) return nc.error();
  Result<std::string> body = JsonEncode(req);
  if (!body.ok()) return body.error();
  cv2021::Request hreq;
  hreq.Method = "POST";
  hreq.URL = requestURL("/machine/set-dns");
  hreq.Headers.emplace_back("Content-Type", "application/json");
  // The load-balancer header carries the node key named in the request.
  cv2021::AddLBHeader(hreq, req.NodeKey);
  hreq.Body = std::move(*body);
  Result<cv2021::Response> resp = (*nc)->Do(ctx, std::move(hreq));
  if (!resp.ok()) return resp.error();
  if (resp->StatusCode != 200) {
    Result<std::string> msg = ReadBody(ctx, *resp, kMaxErrorBodyBytes);
    return Error::New(
        Sprintf("set-dns response: %v, %.200s", resp->Status, msg.ok() ? *msg : std::string()));
  }
  Result<std::string> rbody = ReadBody(ctx, *resp, kMaxRegisterResponseBytes);
  // The answer is read up to the register limit and must decode as JSON, but its contents are
  // discarded.
  RawJSON out;  // the answer has no field the node reads; it must still be JSON
  Error derr = rbody.ok() ? JsonDecode(*rbody, out) : rbody.error();
  if (derr) return Error::New(Sprintf("error decoding SetDNSResponse: %v", derr));
  return {};
}

}  // namespace nyx::controlclient
