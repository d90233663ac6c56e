#pragma once
// Serves the configuration protocol on a control socket: each request (text up to and with the
// first empty line) goes to the handler, and its answer back to the client. Clients are served
// one at a time; one that stalls is dropped after a time limit.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/log.h"
#include "base/time.h"
#include "platform/control_socket.h"

namespace nyx::nyxarwg {

class UapiServer {
 public:
  using Handler = std::function<std::string(std::string_view request)>;

  // The largest request taken; a client that sends more is dropped.
  static constexpr size_t kMaxRequest = 8 << 20;

  // Starts serving on a thread of its own.
  UapiServer(std::unique_ptr<platform::ControlListener> listener, Handler handler, Logf logf,
             Duration io_timeout = 10 * kSecond);
  ~UapiServer();  // Close
  UapiServer(const UapiServer&) = delete;
  UapiServer& operator=(const UapiServer&) = delete;

  // Stops: no new clients, the current one is cut off, the socket is removed and the thread
  // joined. Idempotent.
  void Close();

 private:
  void Run();
  void Serve(platform::ControlConn& conn);

  const std::unique_ptr<platform::ControlListener> listener_;
  const Handler handler_;
  const Logf logf_;
  const Duration io_timeout_;
  std::mutex mu_;
  std::shared_ptr<platform::ControlConn> current_;  // guarded by mu_
  bool closed_ = false;                             // guarded by mu_
  std::thread thread_;
};

}  // namespace nyx::nyxarwg
