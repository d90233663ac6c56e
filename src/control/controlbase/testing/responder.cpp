/*
 * Provides the server half of the control channel for tests. Respond replays the responder's side
 * of the IK handshake with the same SymmetricState the initiator uses and returns the response
 * bytes, both transport keys and the handshake hash. RecordCipher frames, seals and opens records
 * with its own nonce encoding. Script is an in-memory stream guarded by one mutex, which the test
 * and a ScriptConn share through a shared_ptr. MustHandshake and MakeLoopbackPair chain
 * ClientDeferred, Respond and the continuation in the order the protocol needs: initiation, then
 * response, then the continuation reading that response.
 */
#include "control/controlbase/testing/responder.h"

#include <algorithm>
#include <cstring>

#include "base/fmt.h"
#include "platform/platform.h"
#include "control/controlbase/symmetric.h"

namespace nyx::controlbase::testing {
namespace {

std::span<const uint8_t, 32> Raw(const key::MachinePrivate& k) { return k.UntypedBytes(); }
std::span<const uint8_t, 32> Raw(const key::MachinePublic& k) { return k.UntypedBytes(); }

// Writes ignore the context and Close always succeeds. The addresses are fixed, because nothing
// behind a Script has real ones.
class ScriptConn final : public platform::Conn {
 public:
  explicit ScriptConn(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  Result<size_t> Read(std::span<uint8_t> buf, const Context& ctx) override { return s_->Read(buf, ctx); }
  Result<size_t> Write(std::span<const uint8_t> buf, const Context&) override { return s_->Write(buf); }
  Error Close() override {
    s_->Close();
    return Error();
  }
  AddrPort LocalAddr() const override { return MustParseAddrPort("127.0.0.1:1"); }
  AddrPort RemoteAddr() const override { return MustParseAddrPort("127.0.0.1:2"); }
  std::string Network() const override { return "tcp"; }

 private:
  std::shared_ptr<Script> s_;
};

}  // namespace

Result<Responded> Respond(std::span<const uint8_t> init, const key::MachinePrivate& server,
                          const key::MachinePrivate& ephemeral) {
  if (init.size() != kInitiationMessageLen) return Errorf("initiation of %d bytes", init.size());
  // The payload length must be 96, that is 101 less the 5-byte header.
  if (init[2] != kMsgTypeInitiation || BE16(&init[3]) != kInitiationMessageLen - 5) {
    return Error::New("not an initiation");
  }
  Responded out;
  out.version = BE16(&init[0]);
  SymmetricState s;
  // The prologue and the server's static key are mixed before the client's ephemeral key. A
  // different order from the initiator's gives a different hash, and every later tag fails.
  s.MixHash(AsBytes(ProtocolVersionPrologue(out.version)));
  s.MixHash(Raw(server.Public()));
  const std::span<const uint8_t, 32> client_ephemeral(init.data() + 5, 32);
  s.MixHash(client_ephemeral);
  Result<SingleUseCHP> es = s.MixDH(Raw(server), client_ephemeral);
  if (!es.ok()) return es.error();
  std::array<uint8_t, 32> client{};
  // Bytes 37 to 84 are the sealed machine key: 32 bytes of key and a 16-byte tag.
  if (Error err = s.DecryptAndHash(*es, client, init.subspan(37, 48))) return err;
  out.client = key::MachinePublicFromRaw32(client);
  Result<SingleUseCHP> ss = s.MixDH(Raw(server), client);
  if (!ss.ok()) return ss.error();
  // Bytes 85 to 100 are the tag of the empty payload. Opening it confirms the client derived the
  // same ss key over the same transcript.
  if (Error err = s.DecryptAndHash(*ss, {}, init.subspan(85, 16))) return err;

  const key::MachinePublic eph_pub = ephemeral.Public();
  out.response[0] = kMsgTypeResponse;
  // The length field is 51 - 3 = 48: a 32-byte ephemeral key and a 16-byte tag.
  PutBE16(&out.response[1], kResponseMessageLen - kHeaderLen);
  std::copy_n(Raw(eph_pub).begin(), 32, out.response.begin() + 3);
  s.MixHash(Raw(eph_pub));
  Result<SingleUseCHP> ee = s.MixDH(Raw(ephemeral), client_ephemeral);
  if (!ee.ok()) return ee.error();
  Result<SingleUseCHP> se = s.MixDH(Raw(ephemeral), client);
  if (!se.ok()) return se.error();
  // The tag over the empty payload lands at bytes 35 to 50, after the server's ephemeral key.
  s.EncryptAndHash(*se, std::span(out.response).subspan(35, 16), {});
  // The hash is read before Split, since any use of the state after Split is fatal.
  out.handshake_hash = s.h();
  // The first key Split yields is the one the initiator seals with, so it becomes client_tx.
  s.Split(out.client_tx, out.client_rx);
  return out;
}

std::vector<uint8_t> Frame(uint8_t type, std::span<const uint8_t> payload) {
  std::vector<uint8_t> f(kHeaderLen + payload.size());
  f[0] = type;
  PutBE16(&f[1], static_cast<uint16_t>(payload.size()));
  std::copy(payload.begin(), payload.end(), f.begin() + kHeaderLen);
  return f;
}

// The counter is post-incremented, so the first nonce uses 0. The loop fills bytes 11 down to 4
// from the low byte up; for example, counter 0x0102 gives n[10] = 0x01 and n[11] = 0x02, with
// bytes 0 to 3 staying zero.
std::array<uint8_t, 12> RecordCipher::Nonce() {
  // Written out here rather than shared with the channel, so that tests check its encoding.
  std::array<uint8_t, 12> n{};
  uint64_t c = counter_++;
  for (size_t i = n.size(); i-- > 4; c >>= 8) n[i] = static_cast<uint8_t>(c & 0xff);
  return n;
}

std::vector<uint8_t> RecordCipher::Seal(std::span<const uint8_t> plaintext) {
  std::vector<uint8_t> ct(plaintext.size() + crypto::kAeadTagSize);
  crypto::ChaCha20Poly1305Seal(ct, key_, Nonce(), plaintext);
  return Frame(kMsgTypeRecord, ct);
}

// The frame must be exactly one record: the header, then at least a tag, with the announced length
// equal to the rest. Frames rejected here don't advance the counter, but a record that fails
// authentication still uses up its nonce.
Result<std::vector<uint8_t>> RecordCipher::Open(std::span<const uint8_t> frame) {
  if (frame.size() < kHeaderLen + crypto::kAeadTagSize || frame[0] != kMsgTypeRecord ||
      BE16(&frame[1]) != frame.size() - kHeaderLen) {
    return Error::New("not one whole record");
  }
  std::vector<uint8_t> pt(frame.size() - kHeaderLen - crypto::kAeadTagSize);
  if (!crypto::ChaCha20Poly1305Open(pt, key_, Nonce(), frame.subspan(kHeaderLen))) {
    return Error::Of(kErrAuthFailed);
  }
  return pt;
}

// Each counter is set under its own lock, and the two locks are never held together.
void ConnInternals::SetNonceCounters(Conn& c, uint64_t tx, uint64_t rx) {
  {
    MutexLock lock(c.tx_mu_);
    c.tx_->counter = tx;
  }
  MutexLock lock(c.rx_mu_);
  c.rx_->counter = rx;
}

bool ConnInternals::HoldsRxBuffer(Conn& c) {
  MutexLock lock(c.rx_mu_);
  return c.rx_buf_ != nullptr;
}

// Each chunk stays a separate entry, so a Read never returns bytes from two chunks. The notify
// wakes a Read that is waiting.
void Script::Feed(std::span<const uint8_t> chunk) {
  MutexLock lock(mu_);
  input_.emplace_back(chunk.begin(), chunk.end());
  cv_.NotifyAll();
}

void Script::EndInput() {
  MutexLock lock(mu_);
  eof_ = true;
  cv_.NotifyAll();
}

void Script::FailWrites(size_t ok_writes, Error err) {
  MutexLock lock(mu_);
  ok_writes_ = ok_writes;
  write_err_ = std::move(err);
}

std::vector<std::vector<uint8_t>> Script::Writes() const {
  MutexLock lock(mu_);
  return writes_;
}

size_t Script::Reads() const {
  MutexLock lock(mu_);
  return reads_;
}

bool Script::Closed() const {
  MutexLock lock(mu_);
  return closed_;
}

// Every call is counted, including ones that fail. The wait's own result is ignored; the state
// after it decides the outcome. Closed comes first, then fed input is served before EOF, and with
// nothing fed and no EOF the context's error is returned. An empty buf returns 0 and leaves the
// chunk in place.
Result<size_t> Script::Read(std::span<uint8_t> buf, const Context& ctx) {
  MutexLock lock(mu_);
  reads_++;
  (void)cv_.Wait(lock, ctx, [this]() NYX_REQUIRES(mu_) { return closed_ || eof_ || !input_.empty(); });
  if (closed_) return Error::Of(platform::kErrNetClosing);
  if (input_.empty()) {
    if (eof_) return Error::Of(platform::kErrEOF);
    return ctx.Err();
  }
  std::vector<uint8_t>& front = input_.front();
  const size_t n = std::min(buf.size(), front.size());
  std::memcpy(buf.data(), front.data(), n);
  front.erase(front.begin(), front.begin() + static_cast<ptrdiff_t>(n));
  if (front.empty()) input_.pop_front();
  return n;
}

// SIZE_MAX means writes never fail. Otherwise the allowance counts down, and once it reaches zero
// every write returns write_err_ without being recorded.
Result<size_t> Script::Write(std::span<const uint8_t> buf) {
  MutexLock lock(mu_);
  if (closed_) return Error::Of(platform::kErrNetClosing);
  if (ok_writes_ == 0) return write_err_;
  if (ok_writes_ != SIZE_MAX) ok_writes_--;
  writes_.emplace_back(buf.begin(), buf.end());
  return buf.size();
}

// Waking waiting reads makes them return kErrNetClosing instead of waiting for input.
void Script::Close() {
  MutexLock lock(mu_);
  closed_ = true;
  cv_.NotifyAll();
}

std::unique_ptr<platform::Conn> ScriptedConn(std::shared_ptr<Script> script) {
  return std::make_unique<ScriptConn>(std::move(script));
}

// Any failure ends the process. The server seals with client_rx, the key the client reads with,
// and opens with client_tx.
ScriptedChannel MustHandshake(const key::MachinePrivate& client, const key::MachinePrivate& server,
                              uint16_t version) {
  Result<ClientHandshake> hs = ClientDeferred(version, client, server.Public());
  if (!hs.ok()) Fatal("ClientDeferred: " + hs.error().Text());
  Result<Responded> r = Respond(hs->initiation, server, key::NewMachine());
  if (!r.ok()) Fatal("Respond: " + r.error().Text());
  auto script = std::make_shared<Script>();
  script->Feed(r->response);
  Result<std::unique_ptr<Conn>> conn = hs->cont(Context(), ScriptedConn(script));
  if (!conn.ok()) Fatal("handshake: " + conn.error().Text());
  return ScriptedChannel{script, std::move(*conn), RecordCipher(r->client_rx), RecordCipher(r->client_tx), *r};
}

Result<LoopbackPair> MakeLoopbackPair(const key::MachinePrivate& client, const key::MachinePrivate& server) {
  platform::Sockets& sockets = *platform::Native().sockets;
  Result<std::unique_ptr<platform::Listener>> l = sockets.ListenTCP("tcp4", "127.0.0.1:0");
  if (!l.ok()) return l.error();
  Result<std::unique_ptr<platform::Conn>> dialed =
      sockets.DialTCP(Context(), "tcp4", (*l)->Addr().String(), {});
  if (!dialed.ok()) return dialed.error();
  // The dial has already completed against the listening socket, so this Accept finds a connection
  // waiting.
  Result<std::unique_ptr<platform::Conn>> accepted = (*l)->Accept();
  if (!accepted.ok()) return accepted.error();

  Result<ClientHandshake> hs = ClientDeferred(131, client, server.Public());
  if (!hs.ok()) return hs.error();
  if (Result<size_t> w = (*dialed)->Write(hs->initiation); !w.ok()) return w.error();
  std::array<uint8_t, kInitiationMessageLen> init{};
  // TCP may deliver the 101 bytes in several reads, so the loop reads until the initiation is
  // whole.
  for (size_t got = 0; got < init.size();) {
    Result<size_t> r = (*accepted)->Read(std::span(init).subspan(got));
    if (!r.ok()) return r.error();
    got += *r;
  }
  Result<Responded> resp = Respond(init, server, key::NewMachine());
  if (!resp.ok()) return resp.error();
  // The response is written before the continuation runs, so its first read finds the answer
  // already sent.
  if (Result<size_t> w = (*accepted)->Write(resp->response); !w.ok()) return w.error();
  Result<std::unique_ptr<Conn>> c = hs->cont(Context(), std::move(*dialed));
  if (!c.ok()) return c.error();
  LoopbackPair pair;
  pair.client = std::move(*c);
  // The server's Conn takes the client's two keys in swapped order, so what one end seals the
  // other opens.
  pair.server = std::make_unique<Conn>(std::move(*accepted), resp->version, resp->client,
                                       resp->handshake_hash, resp->client_rx, resp->client_tx);
  return pair;
}

}  // namespace nyx::controlbase::testing
