/*
 * Runs a client HTTP/2 session from nghttp2 over a platform::Conn, with the early-payload reader
 * in front of its input. Start sets callbacks and settings, then launches ReaderLoop, which feeds
 * received bytes to nghttp2_session_mem_recv, and WriterLoop, which drains
 * nghttp2_session_mem_send and writes outside the lock. The callbacks update Stream fields under
 * mu_ and wake stream_cv_; RoundTrip waits on it for headers and ReadBody waits on it for data.
 * Die marks the connection dead once, fails every open stream and closes the raw connection so
 * both loops stop; Close then joins them.
 */
#include "control/cv2021/http2.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>
#include <vector>

#include "base/fmt.h"

#ifdef _WIN32
#include <chrono>

// The Windows build of the HTTP/2 library (scripts/build-windows) calls this clock function for
// its rate limits but leaves out its definition on this target. It is defined here, in a file
// that every use of the library links, so that the linker finds it before the library.
extern "C" uint64_t time_now_sec(void) {
  // Seconds on the steady clock, which is monotonic, so only differences between calls carry
  // meaning.
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}
#endif

namespace nyx::cv2021 {

namespace {

constexpr size_t kReadChunk = 16 * 1024;
constexpr size_t kWriteBatch = 64 * 1024;

// Builds the Status text; a code missing from the table, such as 418, gives "418 " with an empty
// reason.
std::string StatusText(int code) {
  static const std::map<int, const char*> kTexts = {
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {204, "No Content"},
      {301, "Moved Permanently"}, {302, "Found"}, {304, "Not Modified"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {409, "Conflict"}, {410, "Gone"},
      {413, "Request Entity Too Large"}, {429, "Too Many Requests"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
  auto it = kTexts.find(code);
  return std::to_string(code) + " " + (it == kTexts.end() ? "" : it->second);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Lowers ASCII letters only, because HTTP/2 field names must be lowercase.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Fields that belong to one HTTP/1 connection and have no place in HTTP/2.
bool IsConnectionSpecific(std::string_view lower_name) {
  // Callers pass names already lowered, so the comparisons are exact; host is dropped because
  // RoundTrip sends :authority instead.
  return lower_name == "connection" || lower_name == "keep-alive" ||
         lower_name == "proxy-connection" || lower_name == "transfer-encoding" ||
         lower_name == "upgrade" || lower_name == "host" || lower_name == "te";
}

nghttp2_nv MakeNV(const std::string& name, const std::string& value) {
  // The nv points into the strings' own storage, so name and value must stay alive and unchanged
  // until the nv is submitted.
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

// Wraps the cause under kErrConnectionLost, so callers can test the kind with Is and still see the
// cause's text.
Error Lost(const Error& cause) { return Errorf("%w: %w", Error::Of(kErrConnectionLost), cause); }

}  // namespace

// Per-request state shared by RoundTrip, StreamBody and the session callbacks, which reach it as
// stream user data. Once submitted, it is only touched with mu_ held.
struct Http2Conn::Stream {
  int32_t id = 0;
  std::string req_body;
  size_t req_off = 0;

  bool headers_done = false;
  int status = 0;
  Header headers;
  // Counted the way HTTP/2 counts a header list, including trailers: each field adds its name, its
  // value and 32 bytes.
  size_t header_bytes = 0;
  size_t header_count = 0;

  std::string buf;  // received body bytes; the reader has taken those before buf_off
  size_t buf_off = 0;
  bool ended = false;          // the server ended the response
  bool closed = false;         // the stream is gone from the session
  bool reader_closed = false;  // the body was closed
  // The stream's failure; once it is set, RoundTrip and ReadBody return it instead of headers or
  // data.
  Error err;
};

class Http2Conn::StreamBody final : public Body {
 public:
  StreamBody(std::shared_ptr<Http2Conn> conn, std::shared_ptr<Stream> st,
             std::unique_ptr<Context::Registration> reg)
      : conn_(std::move(conn)), st_(std::move(st)), reg_(std::move(reg)) {}
  ~StreamBody() override { Close(); }

  Result<size_t> Read(std::span<uint8_t> buf, const Context& ctx) override {
    return conn_->ReadBody(*st_, buf, ctx);
  }

  void Close() override {
    // exchange makes Close run once, so the destructor after an explicit Close does nothing more.
    if (closed_.exchange(true)) return;
    reg_.reset();  // waits for a running cancel of the request's context
    conn_->CloseBody(*st_);
  }

 private:
  std::shared_ptr<Http2Conn> conn_;
  std::shared_ptr<Stream> st_;
  std::unique_ptr<Context::Registration> reg_;
  std::atomic<bool> closed_{false};
};

// The session's callbacks run inside nghttp2_session_mem_recv and _mem_send, which are only
// called with mu_ held.
struct Http2Conn::Callbacks {
  // Returns the Stream passed to nghttp2_submit_request for this id, or null when the id has none.
  static Stream* Find(nghttp2_session* session, int32_t id) {
    return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id));
  }

  static int OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void*) {
    Stream* st = Find(session, frame->hd.stream_id);
    if (st != nullptr && !st->headers_done) {
      st->headers.clear();  // a block after an informational (1xx) answer replaces it
      st->status = 0;
    }
    return 0;
  }

  static int OnHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                      void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    Stream* st = Find(session, frame->hd.stream_id);
    if (st == nullptr) return 0;
    // For example, a 10-byte name with a 20-byte value adds 62.
    st->header_bytes += namelen + valuelen + 32;
    st->header_count++;
    if (st->header_bytes > kMaxHeaderListSize || st->header_count > kMaxHeaderCount) {
      if (!st->err) {
        st->err = Errorf("response headers exceed %d bytes or %d fields", kMaxHeaderListSize,
                         kMaxHeaderCount);
      }
      // Wakes RoundTrip or ReadBody so they see err without waiting for the reset to close the
      // stream.
      static_cast<Http2Conn*>(user)->stream_cv_.NotifyAll();
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets this stream only
    }
    if (st->headers_done) return 0;  // trailers: counted, not kept
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      int code = 0;
      // Requires exactly three ASCII digits: "200" parses to 200, while "20x" or "2000" fail the
      // stream.
      if (v.size() != 3 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        st->err = Errorf("malformed response status %q", v);
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      }
      for (char c : v) code = code * 10 + (c - '0');
      st->status = code;
      return 0;
    }
    // Other pseudo-headers are dropped, so only regular fields reach Response.Headers.
    if (!n.empty() && n[0] == ':') return 0;
    st->headers.emplace_back(std::string(n), std::string(v));
    return 0;
  }

  static int OnFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto* c = static_cast<Http2Conn*>(user);
    c->mu_.AssertHeld();
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      c->goaway_ = true;
      return 0;
    }
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Stream* st = Find(session, frame->hd.stream_id);
    if (st == nullptr) return 0;
    // A 1xx status leaves headers_done false, so RoundTrip keeps waiting and OnBeginHeaders clears
    // the fields for the next block.
    if (frame->hd.type == NGHTTP2_HEADERS && !st->headers_done && st->status >= 200) {
      st->headers_done = true;
    }
    // END_STREAM on either HEADERS or DATA completes the response; ReadBody reports EOF once buf
    // is drained.
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) st->ended = true;
    c->stream_cv_.NotifyAll();
    return 0;
  }

  static int OnDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data,
                         size_t len, void* user) {
    auto* c = static_cast<Http2Conn*>(user);
    // The connection's window opens at once; the stream's only as its reader takes the bytes.
    nghttp2_session_consume_connection(session, len);
    Stream* st = Find(session, id);
    // Data for a body whose reader has closed is dropped without reopening the stream's window.
    if (st == nullptr || st->reader_closed) return 0;
    // Compacts the buffer once the reader has taken everything, so buf does not keep bytes already
    // read.
    if (st->buf_off == st->buf.size()) {
      st->buf.clear();
      st->buf_off = 0;
    }
    st->buf.append(reinterpret_cast<const char*>(data), len);
    c->stream_cv_.NotifyAll();
    return 0;
  }

  static int OnStreamClose(nghttp2_session* session, int32_t id, uint32_t code, void* user) {
    auto* c = static_cast<Http2Conn*>(user);
    c->mu_.AssertHeld();
    Stream* st = Find(session, id);
    if (st != nullptr) {
      st->closed = true;
      // A stream that ended or already failed keeps its state; otherwise the close code picks the
      // error. REFUSED_STREAM before any headers means the server never handled the request, so
      // the error is kErrNotSent.
      if (!st->ended && !st->err) {
        if (code == NGHTTP2_NO_ERROR) {
          st->err = Error::New("stream closed before the response ended");
        } else if (code == NGHTTP2_REFUSED_STREAM && !st->headers_done) {
          st->err = Errorf("%w: stream refused", Error::Of(kErrNotSent));
        } else {
          st->err = Errorf("stream reset: %s", nghttp2_http2_strerror(code));
        }
      }
    }
    // Only the map's reference goes here; RoundTrip and StreamBody hold their own shared_ptr, so
    // the Stream outlives its entry.
    c->streams_.erase(id);
    c->stream_cv_.NotifyAll();
    return 0;
  }

  static ssize_t ReadRequestBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                                 uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* st = static_cast<Stream*>(source->ptr);
    // Serves the body from req_off onward, and the last piece sets EOF so the stream ends with it.
    // With length 16384 and a 40000-byte body, the pieces are 16384, 16384, then 7232 with EOF.
    const size_t n = std::min(length, st->req_body.size() - st->req_off);
    std::memcpy(buf, st->req_body.data() + st->req_off, n);
    st->req_off += n;
    if (st->req_off == st->req_body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
};

// early_ reads through raw_, which is declared before early_ and so already exists when the lambda
// is stored.
Http2Conn::Http2Conn(std::unique_ptr<platform::Conn> raw, std::function<void()> on_dead)
    : raw_(std::move(raw)),
      early_([this](std::span<uint8_t> buf, const Context& ctx) { return raw_->Read(buf, ctx); }),
      on_dead_(std::move(on_dead)),
      life_(WithCancel(Context())) {}

Result<std::shared_ptr<Http2Conn>> Http2Conn::Start(std::unique_ptr<platform::Conn> raw,
                                                    std::function<void()> on_dead) {
  // Uses new rather than make_shared because the constructor is private.
  std::shared_ptr<Http2Conn> c(new Http2Conn(std::move(raw), std::move(on_dead)));
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_option* opt = nullptr;
  // option_new runs only if callbacks_new succeeded, because of the short-circuit.
  if (nghttp2_session_callbacks_new(&cbs) != 0 || nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cbs);
    return Error::New("http2: out of memory");
  }
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, Callbacks::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, Callbacks::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, Callbacks::OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, Callbacks::OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, Callbacks::OnStreamClose);
  // With automatic window updates off, windows reopen only through the consume calls in
  // OnDataChunk and ReadBody.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  // Allows no reserved push streams, in line with ENABLE_PUSH 0 below.
  nghttp2_option_set_max_reserved_remote_streams(opt, 0);
  int rv;
  {
    // The session is built under mu_ so the guarded access to session_ holds; no thread exists
    // yet.
    MutexLock lock(c->mu_);
    rv = nghttp2_session_client_new2(&c->session_, cbs, c.get(), opt);
    if (rv == 0) {
      // The initial stream window caps each body's buffer at kStreamWindow, and the header list
      // size announces the bound that OnHeader enforces.
      const nghttp2_settings_entry settings[] = {
          {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
          {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
          {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(kMaxHeaderListSize)},
      };
      rv = nghttp2_submit_settings(c->session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
      if (rv == 0) {
        // Raises the connection window to kConnectionWindow; this and the settings wait in the
        // session for the writer's first send.
        rv = nghttp2_session_set_local_window_size(c->session_, NGHTTP2_FLAG_NONE, 0,
                                                   kConnectionWindow);
      }
    }
  }
  nghttp2_session_callbacks_del(cbs);
  nghttp2_option_del(opt);
  // No thread has started on this path; the destructor deletes any session that was created.
  if (rv != 0) return Errorf("http2: starting the session: %s", nghttp2_strerror(rv));
  // The threads get a raw pointer, not a shared_ptr, so they do not keep the connection alive; the
  // destructor's Close joins them before members are destroyed.
  c->reader_ = std::thread([p = c.get()] { p->ReaderLoop(); });
  c->writer_ = std::thread([p = c.get()] { p->WriterLoop(); });
  return c;
}

Http2Conn::~Http2Conn() {
  // Close joins both threads first, so no callback can run while the session is deleted.
  Close(Error::New("connection closed"));
  MutexLock lock(mu_);
  if (session_ != nullptr) nghttp2_session_del(session_);
  session_ = nullptr;
}

void Http2Conn::DieLocked(Error err) {
  // Only the first error is kept; later calls return at once.
  if (dead_) return;
  dead_ = true;
  dead_err_ = err;
  for (auto& [id, st] : streams_) {
    // A stream that already ended gets no error, so its body can still be read to EOF from buf.
    if (!st->err && !st->ended) st->err = err;
    st->closed = true;  // the session is not used again
  }
  // Clearing the map only drops its references; holders of a Stream still see closed and err.
  streams_.clear();
  stream_cv_.NotifyAll();
  writer_cv_.NotifyAll();
}

void Http2Conn::Die(Error err) {
  {
    MutexLock lock(mu_);
    DieLocked(std::move(err));
    // Only the first Die goes on to cancel life_, close raw_ and run on_dead_, all outside the
    // lock.
    if (dead_notified_) return;
    dead_notified_ = true;
  }
  // Canceling life_ and closing raw_ unblocks a reader waiting in early_.Read and a writer waiting
  // in raw_->Write.
  life_.cancel();
  (void)raw_->Close();
  if (on_dead_) on_dead_();
}

void Http2Conn::ReaderLoop() {
  std::vector<uint8_t> buf(kReadChunk);
  Error end;
  for (;;) {
    // Reads without mu_ held; the lock is taken only to feed the session.
    Result<size_t> n = early_.Read(buf, life_.ctx);
    MutexLock lock(mu_);
    // After Die, whatever was read is discarded and end stays empty, so Die is not called a second
    // time.
    if (dead_) break;
    if (!n.ok()) {
      end = Lost(n.error());
      break;
    }
    const ssize_t rv = nghttp2_session_mem_recv(session_, buf.data(), *n);
    if (rv < 0) {
      end = Lost(Errorf("http2: %s", nghttp2_strerror(static_cast<int>(rv))));
      break;
    }
    // Neither side has anything left to do, for example after a GOAWAY once every stream has
    // finished.
    if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
      end = Lost(Error::New("the server ended the HTTP/2 session"));
      break;
    }
    writer_cv_.NotifyOne();  // acknowledgements, window updates
  }
  if (end) Die(end);
}

void Http2Conn::WriterLoop() {
  std::string out;
  Error end;
  MutexLock lock(mu_);
  for (;;) {
    if (dead_) break;
    out.clear();
    // Gathers frames until about kWriteBatch bytes so one Write carries many small frames; a
    // single large mem_send result can pass the limit.
    while (out.size() < kWriteBatch) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        end = Lost(Errorf("http2: %s", nghttp2_strerror(static_cast<int>(n))));
        break;
      }
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    if (end) break;
    if (out.empty()) {
      if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
        end = Lost(Error::New("the server ended the HTTP/2 session"));
        break;
      }
      // Sleeps until RoundTrip, Cancel, CloseBody, ReadBody, the reader or DieLocked signals that
      // there may be work.
      writer_cv_.Wait(lock);
      continue;
    }
    // The write runs without mu_; out holds its own copy of the bytes, so session calls made
    // meanwhile do not affect it.
    lock.Unlock();
    Result<size_t> w = raw_->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(out.data()), out.size()), life_.ctx);
    lock.Lock();
    if (!w.ok()) {
      end = Lost(w.error());
      break;
    }
  }
  lock.Unlock();
  if (end) Die(end);
}

void Http2Conn::Close(Error why) {
  Die(std::move(why));
  // join_mu_ keeps two Close calls from joining the same thread at once; a later Close finds the
  // threads no longer joinable.
  MutexLock lock(join_mu_);
  if (reader_.joinable()) reader_.join();
  if (writer_.joinable()) writer_.join();
}

bool Http2Conn::Dead() const {
  MutexLock lock(mu_);
  return dead_;
}

bool Http2Conn::Draining() const {
  MutexLock lock(mu_);
  // goaway_ is never cleared, so a draining connection never takes requests again.
  return dead_ || goaway_;
}

bool Http2Conn::Idle() const {
  MutexLock lock(mu_);
  return streams_.empty();
}

size_t Http2Conn::OpenStreams() const {
  MutexLock lock(mu_);
  return streams_.size();
}

void Http2Conn::Cancel(Stream& st, Error err) {
  MutexLock lock(mu_);
  // Keeps an earlier error; a stream that failed on the header limit keeps that text even when ctx
  // ends later.
  if (!st.err) st.err = std::move(err);
  // An id of 0 means the stream was never submitted, and a closed stream or a dead session has
  // nothing to reset.
  if (!st.closed && !dead_ && st.id > 0) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_CANCEL);
    writer_cv_.NotifyOne();
  }
  stream_cv_.NotifyAll();
}

void Http2Conn::CloseBody(Stream& st) {
  MutexLock lock(mu_);
  // Later DATA for this stream is dropped in OnDataChunk, and ReadBody reports the body as closed.
  st.reader_closed = true;
  st.buf.clear();
  st.buf_off = 0;
  if (!st.closed && !dead_) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_CANCEL);
    writer_cv_.NotifyOne();
  }
  stream_cv_.NotifyAll();
}

Result<size_t> Http2Conn::ReadBody(Stream& st, std::span<uint8_t> buf, const Context& ctx) {
  MutexLock lock(mu_);
  // Wakes on data, end, error or close; if ctx ends first, ctx.Err() is returned and the stream is
  // left as it is.
  const bool ready = stream_cv_.Wait(lock, ctx, [&]() NYX_REQUIRES(mu_) {
    return st.reader_closed || st.err || st.buf_off < st.buf.size() || st.ended;
  });
  if (!ready) return ctx.Err();
  if (st.reader_closed) return Error::New("http2: read on closed response body");
  if (st.err) return st.err;
  if (st.buf_off < st.buf.size()) {
    // A zero-length read returns 0 and leaves the buffered data in place.
    if (buf.empty()) return size_t{0};
    const size_t n = std::min(buf.size(), st.buf.size() - st.buf_off);
    std::memcpy(buf.data(), st.buf.data() + st.buf_off, n);
    st.buf_off += n;
    if (st.buf_off == st.buf.size()) {
      st.buf.clear();
      st.buf_off = 0;
    }
    if (!st.closed && !dead_) {
      // Reopens the stream's window by the n bytes the reader took, so the server may send n more;
      // the writer sends the update.
      nghttp2_session_consume_stream(session_, st.id, n);
      writer_cv_.NotifyOne();
    }
    return n;
  }
  // Reached only when ended is set and buf is empty, which is the normal end of the body.
  return Error::Of(platform::kErrEOF);
}

Result<Response> Http2Conn::RoundTrip(const Context& ctx, Http2Request req) {
  if (Error err = ctx.Err()) return err;
  auto st = std::make_shared<Stream>();
  st->req_body = std::move(req.body);

  std::vector<std::pair<std::string, std::string>> fields;
  // Reserves room for the four pseudo-headers plus a possible content-length.
  fields.reserve(req.headers.size() + 5);
  fields.emplace_back(":method", req.method);
  fields.emplace_back(":scheme", "https");
  fields.emplace_back(":authority", req.authority);
  // An empty path is sent as "/", because :path may not be empty.
  fields.emplace_back(":path", req.path.empty() ? "/" : req.path);
  bool have_length = false;
  for (const auto& [name, value] : req.headers) {
    std::string lower = Lower(name);
    if (IsConnectionSpecific(lower)) continue;
    // The nghttp2 checks return 0 for an invalid name or value; the error shows the name as the
    // caller gave it.
    if (nghttp2_check_header_name(reinterpret_cast<const uint8_t*>(lower.data()), lower.size()) == 0 ||
        nghttp2_check_header_value(reinterpret_cast<const uint8_t*>(value.data()), value.size()) == 0) {
      return Errorf("http2: invalid header field %q", name);
    }
    if (lower == "content-length") have_length = true;
    fields.emplace_back(std::move(lower), value);
  }
  // Adds content-length only when there is a body and the caller gave none; a caller's own value
  // is kept as given.
  if (!st->req_body.empty() && !have_length) {
    fields.emplace_back("content-length", std::to_string(st->req_body.size()));
  }
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  // nva points into fields, which stays unchanged until the submit below.
  for (const auto& [n, v] : fields) nva.push_back(MakeNV(n, v));

  {
    MutexLock lock(mu_);
    // Both refusals come before submit, so kErrNotSent tells the caller the request may be sent on
    // another connection.
    if (dead_) return Errorf("%w: %w", Error::Of(kErrNotSent), dead_err_);
    if (goaway_) return Errorf("%w: the server is ending the connection", Error::Of(kErrNotSent));
    nghttp2_data_provider prd{};
    prd.source.ptr = st.get();
    prd.read_callback = Callbacks::ReadRequestBody;
    // A null data provider means HEADERS alone carry the request; st.get() becomes the stream user
    // data that Callbacks::Find returns.
    const int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                              st->req_body.empty() ? nullptr : &prd, st.get());
    if (id < 0) return Errorf("http2: submitting the request: %s", nghttp2_strerror(id));
    st->id = id;
    streams_[id] = st;
    writer_cv_.NotifyOne();
  }

  // Ending ctx cancels this stream for as long as reg lives; reg moves into StreamBody, so the
  // cancel also covers body reads.
  std::unique_ptr<Context::Registration> reg =
      ctx.OnDone([this, raw = st.get(), ctx] { Cancel(*raw, ctx.Err()); });
  Error err;
  {
    MutexLock lock(mu_);
    // The wait uses a background context: when ctx ends, it is Cancel setting st->err that ends
    // the wait.
    stream_cv_.Wait(lock, Context(), [&]() NYX_REQUIRES(mu_) { return st->headers_done || st->err; });
    err = st->err;
  }
  if (err) {
    // Drops the registration first, waiting out any running cancel, then resets the stream if it
    // is still open.
    reg.reset();
    Cancel(*st, err);
    return err;
  }
  Response resp;
  {
    MutexLock lock(mu_);
    resp.StatusCode = st->status;
    resp.Headers = std::move(st->headers);
  }
  resp.Status = StatusText(resp.StatusCode);
  // The body holds the connection through shared_from_this, so the connection stays alive while
  // the body exists.
  resp.Body = std::make_unique<StreamBody>(shared_from_this(), st, std::move(reg));
  return resp;
}

}  // namespace nyx::cv2021
