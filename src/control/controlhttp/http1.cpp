// HTTP/1.1 with Boost.Beast over platform::Conn: the upgrade exchange, the ordinary HTTP(S)
// client and the key fetch. Beast stays in this one translation unit.

#include "control/controlhttp/http1.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/base64.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/mutex.h"
#include "control/controlhttp/dialer.h"
#include "net/cvdial/beast_stream.h"
#include "types/key/machine.h"

namespace nyx::controlhttp {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;

// Informational answers (100 Continue and the like) skipped before the real one, at most.
constexpr int kMaxInterimResponses = 5;

// Beast's view of a platform::Conn, with the reason a failed exchange gives its caller.
class BeastStream : public cvdial::BeastConnStream {
 public:
  using cvdial::BeastConnStream::BeastConnStream;

  // Why the stream broke: the connection's error, the context's, the end of the stream, or what
  // the parser refused.
  Error Why(const error_code& ec) const {
    // The connection's own recorded error is checked first, then the context's, so a failed read
    // or a cancellation is reported as itself rather than as whatever code Beast derived from it.
    if (ConnError()) return ConnError();
    if (Ctx().Done()) return Ctx().Err();
    // A close before or inside a head ends up here, so the caller sees plain EOF ("closed mid
    // head" in the tests).
    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == http::error::partial_message) {
      return Error::Of(platform::kErrEOF);
    }
    // header_limit comes from the parser and buffer_overflow from the flat_buffer capped at the
    // same size; both mean an oversized head, for example "exceeded 32768 bytes" with 32 << 10.
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      return Error::New(Sprintf("server response headers exceeded %d bytes; aborted", kMaxResponseHeaderBytes));
    }
    // Any other code lands here, including the bad_status that ReadFinalHead returns after too
    // many interim answers.
    return Error::New(Sprintf("malformed HTTP response: %s", ec.message()));
  }
};

// A connection whose first reads return bytes that were read from it ahead of time.
class PrefixConn final : public platform::Conn {
 public:
  // Takes ownership of c. An empty prefix makes every read go straight to c.
  PrefixConn(std::unique_ptr<platform::Conn> c, std::string prefix) : c_(std::move(c)), prefix_(std::move(prefix)) {}
  ~PrefixConn() override { (void)c_->Close(); }

  // A read is served from the prefix or from the connection, never from both. With a three-byte
  // prefix and an eight-byte buf, the first read returns 3 and the next one reaches c_.
  Result<size_t> Read(std::span<uint8_t> buf, const Context& ctx) override {
    {
      MutexLock lock(mu_);
      if (off_ < prefix_.size()) {
        const size_t n = std::min(buf.size(), prefix_.size() - off_);
        std::copy_n(prefix_.data() + off_, n, buf.data());
        off_ += n;
        // Once drained, the prefix's memory is released and off_ returns to 0, so the check above
        // stays false from then on.
        if (off_ == prefix_.size()) std::string().swap(prefix_), off_ = 0;
        return n;
      }
    }
    // The lock is already released here, so a blocking read on c_ does not hold mu_.
    return c_->Read(buf, ctx);
  }
  // Only reads see the prefix; writes pass through untouched.
  Result<size_t> Write(std::span<const uint8_t> buf, const Context& ctx) override { return c_->Write(buf, ctx); }
  Error Close() override { return c_->Close(); }
  AddrPort LocalAddr() const override { return c_->LocalAddr(); }
  AddrPort RemoteAddr() const override { return c_->RemoteAddr(); }
  std::string Network() const override { return c_->Network(); }

 private:
  const std::unique_ptr<platform::Conn> c_;
  Mutex mu_;
  std::string prefix_ NYX_GUARDED_BY(mu_);
  size_t off_ NYX_GUARDED_BY(mu_) = 0;
};

// "200 OK": the status code and the reason as the server sent them.
template <class Header>
std::string StatusText(const Header& h) {
  // With an empty reason only the number is shown, for example "503".
  if (h.reason().empty()) return std::to_string(h.result_int());
  return Sprintf("%d %s", h.result_int(), std::string_view(h.reason()));
}

// Reads answer heads into `parser` until one is final (a switch of protocols is final),
// skipping a few informational ones. The parser is made afresh for each head; `no_body` says
// the final answer has none whatever its head says (the answer to HEAD).
template <class Body>
error_code ReadFinalHead(BeastStream& s, beast::flat_buffer& buf,
                         std::optional<http::response_parser<Body>>& parser, bool no_body = false) {
  // The flat_buffer persists across iterations, so bytes already read past one interim head feed
  // the next parse. Only the parser is recreated, because a Beast parser is not reused once a head
  // is complete.
  for (int interim = 0;; ++interim) {
    parser.emplace();
    // With skip set, the parser treats the answer as having no body, so a HEAD answer's
    // Content-Length does not make it wait for bytes.
    parser->skip(no_body);
    parser->header_limit(kMaxResponseHeaderBytes);
    parser->body_limit(boost::none);  // the caller bounds what it keeps
    error_code ec;
    http::read_header(s, buf, *parser, ec);
    if (ec) return ec;
    const unsigned code = parser->get().result_int();
    // Codes below 100 or from 200 up are final, and so is 101. Every other 1xx code is interim and
    // is skipped.
    if (code < 100 || code >= 200 || code == 101) return {};
    // Tracing kMaxInterimResponses = 5: interim heads number 0 through 3 are skipped, and the
    // fifth one (interim 4, so 4 + 1 >= 5) aborts with bad_status.
    if (interim + 1 >= kMaxInterimResponses) return http::error::bad_status;
  }
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // Unequal lengths return false before any comparison. The cast to unsigned char keeps
  // std::tolower defined for bytes above 127.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A request's URL, taken apart.
struct Target {
  bool tls = false;
  std::string host;       // as dialed: no brackets
  // Always filled: the explicit port, or 443 for https and 80 for http.
  std::string port;
  std::string authority;  // the Host header
  std::string path;       // path and query
};

Result<Target> ParseTarget(std::string_view url) {
  // Only an absolute URI with a scheme is accepted, so a relative reference fails here.
  boost::system::result<boost::urls::url_view> u = boost::urls::parse_absolute_uri(url);
  if (!u) return Error::New(Sprintf("parse %q: %s", url, u.error().message()));
  Target t;
  // The scheme is compared without regard to case, so "HTTPS" counts as TLS.
  if (EqualFoldASCII(u->scheme(), "https")) {
    t.tls = true;
  } else if (!EqualFoldASCII(u->scheme(), "http")) {
    return Error::New(Sprintf("unsupported protocol scheme %q", std::string_view(u->scheme())));
  }
  t.host = std::string(u->encoded_host_address());
  if (t.host.empty()) return Error::New("http: no Host in request URL");
  if (u->has_userinfo()) return Error::New(Sprintf("parse %q: user information is not supported", url));
  t.port = u->has_port() && !u->port().empty() ? std::string(u->port()) : (t.tls ? "443" : "80");
  // The port is kept as written and brackets stay, for example "[::1]:8080".
  t.authority = std::string(u->encoded_host_and_port());
  t.path = std::string(u->encoded_path());
  if (t.path.empty()) t.path = "/";
  // The query is re-attached, giving for example "/big?a=1".
  if (u->has_query()) t.path += "?" + std::string(u->encoded_query());
  return t;
}

std::string MethodTitle(std::string_view method) {
  std::string s(method);
  // Only characters from the second one on are lowered: "GET" becomes "Get", as in the error
  // texts. An empty method stays empty.
  for (size_t i = 1; i < s.size(); ++i) s[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
  return s;
}

// A read of the key answer's body failed (after its head arrived).
constexpr ErrorKind kErrReadingBody{"reading the response body"};

}  // namespace

// ---- The upgrade ----

Result<std::unique_ptr<platform::Conn>> UpgradeConn(const Context& ctx, std::unique_ptr<platform::Conn> conn,
                                                    std::string_view authority,
                                                    std::span<const uint8_t> initiation) {
  // Every failure path goes through here, so conn is closed whenever no stream is returned.
  const auto fail = [&](Error err) -> Result<std::unique_ptr<platform::Conn>> {
    (void)conn->Close();
    return err;
  };
  // The last argument, 11, is HTTP/1.1. An empty_body request is written without Content-Length.
  http::request<http::empty_body> req(http::verb::post, kUpgradePath, 11);
  req.set(http::field::host, authority);
  req.set(http::field::upgrade, kUpgradeProtocol);
  req.set(http::field::connection, "upgrade");
  req.set(kHandshakeHeader, base64::StdEncoding.EncodeToString(initiation));

  // The stream only borrows *conn. Ownership stays in conn, so it can be moved into the PrefixConn
  // later.
  BeastStream s(*conn, ctx);
  error_code ec;
  http::write(s, req, ec);
  if (ec) return fail(s.Why(ec));

  // The answer's head may arrive together with what follows it (the Noise answer): the buffer
  // keeps those bytes for the stream handed on.
  beast::flat_buffer buf(kMaxResponseHeaderBytes);
  // No body is read from the final answer: a 101 has none, and anything other than 101 is rejected
  // right after.
  std::optional<http::response_parser<http::empty_body>> parser;
  ec = ReadFinalHead(s, buf, parser);
  if (ec) return fail(s.Why(ec));
  const auto& res = parser->get();
  if (res.result_int() != 101) return fail(Error::New(Sprintf("unexpected HTTP response: %s", StatusText(res))));
  // The protocol must match exactly, case included. A missing header yields an empty view and the
  // message shows "".
  const std::string_view upgrade = res[http::field::upgrade];
  if (upgrade != kUpgradeProtocol) {
    return fail(Error::New(Sprintf("server switched to unexpected protocol %q", upgrade)));
  }
  // Whatever the parser left unconsumed in buf (the server's first handshake bytes and possibly
  // records) becomes the prefix. Dropping it would lose data the handshake needs.
  std::string rest(static_cast<const char*>(buf.data().data()), buf.size());
  return std::unique_ptr<platform::Conn>(std::make_unique<PrefixConn>(std::move(conn), std::move(rest)));
}

// ---- The ordinary client ----

std::string HTTPResponse::Get(std::string_view name) const {
  // The search is a linear scan without regard to case, and the first match wins. A missing field
  // and an empty value both give "".
  for (const auto& [n, v] : Headers) {
    if (EqualFoldASCII(n, name)) return v;
  }
  return {};
}

struct HTTPClient::Impl {
  DialFunc dial;
  TLSConfig tls;
  Mutex mu;
  // One idle connection per scheme, host and port.
  std::map<std::string, std::unique_ptr<platform::Conn>> idle NYX_GUARDED_BY(mu);

  // Removing the entry hands the connection to exactly one request; it only comes back through
  // putIdle.
  std::unique_ptr<platform::Conn> takeIdle(const std::string& key) NYX_EXCLUDES(mu) {
    MutexLock lock(mu);
    auto it = idle.find(key);
    if (it == idle.end()) return nullptr;
    std::unique_ptr<platform::Conn> c = std::move(it->second);
    idle.erase(it);
    return c;
  }
  void putIdle(const std::string& key, std::unique_ptr<platform::Conn> c) NYX_EXCLUDES(mu) {
    {
      MutexLock lock(mu);
      // operator[] creates an empty slot when the key is new. An occupied slot means the new
      // connection is surplus.
      std::unique_ptr<platform::Conn>& slot = idle[key];
      if (!slot) {
        slot = std::move(c);
        return;
      }
    }
    (void)c->Close();
  }

  Result<std::unique_ptr<platform::Conn>> connect(const Context& ctx, const Target& t) {
    if (!dial) return Error::New("no dial function");
    Result<std::unique_ptr<platform::Conn>> c = dial(ctx, "tcp", platform::JoinHostPort(t.host, t.port));
    if (!c.ok() || !t.tls) return c;
    // A copy is made, so the shared config is untouched. ServerName defaults to this request's
    // host only when it is unset.
    TLSConfig cfg = tls;
    if (cfg.ServerName.empty()) cfg.ServerName = t.host;
    return TLSClient(ctx, std::move(*c), cfg);
  }
};

HTTPClient::HTTPClient(DialFunc dial, TLSConfig tls) : impl_(std::make_unique<Impl>()) {
  impl_->dial = std::move(dial);
  impl_->tls = std::move(tls);
}

HTTPClient::~HTTPClient() { CloseIdleConnections(); }

void HTTPClient::CloseIdleConnections() {
  // Swapping under the lock and closing outside it keeps slow Close calls from blocking takeIdle
  // and putIdle.
  std::map<std::string, std::unique_ptr<platform::Conn>> all;
  {
    MutexLock lock(impl_->mu);
    all.swap(impl_->idle);
  }
  for (auto& [key, c] : all) (void)c->Close();
}

Result<HTTPResponse> HTTPClient::Do(const Context& ctx, const HTTPRequest& req, size_t max_body) {
  const auto fail = [&](const Error& cause) -> Result<HTTPResponse> {
    return Errorf("%s %q: %w", MethodTitle(req.Method), req.URL, cause);
  };
  Result<Target> t = ParseTarget(req.URL);
  if (!t.ok()) return fail(t.error());

  http::request<http::string_body> msg;
  msg.version(11);
  msg.method_string(req.Method);
  msg.target(t->path);
  msg.set(http::field::host, t->authority);
  for (const auto& [name, value] : req.Headers) {
    // These three headers are set by the client itself: Host above, and the length through
    // prepare_payload, so the caller's versions are dropped.
    if (EqualFoldASCII(name, "Host") || EqualFoldASCII(name, "Content-Length") ||
        EqualFoldASCII(name, "Transfer-Encoding")) {
      continue;  // the client's own
    }
    msg.insert(name, value);
  }
  msg.body() = req.Body;
  msg.prepare_payload();
  const std::string key = (t->tls ? "https://" : "http://") + platform::JoinHostPort(t->host, t->port);
  const bool replayable = req.Method == "GET" || req.Method == "HEAD";

  // At most one retry: broken only allows a retry when attempt is 0, so on the second pass any
  // error is returned.
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<platform::Conn> conn = impl_->takeIdle(key);
    const bool reused = conn != nullptr;
    if (!conn) {
      Result<std::unique_ptr<platform::Conn>> c = impl_->connect(ctx, *t);
      if (!c.ok()) return fail(c.error());
      conn = std::move(*c);
    }
    BeastStream s(*conn, ctx);
    // A kept connection the server closed while idle answers nothing: send once more on a new
    // one when repeating is harmless.
    const auto broken = [&](const error_code& ec) -> std::optional<Error> {
      (void)conn->Close();
      // A retry happens only for an idle connection on the first attempt, when the server has sent
      // zero bytes, for a GET or HEAD, and while the context is still live. Otherwise the error is
      // reported.
      if (reused && attempt == 0 && s.BytesRead() == 0 && replayable && !ctx.Done()) return std::nullopt;
      return s.Why(ec);
    };

    error_code ec;
    http::write(s, msg, ec);
    if (ec) {
      if (std::optional<Error> err = broken(ec)) return fail(*err);
      continue;
    }
    beast::flat_buffer buf(kMaxResponseHeaderBytes);
    std::optional<http::response_parser<http::buffer_body>> parser;
    // The final argument is true for HEAD so the body is skipped.
    ec = ReadFinalHead(s, buf, parser, req.Method == "HEAD");
    if (ec) {
      if (std::optional<Error> err = broken(ec)) return fail(*err);
      continue;
    }

    HTTPResponse out;
    out.StatusCode = static_cast<int>(parser->get().result_int());
    out.Status = StatusText(parser->get());
    // All fields are copied in the order received, duplicates included.
    for (const auto& f : parser->get()) out.Headers.emplace_back(std::string(f.name_string()), std::string(f.value()));

    // The body, up to max_body; past that the rest is left unread and the connection dropped.
    bool cut = false;
    std::array<char, 16 << 10> chunk;
    while (!parser->is_done()) {
      // The bound is checked before each read, and only while the message is unfinished. A body
      // that ends exactly at max_body is therefore not marked cut. A max_body of 0 cuts at once
      // unless the parser is already done.
      if (out.Body.size() >= max_body) {
        cut = true;
        break;
      }
      auto& body = parser->get().body();
      // buffer_body writes into chunk. Afterwards body.size holds the space left, so the bytes
      // read are chunk.size() - body.size.
      body.data = chunk.data();
      body.size = chunk.size();
      http::read(s, buf, *parser, ec);
      // need_buffer only means the chunk filled up before the message ended, so it is not an
      // error.
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        (void)conn->Close();
        // Tagging the error with kErrReadingBody lets LoadServerPubKeys tell a broken body apart
        // from a failed request.
        return fail(Error::Of(kErrReadingBody, s.Why(ec).Text()));
      }
      const size_t n = chunk.size() - body.size;
      // Appends at most up to the bound. With max_body 65536 and 16384-byte chunks, four reads
      // fill the body and the fifth check cuts it.
      out.Body.append(chunk.data(), std::min(n, max_body - out.Body.size()));
    }
    // The connection is pooled only after a fully read answer that keeps the connection alive and
    // is not delimited by EOF. No extra bytes may remain in buf, since they would belong to no
    // request, and the answer must not be a protocol switch.
    const bool reusable = !cut && parser->is_done() && parser->get().keep_alive() && !parser->need_eof() &&
                          buf.size() == 0 && out.StatusCode != 101;
    if (reusable) {
      // putIdle may still close the connection if the slot for this key is already taken.
      impl_->putIdle(key, std::move(conn));
    } else {
      (void)conn->Close();
    }
    return out;
  }
}

// ---- The key fetch ----

Result<corvcfg::OverTLSPublicKeyResponse> ParseServerPubKeys(std::string_view body) {
  corvcfg::OverTLSPublicKeyResponse keys;
  // JSON is tried first. The legacy form is parsed only if decoding fails.
  const Error json_err = JsonDecode(body, keys);
  if (!json_err) return keys;
  Result<key::MachinePublic> legacy = key::ParseMachinePublicUntyped(body);
  // With both forms failing, the joined error carries two causes, one per form.
  if (!legacy.ok()) return Join({json_err, legacy.error()});
  corvcfg::OverTLSPublicKeyResponse out;
  // Only the legacy key is set; PublicKey keeps its default, which the tests check with IsZero.
  out.LegacyPublicKey = *legacy;
  return out;
}

Result<corvcfg::OverTLSPublicKeyResponse> LoadServerPubKeys(const Context& ctx, HTTPClient& client,
                                                            std::string_view server_url) {
  HTTPRequest req;
  req.URL = Sprintf("%s/key?v=%d", server_url, corvcfg::CurrentCapabilityVersion);
  // The URL is parsed up front only to give a bad server_url its own "create control key request"
  // prefix; Do parses it again.
  if (Result<Target> t = ParseTarget(req.URL); !t.ok()) {
    return Errorf("create control key request: %v", t.error());
  }
  // A body larger than kMaxKeyBodyBytes is silently cut, so its JSON later fails to decode instead
  // of erroring here.
  Result<HTTPResponse> res = client.Do(ctx, req, kMaxKeyBodyBytes);
  if (!res.ok()) {
    // A body that broke after the head is reported as "fetch control key response". Every other
    // failure is reported as "fetch control key".
    if (Is(res.error(), kErrReadingBody)) return Errorf("fetch control key response: %v", res.error());
    return Errorf("fetch control key: %v", res.error());
  }
  // A non-200 answer gives, for example, "fetch control key: 503 Service Unavailable", and its
  // body is ignored.
  if (res->StatusCode != 200) return Errorf("fetch control key: %v", res->Status);
  return ParseServerPubKeys(res->Body);
}

}  // namespace nyx::controlhttp
