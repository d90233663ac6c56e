#pragma once
// One HTTP/2 connection (client side, prior knowledge: no TLS, no upgrade) over a byte stream,
// normally the Noise control channel. The Client keeps these in its pool; tests drive them
// directly over loopback TCP.
//
// Threads: a reader thread feeds what arrives to the HTTP/2 session, a writer thread sends what
// the session has to send. Both belong to the connection and Close joins them. The session and
// every stream's state are guarded by one mutex that is never held across a read or write of
// the stream: only the writer thread writes, so frames leave in the session's order without
// a lock that orders writers.
//
// Flow control: the connection's window is opened again as soon as data arrives; a stream's
// window only by what its body's reader took. A response body therefore buffers at most
// kStreamWindow bytes, and a slow reader makes the server wait on that stream alone.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "control/cv2021/client.h"
#include "control/cv2021/early.h"
#include "platform/sockets.h"

struct nghttp2_session;

namespace nyx::cv2021 {

inline constexpr int32_t kStreamWindow = 256 * 1024;
inline constexpr int32_t kConnectionWindow = 4 << 20;
// Bounds of a response's header block (names and values plus 32 bytes each, as HTTP/2 counts).
inline constexpr size_t kMaxHeaderListSize = 64 * 1024;
inline constexpr size_t kMaxHeaderCount = 128;

// The connection ended: open streams fail with an error of this kind (wrapping the cause).
inline constexpr ErrorKind kErrConnectionLost{"noise connection lost"};
// The request never reached the server (the connection had ended or was ending, or the server
// refused the stream): it may be sent again on another connection.
inline constexpr ErrorKind kErrNotSent{"http2: request not sent"};

struct Http2Request {
  std::string method = "GET";
  std::string authority;
  std::string path = "/";
  Header headers;
  std::string body;
};

// Opens the byte stream for a new connection (the Noise dial in the product).
using DialConnFunc = std::function<Result<std::unique_ptr<platform::Conn>>(const Context& ctx)>;

namespace testing {
struct ClientInternals {
  static void SetDial(Client& c, DialConnFunc dial);
  static size_t PoolSize(Client& c);  // connections in the pool
};
}  // namespace testing

class Http2Conn : public std::enable_shared_from_this<Http2Conn> {
 public:
  struct Stream;

  // Sends the connection preface and starts both threads. `on_dead` runs once when the
  // connection ends (on the reader or writer thread, or in Close); it must not block or
  // destroy the connection.
  static Result<std::shared_ptr<Http2Conn>> Start(std::unique_ptr<platform::Conn> raw,
                                                  std::function<void()> on_dead = nullptr);
  ~Http2Conn();
  Http2Conn(const Http2Conn&) = delete;
  Http2Conn& operator=(const Http2Conn&) = delete;

  // Sends the request and waits for the response's headers. ctx bounds the whole exchange,
  // the body's reads included: when it ends, this stream is reset (CANCEL) and no other.
  Result<Response> RoundTrip(const Context& ctx, Http2Request req);

  // Ends the connection: open streams fail with `why` (wrapped), both threads are joined.
  // Must not be called from on_dead.
  void Close(Error why);
  // The connection has ended.
  bool Dead() const;
  // It takes no new requests: it ended, or the server announced its end (GOAWAY) and only the
  // streams already open run on.
  bool Draining() const;
  // No stream is open.
  bool Idle() const;
  size_t OpenStreams() const;

  // The early payload, once the first read of the stream has looked for it.
  Result<std::optional<corvcfg::EarlyNoise>> EarlyPayload(const Context& ctx) const {
    return early_.Payload(ctx);
  }

 private:
  class StreamBody;
  struct Callbacks;
  explicit Http2Conn(std::unique_ptr<platform::Conn> raw, std::function<void()> on_dead);

  void ReaderLoop();
  void WriterLoop();
  // Marks the connection ended with `err`, fails the open streams and closes the stream
  // (which wakes both threads). The first call wins.
  void Die(Error err);
  void DieLocked(Error err) NYX_REQUIRES(mu_);
  // Resets the stream (CANCEL) unless it has closed; `err` becomes its error.
  void Cancel(Stream& st, Error err);
  Result<size_t> ReadBody(Stream& st, std::span<uint8_t> buf, const Context& ctx);
  // The body's reader is gone: drops what is buffered and resets the stream unless it closed.
  void CloseBody(Stream& st);

  std::unique_ptr<platform::Conn> raw_;
  EarlyPayloadReader early_;
  std::function<void()> on_dead_;
  CancelableContext life_;  // ends the threads' reads and writes

  mutable Mutex mu_;
  StoppableCondVar stream_cv_;  // a stream changed (headers, data, end, error)
  CondVar writer_cv_;           // the session may have something to send
  nghttp2_session* session_ NYX_GUARDED_BY(mu_) = nullptr;
  std::map<int32_t, std::shared_ptr<Stream>> streams_ NYX_GUARDED_BY(mu_);
  bool dead_ NYX_GUARDED_BY(mu_) = false;
  bool goaway_ NYX_GUARDED_BY(mu_) = false;
  Error dead_err_ NYX_GUARDED_BY(mu_);
  bool dead_notified_ NYX_GUARDED_BY(mu_) = false;

  Mutex join_mu_;  // serialises Close's joins
  std::thread reader_;
  std::thread writer_;
};

}  // namespace nyx::cv2021
