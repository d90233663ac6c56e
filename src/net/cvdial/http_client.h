#pragma once
// A small HTTP/1.1 client for "http" URLs whose host is reached through a dial function the
// caller gives (the dialer's peer-API client dials peers' mesh addresses this way). It keeps the
// connections of finished requests open for the next request to the same host, and closes them
// again on CloseIdleConnections. It never goes through a proxy.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"
#include "platform/sockets.h"

namespace nyx::cvdial {

using Header = std::vector<std::pair<std::string, std::string>>;

struct HTTPRequest {
  std::string Method = "GET";
  std::string URL;  // http://host[:port][/path][?query]
  Header Headers;   // Host and Content-Length are set by the client
  std::string Body;
};

struct HTTPResponse {
  int StatusCode = 0;
  std::string Reason;  // "OK"
  Header Headers;
  std::string Body;

  // The first value of a header (case-insensitive name); empty when absent.
  std::string Get(std::string_view name) const;
};

// Dials network ("tcp") and address ("ip:port").
using DialFunc = std::function<Result<std::unique_ptr<platform::Conn>>(
    const Context& ctx, std::string_view network, std::string_view address)>;

struct HTTPTransport {
  DialFunc Dial;
  // Idle connections kept per host:port; more are closed when they come back.
  size_t MaxIdleConnsPerHost = 2;
  // An idle connection older than this is closed instead of used.
  Duration IdleConnTimeout = 90 * kSecond;
  // Limits on what a server may send for one response; beyond them the request fails.
  size_t MaxResponseHeaderBytes = 1 << 20;
  size_t MaxResponseBodyBytes = 10 << 20;
  Clock* clock = &RealClock();
};

class HTTPClient {
 public:
  explicit HTTPClient(HTTPTransport transport);
  // Closes the idle connections.
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // Sends the request and reads the whole response; ctx limits both. Errors read like
  // `Get "http://100.64.0.2:8080/x": <cause>`. A request that fails on a kept connection the
  // server has closed meanwhile is sent once more on a new connection when repeating it is
  // harmless (GET, HEAD, OPTIONS, TRACE).
  Result<HTTPResponse> Do(const Context& ctx, const HTTPRequest& req);

  // Closes every idle connection; requests in flight keep theirs.
  void CloseIdleConnections();
  // Number of idle connections kept (for tests).
  size_t IdleConnections() const;

 private:
  struct Idle {
    std::unique_ptr<platform::Conn> conn;
    MonoTime since;
  };
  // An idle connection to hostport, or none.
  std::unique_ptr<platform::Conn> takeIdle(const std::string& hostport);
  void putIdle(const std::string& hostport, std::unique_ptr<platform::Conn> conn);

  const HTTPTransport t_;
  mutable Mutex mu_;
  std::map<std::string, std::vector<Idle>> idle_ NYX_GUARDED_BY(mu_);
};

}  // namespace nyx::cvdial
