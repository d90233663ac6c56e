#include "control/controlhttp/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/fmt.h"
#include "base/mutex.h"
#include "base/netip.h"
#include "platform/platform.h"

namespace nyx::controlhttp {
namespace {

// Plaintext is handed to OpenSSL in pieces of at most one record, and ciphertext is read from
// the stream in pieces of this size, so neither side buffers more than about one record.
constexpr size_t kChunkSize = 16 * 1024;

// The reason of the most recent OpenSSL error on this thread; empties the thread's queue.
std::string OpenSslReason() {
  unsigned long last = 0;
  while (unsigned long e = ERR_get_error()) last = e;
  if (last == 0) return "unknown error";
  if (const char* reason = ERR_reason_error_string(last)) return reason;
  char buf[256];
  ERR_error_string_n(last, buf, sizeof(buf));
  return buf;
}

std::string NameText(const X509_NAME* name) {
  if (name == nullptr) return "";
  BIO* b = BIO_new(BIO_s_mem());
  if (b == nullptr) return "";
  std::string out;
  if (X509_NAME_print_ex(b, name, 0, XN_FLAG_RFC2253) >= 0) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(b, &data);
    if (n > 0) out.assign(data, static_cast<size_t>(n));
  }
  BIO_free(b);
  return out;
}

// What the verification callback saw first: the reason a certificate was refused.
struct VerifyFailure {
  long code = X509_V_OK;
  int depth = 0;
  std::string subject;
};

int VerifyCallback(int ok, X509_STORE_CTX* sctx) {
  if (ok == 1) return ok;
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(sctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* failure = ssl != nullptr ? static_cast<VerifyFailure*>(SSL_get_app_data(ssl)) : nullptr;
  if (failure != nullptr && failure->code == X509_V_OK) {
    failure->code = X509_STORE_CTX_get_error(sctx);
    failure->depth = X509_STORE_CTX_get_error_depth(sctx);
    failure->subject = NameText(X509_get_subject_name(X509_STORE_CTX_get_current_cert(sctx)));
  }
  return ok;
}

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

Result<CtxPtr> NewClientCtx() {
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Error::New("tls: creating context: " + OpenSslReason());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, VerifyCallback);
  return ctx;
}

std::string EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The context that trusts OpenSSL's default locations, shared while SSL_CERT_FILE and
// SSL_CERT_DIR keep their values (loading the system bundle is not free).
Result<SSL_CTX*> DefaultCtx() {
  static Mutex mu;
  static std::map<std::pair<std::string, std::string>, SSL_CTX*>* cache =
      new std::map<std::pair<std::string, std::string>, SSL_CTX*>();
  auto key = std::make_pair(EnvOrEmpty(X509_get_default_cert_file_env()),
                            EnvOrEmpty(X509_get_default_cert_dir_env()));
  MutexLock lock(mu);
  if (auto it = cache->find(key); it != cache->end()) {
    SSL_CTX_up_ref(it->second);
    return it->second;
  }
  Result<CtxPtr> ctx = NewClientCtx();
  if (!ctx) return ctx.error();
  if (SSL_CTX_set_default_verify_paths(ctx->get()) != 1) {
    return Error::New("tls: loading the default trusted certificates: " + OpenSslReason());
  }
  ERR_clear_error();  // a missing default directory leaves harmless entries behind
  SSL_CTX* c = ctx->release();
  (*cache)[key] = c;
  SSL_CTX_up_ref(c);
  return c;
}

// A context trusting the store's roots, or the default one when the store has none.
Result<CtxPtr> ClientCtx(platform::CertStore* store) {
  if (store != nullptr) {
    Result<std::vector<platform::DerCertificate>> roots = store->RootCertificates();
    if (!roots.ok() && !Is(roots.error(), platform::kErrNotAvailable)) {
      return Errorf("tls: system root certificates: %w", roots.error());
    }
    if (roots.ok() && !roots->empty()) {
      Result<CtxPtr> ctx = NewClientCtx();
      if (!ctx) return ctx.error();
      X509_STORE* xs = SSL_CTX_get_cert_store(ctx->get());
      int added = 0;
      for (const platform::DerCertificate& der : *roots) {
        const unsigned char* p = der.data();
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        if (cert == nullptr) continue;  // a store may hold entries OpenSSL cannot read
        if (X509_STORE_add_cert(xs, cert) == 1) ++added;
        X509_free(cert);
      }
      ERR_clear_error();
      if (added > 0) return ctx;
    }
  }
  Result<SSL_CTX*> def = DefaultCtx();
  if (!def) return def.error();
  return CtxPtr(*def);
}

// The name to check: an IP address (brackets and zone dropped) or a DNS name.
struct PeerName {
  std::string text;
  bool is_ip = false;
};

PeerName ParsePeerName(std::string_view name) {
  std::string_view s = name;
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  std::string_view no_zone = s.substr(0, s.find('%'));
  if (ParseAddr(no_zone).ok()) return {std::string(no_zone), true};
  return {std::string(name), false};
}

Error VerifyError(const std::string& name, const VerifyFailure& f, long result) {
  const long code = f.code != X509_V_OK ? f.code : result;
  std::string text = Sprintf("tls: failed to verify certificate for %q: %s", name,
                             X509_verify_cert_error_string(code));
  if (!f.subject.empty()) text += Sprintf(" (certificate %q)", f.subject);
  return Error::Wrap(std::move(text), {Error::Of(kErrTLSCertificate)});
}

// The error of a failed read from the raw stream during the handshake.
Error HandshakeReadError(const Error& err, const Context& parent, const Context& hctx,
                         Duration timeout) {
  if (parent.Done()) return Errorf("tls: handshake: %w", parent.Err());
  if (hctx.Done()) return Errorf("tls: handshake timed out after %v: %w", timeout, hctx.Err());
  if (Is(err, platform::kErrEOF)) {
    return Errorf("tls: handshake: the server closed the connection: %w", err);
  }
  return Errorf("tls: handshake: %w", err);
}

// Moves everything OpenSSL queued in wbio to the stream.
Error WriteQueued(BIO* wbio, platform::Conn& raw, const Context& ctx) {
  std::vector<uint8_t> out;
  while (const size_t pending = BIO_ctrl_pending(wbio)) {
    out.resize(pending);
    const int n = BIO_read(wbio, out.data(), static_cast<int>(out.size()));
    if (n <= 0) break;
    Result<size_t> w = raw.Write(std::span<const uint8_t>(out.data(), static_cast<size_t>(n)), ctx);
    if (!w) return w.error();
  }
  return {};
}

class TLSConn final : public platform::Conn {
 public:
  TLSConn(std::unique_ptr<platform::Conn> raw, SSL* ssl, BIO* rbio, BIO* wbio)
      : raw_(std::move(raw)), ssl_(ssl), rbio_(rbio), wbio_(wbio), rd_buf_(kChunkSize) {}

  ~TLSConn() override { (void)Close(); }

  Result<size_t> Read(std::span<uint8_t> buf, const Context& ctx) override {
    if (buf.empty()) return size_t{0};
    MutexLock rl(rd_mu_);
    MutexLock lock(mu_);
    for (;;) {
      if (closed_) return Error::Of(platform::kErrNetClosing);
      if (read_err_) return read_err_;
      ERR_clear_error();
      size_t n = 0;
      const int r = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
      const int code = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
      std::string reason = code == SSL_ERROR_SSL || code == SSL_ERROR_SYSCALL ? OpenSslReason() : "";
      // Reading may have queued records to send (a key update's answer, an alert): they go
      // out now unless a writer is sending, which then sends them too.
      if (!flushing_ && BIO_ctrl_pending(wbio_) > 0) {
        flushing_ = true;
        (void)SendQueued(lock, ctx);  // a failure is kept for the writer
        flushing_ = false;
        flush_cv_.NotifyAll();
      }
      if (r == 1) return n;
      if (code == SSL_ERROR_ZERO_RETURN) {
        read_err_ = Error::Of(platform::kErrEOF);
        return read_err_;
      }
      if (code != SSL_ERROR_WANT_READ) {
        fatal_ = true;
        read_err_ = Error::New("tls: read: " + reason);
        return read_err_;
      }
      if (closed_) return Error::Of(platform::kErrNetClosing);
      lock.Unlock();
      Result<size_t> got = raw_->Read(rd_buf_, ctx);
      lock.Lock();
      if (closed_) return Error::Of(platform::kErrNetClosing);
      if (!got) {
        if (Is(got.error(), platform::kErrEOF)) {
          // The stream ended without the peer's close_notify: at a record boundary that is an
          // end of stream, inside a record the stream was cut.
          read_err_ = BIO_ctrl_pending(rbio_) == 0 && SSL_has_pending(ssl_) == 0
                          ? got.error()
                          : Error::New("tls: unexpected EOF inside a record");
          return read_err_;
        }
        if (ctx.Done()) return got.error();
        read_err_ = Errorf("tls: read: %w", got.error());
        return read_err_;
      }
      BIO_write(rbio_, rd_buf_.data(), static_cast<int>(*got));
    }
  }

  Result<size_t> Write(std::span<const uint8_t> buf, const Context& ctx) override {
    MutexLock lock(mu_);
    if (!flush_cv_.Wait(lock, ctx, [this]() NYX_REQUIRES(mu_) { return !flushing_ || closed_; })) {
      return Errorf("tls: write: %w", ctx.Err());
    }
    if (closed_) return Error::Of(platform::kErrNetClosing);
    if (write_err_) return write_err_;
    flushing_ = true;
    size_t done = 0;
    Error err;
    while (done < buf.size()) {
      const size_t chunk = std::min(kChunkSize, buf.size() - done);
      ERR_clear_error();
      size_t n = 0;
      if (SSL_write_ex(ssl_, buf.data() + done, chunk, &n) != 1) {
        fatal_ = true;
        err = write_err_ = Error::New("tls: write: " + OpenSslReason());
        break;
      }
      done += n;
      if ((err = SendQueued(lock, ctx))) break;
    }
    flushing_ = false;
    flush_cv_.NotifyAll();
    if (err) return err;
    return done;
  }

  Error Close() override {
    std::vector<uint8_t> goodbye;
    {
      MutexLock lock(mu_);
      if (closed_) return {};
      closed_ = true;
      // Say goodbye (close_notify) unless a write is under way, writing failed, or the TLS
      // state is broken (when OpenSSL must not be asked to shut down).
      if (!flushing_ && !write_err_ && !fatal_) {
        ERR_clear_error();
        (void)SSL_shutdown(ssl_);
        ERR_clear_error();
        goodbye.resize(BIO_ctrl_pending(wbio_));
        if (!goodbye.empty()) {
          const int n = BIO_read(wbio_, goodbye.data(), static_cast<int>(goodbye.size()));
          goodbye.resize(n > 0 ? static_cast<size_t>(n) : 0);
        }
      }
      flush_cv_.NotifyAll();
    }
    if (!goodbye.empty()) {
      // Nobody else writes once closed_ is set; the alert is small, so a short bound suffices.
      CancelableContext cc = WithTimeout(Context(), kSecond);
      (void)raw_->Write(goodbye, cc.ctx);
      cc.cancel();
    }
    Error err = raw_->Close();
    // Blocked calls have returned or will find closed_ once they hold mu_ again.
    MutexLock lock(mu_);
    if (ssl_ != nullptr) {
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
    return err;
  }

  AddrPort LocalAddr() const override { return raw_->LocalAddr(); }
  AddrPort RemoteAddr() const override { return raw_->RemoteAddr(); }
  std::string Network() const override { return raw_->Network(); }

 private:
  // Writes what OpenSSL queued to the stream, in order; the caller holds the flushing role, so
  // nobody else takes bytes out of wbio_ or writes to the stream meanwhile. mu_ is released
  // around each write.
  // (The analysis cannot follow a lock passed in by reference; the caller holds mu_ through it.)
  Error SendQueued(MutexLock& lock, const Context& ctx) NYX_REQUIRES(mu_) NYX_NO_THREAD_SAFETY_ANALYSIS {
    std::vector<uint8_t>& out = wr_buf_;
    for (;;) {
      if (closed_) return Error::Of(platform::kErrNetClosing);
      const size_t pending = BIO_ctrl_pending(wbio_);
      if (pending == 0) return {};
      out.resize(pending);
      const int n = BIO_read(wbio_, out.data(), static_cast<int>(out.size()));
      if (n <= 0) return {};
      lock.Unlock();
      Result<size_t> w = raw_->Write(std::span<const uint8_t>(out.data(), static_cast<size_t>(n)), ctx);
      lock.Lock();
      if (closed_) return Error::Of(platform::kErrNetClosing);
      if (!w) {
        // Part of a record may have gone out: the stream cannot carry more records.
        write_err_ = Errorf("tls: write: %w", w.error());
        return write_err_;
      }
    }
  }

  const std::unique_ptr<platform::Conn> raw_;

  // Guards the TLS state. Never held across a read or write of the stream.
  Mutex mu_;
  SSL* ssl_ NYX_GUARDED_BY(mu_);  // owns both BIOs; null once closed
  BIO* const rbio_;               // ciphertext from the stream, for OpenSSL
  BIO* const wbio_;               // ciphertext from OpenSSL, for the stream
  bool closed_ NYX_GUARDED_BY(mu_) = false;
  // One thread at a time takes bytes out of wbio_ and writes them to the stream.
  bool flushing_ NYX_GUARDED_BY(mu_) = false;
  StoppableCondVar flush_cv_;
  std::vector<uint8_t> wr_buf_;  // used by the holder of the flushing role
  bool fatal_ NYX_GUARDED_BY(mu_) = false;  // OpenSSL reported a fatal error
  Error read_err_ NYX_GUARDED_BY(mu_);   // sticky
  Error write_err_ NYX_GUARDED_BY(mu_);  // sticky

  // Orders readers among themselves; held across the stream's Read (which Close wakes).
  Mutex rd_mu_;
  std::vector<uint8_t> rd_buf_ NYX_GUARDED_BY(rd_mu_);
};

Result<std::unique_ptr<platform::Conn>> Handshake(const Context& ctx,
                                                  std::unique_ptr<platform::Conn>& raw,
                                                  const TLSConfig& cfg) {
  if (cfg.ServerName.empty()) return Error::New("tls: no server name to verify");
  Result<CtxPtr> sctx = ClientCtx(cfg.Store.get());
  if (!sctx) return sctx.error();

  SSL* ssl = SSL_new(sctx->get());
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  if (ssl == nullptr || rbio == nullptr || wbio == nullptr) {
    SSL_free(ssl);
    BIO_free(rbio);
    BIO_free(wbio);
    return Error::New("tls: creating connection: " + OpenSslReason());
  }
  SSL_set_bio(ssl, rbio, wbio);  // ssl owns both from here
  struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
  };
  std::unique_ptr<SSL, SslFree> owner(ssl);

  const PeerName peer = ParsePeerName(cfg.ServerName);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (peer.is_ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, peer.text.c_str()) != 1) {
      return Error::New("tls: bad server address " + Quote(peer.text));
    }
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, peer.text.c_str(), peer.text.size()) != 1 ||
        SSL_set_tlsext_host_name(ssl, peer.text.c_str()) != 1) {
      return Error::New("tls: bad server name " + Quote(peer.text));
    }
  }
  VerifyFailure failure;
  SSL_set_app_data(ssl, &failure);
  SSL_set_connect_state(ssl);

  CancelableContext hc = cfg.HandshakeTimeout > Duration() ? WithTimeout(ctx, cfg.HandshakeTimeout)
                                                           : WithCancel(ctx);
  std::vector<uint8_t> in(kChunkSize);
  Error err;
  for (;;) {
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl);
    const int code = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
    const std::string reason =
        code == SSL_ERROR_SSL || code == SSL_ERROR_SYSCALL ? OpenSslReason() : "";
    // What the handshake queued goes out first (an alert too, when it failed).
    Error werr = WriteQueued(wbio, *raw, hc.ctx);
    if (code != SSL_ERROR_NONE && code != SSL_ERROR_WANT_READ) {
      const long result = SSL_get_verify_result(ssl);
      if (failure.code != X509_V_OK || result != X509_V_OK) {
        err = VerifyError(cfg.ServerName, failure, result);
        if (cfg.OnVerifyError) cfg.OnVerifyError(err);
      } else {
        err = Error::New("tls: handshake: " + reason);
      }
      break;
    }
    if (werr) {
      err = HandshakeReadError(werr, ctx, hc.ctx, cfg.HandshakeTimeout);
      break;
    }
    if (code == SSL_ERROR_NONE) break;
    Result<size_t> got = raw->Read(in, hc.ctx);
    if (!got) {
      err = HandshakeReadError(got.error(), ctx, hc.ctx, cfg.HandshakeTimeout);
      break;
    }
    BIO_write(rbio, in.data(), static_cast<int>(*got));
  }
  hc.cancel();
  SSL_set_app_data(ssl, nullptr);
  if (err) return err;
  return std::unique_ptr<platform::Conn>(
      std::make_unique<TLSConn>(std::move(raw), owner.release(), rbio, wbio));
}

}  // namespace

Result<std::unique_ptr<platform::Conn>> TLSClient(const Context& ctx,
                                                  std::unique_ptr<platform::Conn> raw,
                                                  const TLSConfig& cfg) {
  Result<std::unique_ptr<platform::Conn>> c = Handshake(ctx, raw, cfg);
  if (!c.ok() && raw) (void)raw->Close();
  return c;
}

}  // namespace nyx::controlhttp
