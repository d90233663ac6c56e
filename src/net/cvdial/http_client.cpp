/*
 * Implements HTTPClient: Do validates the method, URL and headers before any dial, builds a Beast
 * request, then loops over attempts, each taking an idle connection from the per-host pool or
 * dialing one through the transport's Dial. The response is read with a Beast parser bounded by
 * the transport's header and body limits, skipping a bounded number of 1xx answers, and copied
 * into HTTPResponse. A connection goes back to the pool only when the exchange left it at a clean
 * message boundary; an error closes it. The pool map idle_ is guarded by mu_, and the pool methods
 * close connections only after releasing it.
 */
#include "net/cvdial/http_client.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/system_error.hpp>

#include "base/fmt.h"
#include "net/cvdial/beast_stream.h"

namespace nyx::cvdial {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

// At most this many informational (1xx) answers are skipped before the final one.
constexpr int kMaxInterimResponses = 5;
// What a read asks the connection for at a time, beyond the header.
constexpr size_t kReadChunkBytes = 64 * 1024;

using ConnStream = BeastConnStream;

// "Get", "Post": how a request is named in its errors.
std::string MethodTitle(std::string_view method) {
  // Keeps the first character and lowercases the rest, so "POST" gives "Post" and "GE T" gives "Ge
  // t"; a lowercase first letter stays lowercase.
  std::string s(method);
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] >= 'A' && s[i] <= 'Z') s[i] = static_cast<char>(s[i] - 'A' + 'a');
  }
  return s;
}

// The token characters of HTTP/1.1 field names and methods: letters, digits and the listed
// symbols.
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// An empty string is not a token, so an empty method or header name is rejected.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// Visible ASCII and beyond, spaces and tabs; no control characters (no CR or LF that would end
// the line early).
bool IsFieldValue(std::string_view s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes 0x80 and above pass because the test is on the unsigned value.
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  return true;
}

// Folds only A-Z, so bytes outside ASCII letters must match exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

struct Target {
  std::string authority;  // as written: the Host header
  std::string hostport;   // what is dialed
  std::string path;       // request target: path and query
};

Result<Target> ParseURL(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  // Runs before the scheme check, so a URL containing CR, LF or a space never reaches the request
  // line.
  if (!IsFieldValue(url) || url.find(' ') != std::string_view::npos) {
    return Error::New(Sprintf("invalid URL %q", url));
  }
  // The scheme matches case-insensitively; the error names the text before the first colon, such
  // as "https", or nothing when there is no colon.
  if (url.size() < kScheme.size() || !EqualFoldASCII(url.substr(0, kScheme.size()), kScheme)) {
    const size_t colon = url.find(':');
    return Error::New(Sprintf("unsupported protocol scheme %q", colon == std::string_view::npos ? "" : url.substr(0, colon)));
  }
  std::string_view rest = url.substr(kScheme.size());
  // The fragment is dropped and never sent to the server.
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  const size_t end = rest.find_first_of("/?");
  Target t;
  t.authority = std::string(rest.substr(0, end));
  if (end == std::string_view::npos) {
    t.path = "/";
  } else {
    // A query right after the authority gets a leading "/" so the request target is valid.
    t.path = rest[end] == '?' ? "/" + std::string(rest.substr(end)) : std::string(rest.substr(end));
  }
  if (t.authority.empty()) return Error::New("http: no Host in request URL");
  if (t.authority.find('@') != std::string::npos) return Error::New(Sprintf("invalid URL %q: user information is not supported", url));
  // A port is there when the last colon follows any closing bracket.
  const size_t colon = t.authority.rfind(':');
  const size_t bracket = t.authority.rfind(']');
  // For "[fd7a:115c:a1e0::2]" the last colon sits before ']', so ":80" is appended; for
  // "[fd7a:115c:a1e0::2]:8080" it follows ']' and the port is kept.
  const bool has_port = colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
  t.hostport = has_port ? t.authority : t.authority + ":80";
  return t;
}

// The methods Do may send a second time after a kept connection turns out dead.
bool Replayable(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

// Looks at the request's own headers: a caller that sent Connection: close gets the connection
// closed instead of pooled.
bool AsksToClose(const Header& h) {
  for (const auto& [name, value] : h) {
    if (EqualFoldASCII(name, "Connection") && EqualFoldASCII(value, "close")) return true;
  }
  return false;
}

}  // namespace

// Linear scan returning the first match; an absent header and an empty value both give an empty
// string.
std::string HTTPResponse::Get(std::string_view name) const {
  for (const auto& [n, v] : Headers) {
    if (EqualFoldASCII(n, name)) return v;
  }
  return {};
}

HTTPClient::HTTPClient(HTTPTransport transport) : t_(std::move(transport)) {}

HTTPClient::~HTTPClient() { CloseIdleConnections(); }

// Pops from the back, the most recently returned, dropping those idle longer than IdleConnTimeout
// until a fresh one is found; with the default 90 s, one idle for 100 s is closed and the next is
// tried.
std::unique_ptr<platform::Conn> HTTPClient::takeIdle(const std::string& hostport) {
  std::vector<std::unique_ptr<platform::Conn>> stale;
  std::unique_ptr<platform::Conn> found;
  {
    MutexLock lock(mu_);
    auto it = idle_.find(hostport);
    if (it == idle_.end()) return nullptr;
    const MonoTime now = t_.clock->Now();
    // The most recently used first: the one least likely to have been closed by the server.
    while (!it->second.empty() && !found) {
      Idle idle = std::move(it->second.back());
      it->second.pop_back();
      if (now - idle.since > t_.IdleConnTimeout) {
        stale.push_back(std::move(idle.conn));
      } else {
        found = std::move(idle.conn);
      }
    }
    // Removing an emptied host entry keeps the map from holding every host ever contacted.
    if (it->second.empty()) idle_.erase(it);
  }
  // Stale connections are closed after the lock is released so a slow close does not hold up other
  // requests.
  for (auto& c : stale) (void)c->Close();
  return found;
}

void HTTPClient::putIdle(const std::string& hostport, std::unique_ptr<platform::Conn> conn) {
  {
    MutexLock lock(mu_);
    std::vector<Idle>& list = idle_[hostport];
    // With the default limit of 2, a third connection returned to the same host is closed rather
    // than kept.
    if (list.size() < t_.MaxIdleConnsPerHost) {
      list.push_back({std::move(conn), t_.clock->Now()});
      return;
    }
  }
  (void)conn->Close();
}

void HTTPClient::CloseIdleConnections() {
  std::map<std::string, std::vector<Idle>> all;
  {
    MutexLock lock(mu_);
    // Swapping under the lock empties the pool at once; connections in flight with Do are not in
    // the map and stay open.
    all.swap(idle_);
  }
  for (auto& [hostport, list] : all) {
    for (Idle& idle : list) (void)idle.conn->Close();
  }
}

size_t HTTPClient::IdleConnections() const {
  MutexLock lock(mu_);
  size_t n = 0;
  for (const auto& [hostport, list] : idle_) n += list.size();
  return n;
}

Result<HTTPResponse> HTTPClient::Do(const Context& ctx, const HTTPRequest& req) {
  const auto fail = [&](const Error& cause) {
    return Errorf("%s %q: %w", MethodTitle(req.Method), req.URL, cause);
  };
  // All validation happens before takeIdle or Dial, so a bad request never opens a connection.
  if (!IsToken(req.Method)) return fail(Error::New(Sprintf("invalid method %q", req.Method)));
  Result<Target> target = ParseURL(req.URL);
  if (!target) return fail(target.error());

  http::request<http::string_body> msg;
  msg.version(11);
  msg.method_string(req.Method);
  msg.target(target->path);
  // Host carries the authority as written, brackets and port included, not the port-filled
  // hostport.
  msg.set(http::field::host, target->authority);
  for (const auto& [name, value] : req.Headers) {
    if (!IsToken(name) || !IsFieldValue(value)) return fail(Error::New(Sprintf("invalid header field %q", name)));
    // The client sets these itself, so the caller's copies are dropped to keep the framing
    // consistent with the body.
    if (EqualFoldASCII(name, "Host") || EqualFoldASCII(name, "Content-Length") ||
        EqualFoldASCII(name, "Transfer-Encoding")) {
      continue;  // the client's own
    }
    msg.insert(name, value);
  }
  msg.body() = req.Body;
  // Sets Content-Length from the body, e.g. a 3-byte body sends "Content-Length: 3".
  msg.prepare_payload();
  const bool head = req.Method == "HEAD";

  // Only broken returning nothing continues the loop, and that needs attempt 0, so there are at
  // most two attempts.
  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    std::unique_ptr<platform::Conn> conn = takeIdle(target->hostport);
    if (conn) {
      reused = true;
    } else {
      if (!t_.Dial) return fail(Error::New("no dial function"));
      Result<std::unique_ptr<platform::Conn>> dialed = t_.Dial(ctx, "tcp", target->hostport);
      if (!dialed) return fail(dialed.error());
      conn = std::move(*dialed);
    }

    // Reads and writes on conn go through this stream, which ties them to ctx and counts bytes
    // read.
    ConnStream stream(*conn, ctx);
    // Any error ends the connection; the request is repeated on a new one only when the server
    // sent nothing on a kept connection (it closed it while idle) and repeating is harmless.
    const auto broken = [&](Error cause) -> std::optional<Error> {
      (void)conn->Close();
      if (reused && attempt == 0 && stream.BytesRead() == 0 && Replayable(req.Method) && !ctx.Done()) {
        return std::nullopt;
      }
      return cause;
    };
    // Prefers the connection's own error, then cancellation of ctx; a clean end of stream becomes
    // kErrEOF, and any other parse error becomes "malformed HTTP response: <message>".
    const auto streamError = [&](const error_code& ec) {
      if (stream.ConnError()) return stream.ConnError();
      if (ctx.Done()) return ctx.Err();
      if (ec == http::error::end_of_stream) return Error::Of(platform::kErrEOF);
      return Error::New(Sprintf("malformed HTTP response: %s", ec.message()));
    };

    error_code ec;
    http::write(stream, msg, ec);
    if (ec) {
      if (auto err = broken(streamError(ec))) return fail(*err);
      continue;
    }

    // Room for a full header plus one read chunk; bytes read beyond one message stay in buf for
    // the next parser.
    boost::beast::flat_buffer buf(t_.MaxResponseHeaderBytes + kReadChunkBytes);
    std::optional<http::response_parser<http::string_body>> parser;
    // A parser holds a single message, so each interim answer gets a fresh one, while buf carries
    // any bytes already read.
    for (int interim = 0;; ++interim) {
      parser.emplace();
      // Beast's header limit is a 32-bit value, so larger settings are clamped.
      parser->header_limit(static_cast<uint32_t>(std::min<size_t>(t_.MaxResponseHeaderBytes, UINT32_MAX)));
      parser->body_limit(t_.MaxResponseBodyBytes);
      // A HEAD response announces a body length but carries no body, so the parser must not wait
      // for one.
      if (head) parser->skip(true);
      http::read(stream, buf, *parser, ec);
      if (ec) break;
      const unsigned code = parser->get().result_int();
      // Informational answers come before the real one (a switch of protocols is final).
      if (code < 100 || code >= 200 || code == 101) break;
      // With a limit of 5, a fifth 1xx answer fails here before the final response is read.
      if (interim + 1 >= kMaxInterimResponses) {
        (void)conn->Close();
        return fail(Error::New("too many 1xx informational responses"));
      }
    }
    if (ec) {
      if (auto err = broken(streamError(ec))) return fail(*err);
      continue;
    }

    http::response<http::string_body>& res = parser->get();
    HTTPResponse out;
    out.StatusCode = static_cast<int>(res.result_int());
    out.Reason = std::string(res.reason());
    for (const auto& field : res) out.Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    out.Body = std::move(res.body());
    // Bytes after the response belong to no request: the connection cannot be trusted further.
    const bool reusable = res.keep_alive() && !parser->need_eof() && buf.size() == 0 && !AsksToClose(req.Headers) &&
                          out.StatusCode != 101;
    // Returned under the same hostport key that takeIdle looks up.
    if (reusable) {
      putIdle(target->hostport, std::move(conn));
    } else {
      (void)conn->Close();
    }
    return out;
  }
}

}  // namespace nyx::cvdial
