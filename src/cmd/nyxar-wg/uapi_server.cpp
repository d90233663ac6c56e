/*
 * Runs the configuration socket on its own thread. Run accepts one client at a time and hands it
 * to Serve. Serve buffers bytes until a blank line ends a request, passes the request to the
 * handler and writes the answer back. Close and Run share current_ and closed_ under mu_, so Close
 * can cut off the client being served and then join the thread.
 */
#include "cmd/nyxar-wg/uapi_server.h"

#include <cstdint>
#include <vector>

namespace nyx::nyxarwg {

UapiServer::UapiServer(std::unique_ptr<platform::ControlListener> listener, Handler handler, Logf logf,
                       Duration io_timeout)
    : listener_(std::move(listener)),
      handler_(std::move(handler)),
      logf_(std::move(logf)),
      io_timeout_(io_timeout) {
  thread_ = std::thread([this] { Run(); });
}

UapiServer::~UapiServer() { Close(); }

void UapiServer::Close() {
  std::shared_ptr<platform::ControlConn> current;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    // Copied under the lock and closed outside it, so the connection stays alive even if Run
    // resets current_ in the meantime.
    current = current_;
  }
  if (Error err = listener_->Close()) logf_("UAPI: %v", err);
  if (current) (void)current->Close();
  if (thread_.joinable()) thread_.join();
}

void UapiServer::Run() {
  for (;;) {
    auto conn = listener_->Accept();
    if (!conn) {
      if (!Is(conn.error(), platform::kErrNetClosing)) logf_("UAPI: accept: %v", conn.error());
      return;
    }
    std::shared_ptr<platform::ControlConn> c(std::move(*conn));
    {
      std::lock_guard lock(mu_);
      // Close may have run between Accept and here; returning then avoids serving a client that
      // Close could no longer cut off.
      if (closed_) return;
      current_ = c;
    }
    Serve(*c);
    (void)c->Close();
    std::lock_guard lock(mu_);
    current_.reset();
  }
}

void UapiServer::Serve(platform::ControlConn& conn) {
  std::string pending;
  size_t scanned = 0;  // pending[0, scanned) holds no "\n\n"
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    // Answer every complete request already read.
    for (size_t end; (end = pending.find("\n\n", scanned)) != std::string::npos;) {
      // The request includes its terminating blank line. For example, "get=1\n\nset=1" hands over
      // "get=1\n\n" and keeps "set=1".
      const std::string answer = handler_(std::string_view(pending).substr(0, end + 2));
      pending.erase(0, end + 2);
      scanned = 0;
      Error err = conn.Write(std::span(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()),
                             io_timeout_);
      if (err) return;
    }
    // Back off one byte, since the last byte may be the first '\n' of a terminator that the next
    // read completes. For example, a pending "set=1\n" (6 bytes) gives scanned 5.
    scanned = pending.empty() ? 0 : pending.size() - 1;
    if (pending.size() > kMaxRequest) {
      logf_("UAPI: request longer than %d bytes; dropping the client", kMaxRequest);
      return;
    }
    auto n = conn.Read(buf, io_timeout_);
    if (!n) {
      if (Is(n.error(), platform::kErrControlTimeout)) logf_("UAPI: client silent; dropping it");
      return;  // the end of the client (or of the server)
    }
    pending.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

}  // namespace nyx::nyxarwg
