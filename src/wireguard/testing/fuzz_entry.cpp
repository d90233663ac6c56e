// Drivers for the fuzz targets and hostile-input tests (see fuzz_entry.h).
//
// Receive script: a sequence of operations, each one opcode byte (taken modulo kOps) followed
// by its operands; integers are little-endian; reading past the end gives zeros. "port" bytes
// choose where a datagram comes from: 0 is P's endpoint, anything else one of four others.
//
//   kRaw      port u8, fix u8, sel u8, len u16, bytes[len]: a datagram as given. fix bit 2
//             sets the type to 1 + (fix >> 4) % 4; bit 0 writes B's sel-th known index into the
//             receiver field; bit 1 recomputes mac1 for B's key (so a mutated handshake
//             message gets past the MAC check into the Noise code).
//   kInitiate flags u8: P sends a fresh initiation (bit 0 from another port, bit 1 with P's
//             last timestamp again, bit 2 with a damaged mac1).
//   kAnswer   flags u8: P answers B's latest initiation (bit 0: damage byte flags>>1 of it).
//   kData     sel u8, mode u8, kind u8, operands: P sends a transport message on its sel-th
//             newest session; counter: mode%4 = 0 next, 1 back u8 behind next, 2 next + u16,
//             3 any u64; content: kind%5 = 0 IPv4 from P (len u8 + bytes), 1 IPv6 from P
//             (len u8 + bytes), 2 IPv4 from a source P does not own (len u8 + bytes), 3 raw
//             (len u16 + bytes), 4 keepalive.
//   kAdvance  which u8: the virtual clock moves on (timers fire).
//   kReplay   idx u8, port u8, pos u16, xor u8: an earlier datagram again, a byte flipped.
//   kBatch    n u8: the next 2 + n%7 datagrams go to the device in one batch.
//   kConfig   which u8: remove and re-add P, down and up, roaming, keepalive, pre-shared key.

#include "wireguard/testing/fuzz_entry.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "base/clock.h"
#include "base/crypto/aead.h"
#include "base/crypto/x25519.h"
#include "base/fmt.h"
#include "wireguard/cookie.h"
#include "wireguard/device.h"
#include "wireguard/messages.h"
#include "wireguard/noise.h"
#include "wireguard/testing/mem_bind.h"
#include "wireguard/testing/mem_tun.h"

namespace nyx::wireguard::fuzzing {
namespace {

// kPPort is the port P's datagrams come from and the endpoint the device is given for P; kBPort is
// the device's listen port. kMaxOps caps a script at 128 operations, however long the input is.
constexpr uint16_t kPPort = 51001;
constexpr uint16_t kBPort = 51002;
constexpr size_t kMaxOps = 128;
// Small batches: every receive thread of the device allocates a full-size buffer per batch
// slot, which dominates a fuzz run's cost under the sanitizers.
constexpr size_t kBatch = 2;

// Run takes each opcode byte modulo kOps, so every byte value names one of the eight operations
// and kOps itself never comes up.
enum Op : uint8_t { kRaw, kInitiate, kAnswer, kData, kAdvance, kReplay, kBatchOp, kConfig, kOps };

// Aborts rather than returning, so the fuzzing engine records the input as a crash; stderr is
// flushed first so the reason is not lost.
[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "wireguard fuzz: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

// Byte i is seed + 7*i, wrapping at 256, before X25519 clamping; seed 1 starts 1, 8, 15, and so
// on. The same seed always yields the same key, so scripts and captured messages replay against
// the same identities on every run.
NoisePrivateKey FixedKey(uint8_t seed) {
  NoisePrivateKey k;
  for (size_t i = 0; i < k.b.size(); ++i) k.b[i] = static_cast<uint8_t>(seed + 7 * i);
  crypto::X25519Clamp(k.b);
  return k;
}

StaticIdentity IdentityOf(const NoisePrivateKey& k) { return {k, k.PublicKey()}; }

// Consumes the script from the front and never fails: a short read yields what remains and missing
// integer bytes read as zero, so any byte string is a valid script.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> d) : d_(d) {}
  bool empty() const { return d_.empty(); }
  uint8_t U8() { return static_cast<uint8_t>(Le(1)); }
  uint16_t U16() { return static_cast<uint16_t>(Le(2)); }
  uint64_t U64() { return Le(8); }
  // Returns fewer than n bytes when the script runs out; asked for 300 with 10 left, it returns
  // those 10 and empties the reader.
  std::vector<uint8_t> Bytes(size_t n) {
    n = std::min(n, d_.size());
    std::vector<uint8_t> out(d_.begin(), d_.begin() + static_cast<ptrdiff_t>(n));
    d_ = d_.subspan(n);
    return out;
  }

 private:
  // Little-endian: with {0x34, 0x12} left, U16 gives 0x1234; with only {0x34} left, it gives
  // 0x0034.
  uint64_t Le(size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n && !d_.empty(); ++i) {
      v |= uint64_t{d_[0]} << (8 * i);
      d_ = d_.subspan(1);
    }
    return v;
  }
  std::span<const uint8_t> d_;
};

// A bind whose datagrams are handed over by the caller: Deliver gives one batch to the device's
// receive function and returns once the device asked for the next batch, so the batch has been
// processed completely. Sent messages are kept for the caller.
class SyncBind final : public Bind {
 public:
  // port is the far end's port in both directions: the source of a delivered datagram, the
  // destination of a sent one.
  struct Datagram {
    uint16_t port = 0;
    std::vector<uint8_t> bytes;
  };

  // Each Open makes a new Generation that the receive function captures. After Close and a later
  // Open, as a device Down and Up do, the old function stays closed while the new one waits on
  // fresh state. A second Open without Close is refused.
  Result<BindOpenResult> Open(uint16_t port) override {
    std::lock_guard lock(mu_);
    if (gen_) return Error::New("syncbind: already open");
    auto gen = std::make_shared<Generation>();
    gen_ = gen;
    port_ = port == 0 ? kBPort : port;
    BindOpenResult r;
    r.port = port_;
    r.fns.push_back([this, gen](std::span<const std::span<uint8_t>> packets,
                                std::span<size_t> sizes,
                                std::span<EndpointPtr> eps) -> Result<size_t> {
      std::vector<Datagram> got;
      {
        // Every entry bumps calls and sets waiting. Deliver takes the bump as proof that the
        // previous batch was handled, because the device only comes back once it has finished with
        // it.
        std::unique_lock l(gen->mu);
        ++gen->calls;
        gen->waiting = true;
        gen->cv.notify_all();
        gen->cv.wait(l, [&] { return gen->closed || gen->has_batch; });
        gen->waiting = false;
        // Close ends the wait here, and the device is told the bind is closed instead of getting a
        // batch.
        if (gen->closed) return Error::Of(kErrBindClosed);
        got = std::move(gen->batch);
        gen->has_batch = false;
      }
      size_t n = 0;
      for (auto& d : got) {
        // Datagrams beyond the device's slots are dropped. One longer than its slot is skipped
        // without using the slot. The result counts the filled slots.
        if (n == packets.size()) break;
        if (d.bytes.size() > packets[n].size()) continue;
        std::copy(d.bytes.begin(), d.bytes.end(), packets[n].begin());
        sizes[n] = d.bytes.size();
        // Each port maps to one shared MemEndpoint, so repeated datagrams from a port carry the
        // same endpoint object.
        eps[n] = EndpointFor(d.port);
        ++n;
      }
      return n;
    });
    return r;
  }

  // gen_ is detached under mu_ and then marked closed under the generation's own mutex. Send sees
  // the bind closed at once, and a receive call or Deliver that is waiting wakes up.
  Error Close() override {
    std::shared_ptr<Generation> gen;
    {
      std::lock_guard lock(mu_);
      gen = std::move(gen_);
      gen_ = nullptr;
    }
    if (gen) {
      std::lock_guard l(gen->mu);
      gen->closed = true;
      gen->cv.notify_all();
    }
    return {};
  }

  Error SetMark(uint32_t) override { return {}; }

  Error Send(std::span<const std::span<uint8_t>> bufs, const Endpoint& ep,
             size_t offset) override {
    // Only MemEndpoint destinations are accepted, and only their port is recorded with each
    // datagram.
    const auto* mep = dynamic_cast<const MemEndpoint*>(&ep);
    if (mep == nullptr) return Error::New("syncbind: foreign endpoint");
    std::lock_guard lock(mu_);
    if (!gen_) return Error::Of(kErrBindClosed);
    for (auto b : bufs) {
      // The first offset bytes of each buffer are not part of the datagram; each buffer yields one
      // recorded datagram.
      if (b.size() < offset) return Error::New("syncbind: buffer shorter than its offset");
      sent_.push_back({mep->port(), std::vector<uint8_t>(b.begin() + static_cast<ptrdiff_t>(offset), b.end())});
    }
    return {};
  }

  // Only the port of the parsed address is used, so any address with port 51001 names the same
  // endpoint.
  Result<EndpointPtr> ParseEndpoint(std::string_view text) override {
    Result<AddrPort> ap = ParseAddrPort(text);
    if (!ap.ok()) return ap.error();
    return EndpointPtr(EndpointFor(ap->Port()));
  }

  size_t BatchSize() const override { return kBatch; }

  // False when the bind is closed (the datagrams are lost).
  bool Deliver(std::vector<Datagram> batch) {
    // A local copy of the generation keeps it alive if Close runs meanwhile.
    std::shared_ptr<Generation> gen;
    {
      std::lock_guard lock(mu_);
      gen = gen_;
    }
    if (!gen) return false;
    std::unique_lock l(gen->mu);
    // Waits until the device sits in the receive function, hands over the batch, then waits until
    // calls passes its old value, meaning the device asked again. If the bind closes after the
    // handover, this still returns true.
    gen->cv.wait(l, [&] { return gen->closed || gen->waiting; });
    if (gen->closed) return false;
    const uint64_t before = gen->calls;
    gen->batch = std::move(batch);
    gen->has_batch = true;
    gen->cv.notify_all();
    gen->cv.wait(l, [&] { return gen->closed || gen->calls > before; });
    return true;
  }

  // Returns everything sent since the last call and leaves the list empty.
  std::vector<Datagram> TakeSent() {
    std::lock_guard lock(mu_);
    return std::exchange(sent_, {});
  }

 private:
  // State shared by one receive function and Deliver, guarded by its own mu, not by SyncBind::mu_.
  struct Generation {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
    bool waiting = false;
    bool has_batch = false;
    uint64_t calls = 0;
    std::vector<Datagram> batch;
  };

  std::shared_ptr<MemEndpoint> EndpointFor(uint16_t port) {
    std::lock_guard lock(ep_mu_);
    auto& ep = endpoints_[port];
    if (!ep) ep = std::make_shared<MemEndpoint>(port);
    return ep;
  }

  std::mutex mu_;
  std::shared_ptr<Generation> gen_;
  uint16_t port_ = 0;
  std::vector<Datagram> sent_;
  std::mutex ep_mu_;
  std::map<uint16_t, std::shared_ptr<MemEndpoint>> endpoints_;
};

// Transport nonce: four zero bytes, then the counter little-endian; counter 1 gives 00 00 00 00 01
// followed by seven zeros.
std::array<uint8_t, 12> NonceOf(uint64_t counter) {
  std::array<uint8_t, 12> n{};
  StoreLE64(n.data() + 4, counter);
  return n;
}

std::vector<uint8_t> IpPacket(int version, uint8_t last_src_byte, std::span<const uint8_t> body) {
  const size_t hdr = version == 4 ? 20 : 40;
  std::vector<uint8_t> p(hdr + body.size());
  if (version == 4) {
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(p.size() >> 8);
    p[3] = static_cast<uint8_t>(p.size());
    p[8] = 64;
    p[9] = 17;
    const uint8_t src[4] = {10, last_src_byte == 2 ? uint8_t{0} : uint8_t{9}, 0, last_src_byte};
    std::memcpy(&p[12], src, 4);
    const uint8_t dst[4] = {10, 0, 0, 1};
    std::memcpy(&p[16], dst, 4);
  } else {
    p[0] = 0x60;
    p[4] = static_cast<uint8_t>(body.size() >> 8);
    p[5] = static_cast<uint8_t>(body.size());
    p[6] = 17;
    p[7] = 64;
    p[8] = 0xfd;
    p[23] = last_src_byte;
    p[24] = 0xfd;
    p[39] = 1;
  }
  std::copy(body.begin(), body.end(), p.begin() + static_cast<ptrdiff_t>(hdr));
  return p;
}

// P's side of one session with B: next is P's next send counter, and from_b collects B's counters
// so a reused one is caught.
struct Session {
  uint32_t local = 0;   // P's index
  uint32_t remote = 0;  // B's index
  KeyBytes send{};
  KeyBytes recv{};
  uint64_t next = 0;
  std::set<uint64_t> from_b;  // counters B used
};

// What P sealed into one transport message: an index into sessions_, the counter, and the padded
// plaintext.
struct SentData {
  size_t session = 0;
  uint64_t counter = 0;
  std::vector<uint8_t> plain;
};

class Harness {
 public:
  // P and B use fixed keys 1 and 2 and a PSK of all 0x5a bytes. P's static DH with B is computed
  // once and reused by every handshake. p_cookie_ is keyed to B's public key for the MACs P adds.
  // The device gets B's private key, its listen port and peer P, and anything it sends on startup
  // is drained.
  explicit Harness(std::vector<Captured>* capture)
      : capture_(capture),
        p_(IdentityOf(FixedKey(1))),
        b_(IdentityOf(FixedKey(2))),
        p_cookie_(clock_, Timings{}.cookie_refresh_time) {
    psk_.b.fill(0x5a);
    if (crypto::X25519(dh_, p_.private_key.b, b_.public_key.b)) Fail("fixed keys do not agree");
    p_cookie_.Init(b_.public_key);
    tun_ = std::make_shared<MemTun>("fuzztun", 1420, 1);
    bind_ = std::make_shared<SyncBind>();
    DeviceOptions opts;
    opts.clock = &clock_;
    opts.handshake_load_threshold = 4;
    // Zero jitter makes rekey timeouts depend only on the virtual clock.
    opts.timings.rekey_timeout_jitter_max = Duration();
    opts.tun_writer_thread = false;  // a delivered batch is on the Tun when Deliver returns
    dev_ = std::make_unique<Device>(tun_, bind_, opts);
    if (dev_->IpcSet(Sprintf("private_key=%s\nlisten_port=%d\n", b_.private_key.Hex(), kBPort)) ||
        dev_->IpcSet(PeerConfig()) || dev_->Up()) {
      Fail("device setup failed");
    }
    ProcessOutput();
  }

  ~Harness() {
    dev_->Close();
    dev_.reset();
  }

  ScriptStats Run(Reader& r) {
    for (size_t ops = 0; ops < kMaxOps && !r.empty(); ++ops) {
      // Each operation reads its own operands from the same Reader, so the next opcode starts
      // right after them.
      switch (static_cast<Op>(r.U8() % kOps)) {
        case kRaw: Raw(r); break;
        case kInitiate: Initiate(r.U8()); break;
        case kAnswer: Answer(r.U8()); break;
        case kData: Data(r); break;
        case kAdvance: Advance(r.U8()); break;
        case kReplay: Replay(r); break;
        case kBatchOp:
          Flush();
          batch_left_ = 2 + r.U8() % 7;
          break;
        case kConfig: Config(r.U8()); break;
        case kOps: break;
      }
      // Unless a batch is being gathered, B's output is processed after every operation, so P
      // holds B's latest initiation and responses before the next operation.
      if (batch_left_ == 0) ProcessOutput();
    }
    // A batch still open at the end is sent anyway. The run then checks that peer P is still
    // configured and that a textual get ends in the nine characters "errno=0\n\n".
    batch_left_ = 0;
    Flush();
    ProcessOutput();
    Result<std::string> conf = dev_->IpcGet();
    if (!conf.ok() || conf->find("public_key=" + p_.public_key.Hex()) == std::string::npos) {
      Fail("configuration lost its peer");
    }
    const std::string get = dev_->IpcHandle("get=1\n\n");
    if (get.size() < 9 || get.substr(get.size() - 9) != "errno=0\n\n") Fail("get failed");
    return stats_;
  }

 private:
  // The full peer section for P, built from the current psk_ and keepalive_, so Config re-sends it
  // after changing either.
  std::string PeerConfig() const {
    return Sprintf(
        "public_key=%s\npreshared_key=%s\nendpoint=127.0.0.1:%d\nallowed_ip=10.0.0.2/32\n"
        "allowed_ip=fd00::2/128\npersistent_keepalive_interval=%d\n",
        p_.public_key.Hex(), psk_.Hex(), kPPort, keepalive_);
  }

  // 0 is P's own endpoint; any other value maps to 40000 + sel % 4, so 5 gives 40001 and 4 gives
  // 40000.
  static uint16_t PortOf(uint8_t sel) {
    return sel == 0 ? kPPort : static_cast<uint16_t>(40000 + sel % 4);
  }

  // Queues a datagram for B; delivers at once unless a batch is being collected.
  void Send(uint16_t port, std::vector<uint8_t> bytes) {
    // Only the first 64 datagrams to B are kept for Replay. While a batch is open, batch_left_
    // counts down, and the datagram that brings it to zero flushes: a batch of 3 flushes on its
    // third Send.
    if (history_.size() < 64) history_.push_back(bytes);
    if (capture_) capture_->push_back({true, bytes});
    pending_.push_back({port, std::move(bytes)});
    if (batch_left_ > 0 && --batch_left_ > 0) return;
    Flush();
  }

  void Flush() {
    while (!pending_.empty()) {
      // Chunks are at most kBatch datagrams, so a batch of 8 reaches the device as four Deliver
      // calls.
      const size_t n = std::min(pending_.size(), kBatch);
      std::vector<SyncBind::Datagram> chunk(std::make_move_iterator(pending_.begin()),
                                            std::make_move_iterator(pending_.begin() + static_cast<ptrdiff_t>(n)));
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(n));
      std::vector<const SentData*> candidates;
      for (const auto& d : chunk) {
        // Looked up by exact bytes, so a replayed copy of P's data finds the same SentData as the
        // original; accepted_ then catches a second acceptance.
        auto it = sent_.find(d.bytes);
        if (it != sent_.end()) candidates.push_back(&it->second);
      }
      stats_.delivered += static_cast<int>(chunk.size());
      bind_->Deliver(std::move(chunk));
      // Checked right after Deliver: it returns only once the chunk has been processed, and with
      // no Tun writer thread the writes are already on the Tun.
      CheckTunWrites(candidates);
    }
  }

  // Every packet written to the Tun must be the content of a transport message P sent in this
  // batch, each (session, counter) once.
  void CheckTunWrites(const std::vector<const SentData*>& candidates) {
    // A zero wait takes only what is already written. A write matches if it is a prefix of a
    // candidate's padded plaintext whose (session, counter) pair was not yet accepted; the first
    // match is claimed.
    while (std::optional<std::vector<uint8_t>> w = tun_->TakeWritten(Duration())) {
      ++stats_.tun_writes;
      bool found = false;
      for (const SentData* c : candidates) {
        if (accepted_.contains({c->session, c->counter})) continue;
        if (w->size() > c->plain.size() || !std::equal(w->begin(), w->end(), c->plain.begin())) {
          continue;
        }
        accepted_.insert({c->session, c->counter});
        found = true;
        break;
      }
      if (!found) Fail("a packet reached the Tun that P did not send, or was accepted twice");
    }
  }

  // What B sent: P takes responses, cookie replies and initiations, and opens B's transport
  // messages.
  void ProcessOutput() {
    for (SyncBind::Datagram& d : bind_->TakeSent()) {
      if (capture_) capture_->push_back({false, d.bytes});
      // Datagrams to the other ports are only captured; P handles just those sent to its own
      // endpoint.
      if (d.port != kPPort) continue;
      std::span<const uint8_t> m(d.bytes);
      const uint32_t type = MessageType(m);
      if ((type == kMessageInitiationType && m.size() == kMessageInitiationSize) ||
          (type == kMessageResponseType && m.size() == kMessageResponseSize)) {
        // mac1 is the second-to-last MAC of a handshake message and must be computed for P's key.
        // The sender index at offset 4 is recorded for Raw's fix bit 0.
        const Mac mac1 = ComputeMAC1(p_.public_key, m);
        if (!std::equal(mac1.begin(), mac1.end(), m.begin() + static_cast<ptrdiff_t>(m.size() - 2 * kMacSize))) {
          Fail("B sent a handshake message with a bad mac1");
        }
        RememberIndex(LoadLE32(m.data() + 4));
      }
      if (type == kMessageInitiationType && m.size() == kMessageInitiationSize) {
        // Only B's most recent initiation is kept; Answer replies to that one.
        b_initiation_ = d.bytes;
      } else if (type == kMessageResponseType && m.size() == kMessageResponseSize) {
        TakeResponse(m);
      } else if (type == kMessageCookieReplyType && m.size() == kMessageCookieReplySize) {
        ++stats_.cookies;
        (void)p_cookie_.ConsumeReply(std::span<const uint8_t, kMessageCookieReplySize>(m.data(), m.size()));
      } else if (type == kMessageTransportType && m.size() >= kMessageTransportSize) {
        OpenFromB(m);
      } else {
        // Any other type, or a known type of the wrong size, is fatal.
        Fail("B sent a malformed message");
      }
    }
  }

  // Keeps each sender index of B once, in order of first sight.
  void RememberIndex(uint32_t idx) {
    if (std::find(b_indices_.begin(), b_indices_.end(), idx) == b_indices_.end()) {
      b_indices_.push_back(idx);
    }
  }

  void TakeResponse(std::span<const uint8_t> m) {
    // Only a response to P's outstanding initiation is taken, with its receiver field at offset 8
    // equal to P's index; others are ignored.
    if (p_hs_.state != HandshakeState::kInitiationCreated ||
        LoadLE32(m.data() + 8) != p_hs_.local_index) {
      return;
    }
    if (Error err = ConsumeResponse(p_hs_, p_,
                                    std::span<const uint8_t, kMessageResponseSize>(m.data(), m.size()))) {
      // Once Config has removed the peer or changed the PSK, handshakes in flight may no longer
      // agree, so a failure is fatal only before that.
      if (!tainted_) Fail("B's response to P's initiation does not authenticate");
      return;
    }
    Result<SessionKeys> k = DeriveSession(p_hs_);
    if (!k.ok()) Fail("no session from a consumed response");
    AddSession(*k);
  }

  // Sessions are only ever appended, so the session indexes stored in sent_ and accepted_ stay
  // valid.
  void AddSession(const SessionKeys& k) {
    Session s;
    s.local = k.local_index;
    s.remote = k.remote_index;
    s.send = k.send;
    s.recv = k.receive;
    sessions_.push_back(std::move(s));
    ++stats_.sessions;
  }

  void OpenFromB(std::span<const uint8_t> m) {
    // Receiver index at offset 4, counter at 8, ciphertext from byte 16. A receiver matching no P
    // session is ignored silently.
    const uint32_t receiver = LoadLE32(m.data() + 4);
    const uint64_t counter = LoadLE64(m.data() + 8);
    for (Session& s : sessions_) {
      if (s.local != receiver) continue;
      std::vector<uint8_t> plain(m.size() - kMessageTransportSize);
      if (!crypto::ChaCha20Poly1305Open(plain, s.recv, NonceOf(counter), m.subspan(16))) {
        if (!tainted_) Fail("B's transport message does not open at P");
        return;
      }
      // A counter B already used on this session aborts the run.
      if (!s.from_b.insert(counter).second) Fail("B used a nonce twice");
      ++stats_.from_b_transport;
      return;
    }
  }

  void Raw(Reader& r) {
    const uint8_t port = r.U8();
    const uint8_t fix = r.U8();
    const uint8_t sel = r.U8();
    std::vector<uint8_t> m = r.Bytes(r.U16());
    // fix bit 2 rewrites the type: fix 0x34 gives 1 + 3 % 4 = 4, the transport type.
    if ((fix & 4) && m.size() >= 4) StoreLE32(m.data(), 1 + (fix >> 4) % 4);
    const uint32_t type = MessageType(m);
    if ((fix & 1) && !b_indices_.empty()) {
      // The index goes at offset 8 in a response and at offset 4 otherwise; sel picks it modulo
      // how many B indices are known.
      const size_t off = type == kMessageResponseType ? 8 : 4;
      if (m.size() >= off + 4) StoreLE32(m.data() + off, b_indices_[sel % b_indices_.size()]);
    }
    // mac1 is recomputed for B only on a correctly sized initiation or response, so a mutated body
    // can reach the Noise code.
    if ((fix & 2) && ((type == kMessageInitiationType && m.size() == kMessageInitiationSize) ||
                      (type == kMessageResponseType && m.size() == kMessageResponseSize))) {
      const Mac mac1 = ComputeMAC1(b_.public_key, m);
      std::copy(mac1.begin(), mac1.end(), m.end() - 2 * kMacSize);
    }
    Send(PortOf(port), std::move(m));
  }

  void Initiate(uint8_t flags) {
    Tai64n ts = Tai64nOf(clock_.WallNow());
    // Bit 1 sends P's last timestamp again. Otherwise a wall-clock timestamp that is not after the
    // last one is replaced by the last plus one.
    if ((flags & 2) && have_ts_) {
      ts = last_ts_;
    } else if (have_ts_ && !Tai64nAfter(ts, last_ts_)) {
      ts = last_ts_;  // one later than the last: the protocol wants strictly newer
      // Big-endian increment with carry: a last byte of 0xff becomes 0x00 and the byte before it
      // goes up by one.
      for (size_t i = ts.size(); i-- > 0;) {
        if (++ts[i] != 0) break;
      }
    }
    last_ts_ = ts;
    have_ts_ = true;
    // The handshake state is rebuilt for every initiation, so only the latest initiation's
    // response is accepted.
    p_hs_.remote_static = b_.public_key;
    p_hs_.precomputed_static_static = dh_;
    p_hs_.preshared_key = psk_;
    std::vector<uint8_t> m(kMessageInitiationSize);
    if (CreateInitiation(p_hs_, p_, next_index_++, ts,
                         std::span<uint8_t, kMessageInitiationSize>(m.data(), m.size()))) {
      Fail("P cannot create an initiation");
    }
    p_cookie_.AddMacs(m);
    // Bit 2 flips the low bit of mac1's first byte; bit 0 sends from port 40001 instead of P's
    // endpoint.
    if (flags & 4) m[kMessageInitiationSize - 2 * kMacSize] ^= 1;
    Send(flags & 1 ? PortOf(1) : kPPort, std::move(m));
  }

  void Answer(uint8_t flags) {
    // Does nothing until B has sent an initiation. The same initiation can be answered more than
    // once.
    if (!b_initiation_) return;
    const std::vector<uint8_t> init = *b_initiation_;
    Result<ConsumedInitiation> c = ConsumeInitiation(
        p_, std::span<const uint8_t, kMessageInitiationSize>(init.data(), init.size()),
        [&](const NoisePublicKey& remote, KeyBytes& ss) {
          // Only B's static key is accepted, and the precomputed DH is handed back for it.
          if (remote != b_.public_key) return false;
          ss = dh_;
          return true;
        });
    if (!c.ok()) {
      if (!tainted_) Fail("B's initiation does not authenticate at P");
      return;
    }
    Handshake hs;
    hs.remote_static = b_.public_key;
    hs.precomputed_static_static = dh_;
    hs.preshared_key = psk_;
    AcceptInitiation(hs, *c);
    std::vector<uint8_t> m(kMessageResponseSize);
    // If no response can be created, no session is recorded and nothing is sent.
    if (CreateResponse(hs, next_index_++, std::span<uint8_t, kMessageResponseSize>(m.data(), m.size()))) {
      return;
    }
    Result<SessionKeys> k = DeriveSession(hs);
    if (!k.ok()) Fail("no session from a created response");
    AddSession(*k);
    p_cookie_.AddMacs(m);
    // The session is recorded before any damage. Flags 5 flips bit 7 of byte 2, so B may reject a
    // response whose session P keeps.
    if (flags & 1) m[(flags >> 1) % m.size()] ^= 0x80;
    Send(kPPort, std::move(m));
  }

  void Data(Reader& r) {
    const uint8_t sel = r.U8();
    const uint8_t mode = r.U8() % 4;
    const uint8_t kind = r.U8() % 5;
    uint64_t arg = 0;
    // Operands are read even when there is no session, so the rest of the script parses the same
    // either way.
    if (mode == 1) arg = r.U8();
    if (mode == 2) arg = r.U16();
    if (mode == 3) arg = r.U64();
    std::vector<uint8_t> plain;
    switch (kind) {
      case 0: plain = IpPacket(4, 2, r.Bytes(r.U8())); break;
      case 1: plain = IpPacket(6, 2, r.Bytes(r.U8())); break;
      case 2: plain = IpPacket(4, 9, r.Bytes(r.U8())); break;
      case 3: plain = r.Bytes(r.U16() % 2048); break;
      default: break;
    }
    if (sessions_.empty()) return;
    // sel counts back from the newest session: with 3 sessions, sel 0 picks index 2, and sel 1 or
    // 4 picks index 1.
    Session& s = sessions_[sessions_.size() - 1 - sel % sessions_.size()];
    uint64_t counter = s.next;
    // Mode 1 with next 10 and arg 2 gives counter 7. When arg is not below next it gives 0.
    if (mode == 1) counter = s.next > arg ? s.next - 1 - arg : 0;
    if (mode == 2) counter = s.next + arg;
    if (mode == 3) counter = arg;
    // A counter at or past next moves next beyond it; at the maximum, next stays put instead of
    // wrapping to 0.
    if (counter >= s.next) s.next = counter == ~uint64_t{0} ? counter : counter + 1;
    // Rounds up to the padding multiple: with a multiple of 16, 25 bytes become 32 and 32 stays
    // 32. Raw content (kind 3) is left unpadded, and a keepalive stays empty.
    if (kind != 3) plain.resize((plain.size() + kPaddingMultiple - 1) / kPaddingMultiple * kPaddingMultiple);

    // Header, then ciphertext of the same length as plain, then a 16-byte tag.
    std::vector<uint8_t> m(kMessageTransportHeaderSize + plain.size() + 16);
    StoreLE32(m.data(), kMessageTransportType);
    StoreLE32(m.data() + 4, s.remote);
    StoreLE64(m.data() + 8, counter);
    crypto::ChaCha20Poly1305Seal(std::span<uint8_t>(m).subspan(kMessageTransportHeaderSize), s.send,
                                 NonceOf(counter), plain);
    const size_t session = static_cast<size_t>(&s - sessions_.data());
    // Keyed by the whole message; emplace keeps the first entry for identical bytes.
    sent_.emplace(m, SentData{session, counter, std::move(plain)});
    Send(kPPort, std::move(m));
  }

  void Advance(uint8_t which) {
    // which selects modulo 9; which 4 advances 10,000 ms. Pending datagrams are flushed first so
    // they arrive before the timers fire.
    static constexpr int64_t kMs[] = {1, 20, 1'000, 5'000, 10'000, 25'000, 120'000, 180'000, 541'000};
    Flush();
    clock_.Advance(kMs[which % std::size(kMs)] * kMillisecond);
  }

  void Replay(Reader& r) {
    const uint8_t idx = r.U8();
    const uint8_t port = r.U8();
    const uint16_t pos = r.U16();
    const uint8_t x = r.U8();
    if (history_.empty()) return;
    // idx picks modulo the history size. x of 0 replays exactly; otherwise byte pos % size is
    // XORed with x.
    std::vector<uint8_t> m = history_[idx % history_.size()];
    if (x != 0 && !m.empty()) m[pos % m.size()] ^= x;
    Send(PortOf(port), std::move(m));
  }

  void Config(uint8_t which) {
    // Pending datagrams reach the old configuration before it changes. Case 0 removes and re-adds
    // P, case 1 takes the device down and up, case 2 toggles roaming, case 3 toggles keepalive
    // between 25 and 0, and case 4 bumps the PSK's first byte.
    Flush();
    Error err;
    switch (which % 5) {
      case 0:
        tainted_ = true;
        err = dev_->IpcSet(Sprintf("public_key=%s\nremove=true\n", p_.public_key.Hex()));
        if (!err) err = dev_->IpcSet(PeerConfig());
        break;
      case 1:
        err = dev_->Down();
        if (!err) err = dev_->Up();
        break;
      case 2:
        roaming_ = !roaming_;
        dev_->SetRoaming(roaming_);
        break;
      case 3:
        keepalive_ = keepalive_ == 0 ? 25 : 0;
        err = dev_->IpcSet(PeerConfig());
        break;
      case 4:
        tainted_ = true;
        ++psk_.b[0];
        err = dev_->IpcSet(PeerConfig());
        break;
    }
    if (err) Fail("reconfiguring the device failed");
  }

  VirtualClock clock_;
  std::vector<Captured>* capture_;
  StaticIdentity p_, b_;
  NoisePresharedKey psk_;
  KeyBytes dh_{};
  CookieGenerator p_cookie_;
  std::shared_ptr<MemTun> tun_;
  std::shared_ptr<SyncBind> bind_;
  std::unique_ptr<Device> dev_;

  // P's single outstanding initiator handshake; each Initiate overwrites it.
  Handshake p_hs_;
  Tai64n last_ts_{};
  bool have_ts_ = false;
  // P's local indices start at 0x1000 and rise by one per initiation or response.
  uint32_t next_index_ = 0x1000;
  std::vector<Session> sessions_;
  // Ciphertext P sent, mapped to what was sealed; CheckTunWrites checks the Tun against it.
  std::map<std::vector<uint8_t>, SentData> sent_;
  std::set<std::pair<size_t, uint64_t>> accepted_;
  std::vector<std::vector<uint8_t>> history_;
  std::vector<SyncBind::Datagram> pending_;
  int batch_left_ = 0;
  std::optional<std::vector<uint8_t>> b_initiation_;
  std::vector<uint32_t> b_indices_;
  // Once set, stays set for the rest of the run.
  bool tainted_ = false;
  bool roaming_ = true;
  int keepalive_ = 25;
  ScriptStats stats_;
};

// Builds scripts for the seeds.
struct Script {
  std::vector<uint8_t> b;
  // Writes bytes in the operand layout that Harness::Run reads, so seeds can be written readably.
  Script& Code(Op op) { return U8(op); }
  Script& U8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  Script& U16(uint16_t v) { return U8(static_cast<uint8_t>(v)).U8(static_cast<uint8_t>(v >> 8)); }
  Script& Bytes(std::span<const uint8_t> d) {
    b.insert(b.end(), d.begin(), d.end());
    return *this;
  }
  Script& Text(std::string_view s) {
    return Bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
  Script& Initiate(uint8_t flags = 0) { return Code(kInitiate).U8(flags); }
  Script& Answer(uint8_t flags = 0) { return Code(kAnswer).U8(flags); }
  Script& Ping(std::string_view body, uint8_t sel = 0, uint8_t kind = 0) {
    // Mode 0 (next counter). Kind 0 is IPv4 from P and kind 1 IPv6; the body length is one byte,
    // so bodies over 255 bytes wrap.
    return Code(kData).U8(sel).U8(0).U8(kind).U8(static_cast<uint8_t>(body.size())).Text(body);
  }
  Script& DataBack(uint8_t back, std::string_view body) {
    return Code(kData).U8(0).U8(1).U8(0).U8(back).U8(static_cast<uint8_t>(body.size())).Text(body);
  }
  Script& DataJump(uint16_t ahead, std::string_view body) {
    return Code(kData).U8(0).U8(2).U8(0).U16(ahead).U8(static_cast<uint8_t>(body.size())).Text(body);
  }
  // Kind 4 reads no content operands.
  Script& Keepalive() { return Code(kData).U8(0).U8(0).U8(4); }
  Script& Advance(uint8_t which) { return Code(kAdvance).U8(which); }
  // Position 0 and XOR 0: an exact replay of history entry idx.
  Script& Replay(uint8_t idx, uint8_t port = 0) { return Code(kReplay).U8(idx).U8(port).U16(0).U8(0); }
  Script& Batch(uint8_t n) { return Code(kBatchOp).U8(n); }
  Script& Config(uint8_t which) { return Code(kConfig).U8(which); }
  Script& Raw(std::span<const uint8_t> m, uint8_t fix = 0) {
    // Port 0 and sel 0: from P's endpoint, with B's first known index when fix bit 0 is set.
    return Code(kRaw).U8(0).U8(fix).U8(0).U16(static_cast<uint16_t>(m.size())).Bytes(m);
  }
};

std::vector<std::pair<std::string, Script>> StructuredSeeds() {
  std::vector<std::pair<std::string, Script>> s;
  s.push_back({"initiate_and_send",
               Script().Initiate().Ping("hello").Keepalive().Ping("six", 0, 1).Advance(4).Ping("later")});
  s.push_back({"answer_b", Script().Answer().Ping("from responder").Advance(3)});
  s.push_back({"replay_reorder", Script()
                                     .Initiate()
                                     .Ping("zero")
                                     .Ping("one")
                                     .DataJump(5, "six")
                                     .DataBack(2, "four")
                                     .DataBack(2, "four again")
                                     .Replay(1)
                                     .Replay(2, 1)
                                     .DataJump(9000, "far ahead")
                                     .DataBack(3, "inside")
                                     .Ping("next")});
  // Three initiations from another port with damaged mac1, then five undamaged ones from that
  // port, then P's own.
  Script flood;
  for (int i = 0; i < 3; ++i) flood.Initiate(1 | 4);
  for (int i = 0; i < 5; ++i) flood.Initiate(1);
  flood.Initiate().Advance(1).Initiate().Ping("after the flood").Advance(4).Initiate();
  s.push_back({"flood", flood});
  s.push_back({"batch", Script()
                            .Initiate()
                            .Batch(3)
                            .Ping("a")
                            .Ping("b")
                            .Replay(1)
                            .Ping("c")
                            .Ping("d", 0, 2)});
  s.push_back({"reconfigure", Script()
                                  .Initiate()
                                  .Ping("before")
                                  .Config(0)
                                  .Advance(1)
                                  .Initiate()
                                  .Ping("after re-add")
                                  .Config(1)
                                  .Advance(2)
                                  .Initiate()
                                  .Ping("after down/up")
                                  .Config(2)
                                  .Replay(0, 2)
                                  .Config(3)
                                  .Config(4)
                                  .Initiate()});
  s.push_back({"timers", Script()
                             .Initiate()
                             .Ping("x")
                             .Advance(5)
                             .Answer()
                             .Ping("y")
                             .Advance(6)
                             .Advance(7)
                             .Ping("stale")
                             .Advance(8)
                             .Answer()
                             .Ping("fresh")});
  return s;
}

}  // namespace

// A fresh Harness per script, so runs do not share state.
ScriptStats RunReceiveScript(std::span<const uint8_t> script, std::vector<Captured>* capture) {
  Harness h(capture);
  Reader r(script);
  return h.Run(r);
}

std::vector<std::pair<std::string, std::vector<uint8_t>>> ReceiveSeeds() {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
  // Keyed by direction and kind; emplace keeps the first message seen across all scripts, in seed
  // order.
  std::map<std::string, std::vector<uint8_t>> raw;  // first captured message of each kind
  for (auto& [name, script] : StructuredSeeds()) {
    std::vector<Captured> cap;
    (void)RunReceiveScript(script.b, &cap);
    out.push_back({name, script.b});
    for (const Captured& c : cap) {
      std::string kind;
      switch (MessageType(c.bytes)) {
        case kMessageInitiationType: kind = "initiation"; break;
        case kMessageResponseType: kind = "response"; break;
        case kMessageCookieReplyType: kind = "cookie_reply"; break;
        case kMessageTransportType:
          // A transport message of exactly the keepalive size counts as a keepalive; longer ones
          // count as data.
          kind = c.bytes.size() == kMessageKeepaliveSize ? "keepalive" : "data";
          break;
        default: continue;
      }
      raw.emplace(std::string(c.to_b ? "raw_to_b_" : "raw_from_b_") + kind, c.bytes);
    }
  }
  // Each captured message becomes a Raw script with fix 1|2: B's known index is written in and
  // mac1 recomputed when it applies.
  for (auto& [name, bytes] : raw) out.push_back({name, Script().Raw(bytes, 1 | 2).b});
  return out;
}

// ---- configuration text ----

namespace {

// The configuration without the counters that traffic changes.
std::string WithoutCounters(std::string_view conf) {
  // Lines are split on '\n' and a missing final newline is added. Dropped are lines starting
  // last_handshake_time_, tx_bytes= or rx_bytes=, which traffic and time change.
  std::string out;
  size_t pos = 0;
  while (pos < conf.size()) {
    size_t end = conf.find('\n', pos);
    if (end == std::string_view::npos) end = conf.size();
    const std::string_view line = conf.substr(pos, end - pos);
    pos = end + 1;
    if (line.starts_with("last_handshake_time_") || line.starts_with("tx_bytes=") ||
        line.starts_with("rx_bytes=")) {
      continue;
    }
    out.append(line);
    out.push_back('\n');
  }
  return out;
}

std::string GetOrFail(Device& dev) {
  Result<std::string> conf = dev.IpcGet();
  if (!conf.ok()) Fail("get failed");
  return WithoutCounters(*conf);
}

// Occupied before the device starts, so setting listen_port to it fails, as the busy_port_half_way
// seed does.
constexpr uint16_t kBusyPort = 51999;

}  // namespace

// Applies up to 16 blank-line-separated sets to a configured device. A failed set must leave the
// configuration as it was. A successful one must read back the same in a fresh device and must
// give the same result when applied again.
void RunUapiInput(std::string_view input) {
  VirtualClock clock;
  auto net = std::make_shared<MemNetwork>();
  auto busy = std::make_shared<MemBind>(net);
  if (!busy->Open(kBusyPort).ok()) Fail("cannot occupy the busy port");
  DeviceOptions opts;
  opts.clock = &clock;
  opts.tun_writer_thread = false;
  Device dev(std::make_shared<MemTun>("fuzztun", 1420, 1), std::make_shared<MemBind>(net, 1), opts);
  const NoisePublicKey p = FixedKey(1).PublicKey();
  if (dev.IpcSet(Sprintf("private_key=%s\nlisten_port=51820\npublic_key=%s\nendpoint=127.0.0.1:%d\n"
                         "allowed_ip=10.0.0.2/32\nallowed_ip=fd00::/64\n",
                         FixedKey(2).Hex(), p.Hex(), kPPort)) ||
      dev.Up()) {
    Fail("device setup failed");
  }

  size_t pos = 0;
  for (int n = 0; n < 16 && pos < input.size(); ++n) {
    // "a=1\n\nb=2\n" splits into "a=1\n" and "b=2\n": each piece keeps its first newline and skips
    // the second.
    size_t end = input.find("\n\n", pos);
    end = end == std::string_view::npos ? input.size() : end + 1;
    const std::string_view text = input.substr(pos, end - pos);
    pos = end + 1;

    const std::string before = GetOrFail(dev);
    if (Error err = dev.IpcSet(text)) {
      if (GetOrFail(dev) != before) Fail("a failed set changed the configuration");
      continue;
    }
    const std::string after = GetOrFail(dev);
    // The text get gives is a configuration set takes, and it reads back the same.
    {
      // A separate clock and network, so the copy shares nothing with dev.
      VirtualClock clock2;
      DeviceOptions opts2;
      opts2.clock = &clock2;
      opts2.tun_writer_thread = false;
      Device copy(std::make_shared<MemTun>("fuzztun", 1420, 1), std::make_shared<MemBind>(std::make_shared<MemNetwork>(), 1),
                  opts2);
      if (copy.IpcSet(after)) Fail("the configuration text does not read back");
      if (GetOrFail(copy) != after) Fail("the configuration reads back different");
      copy.Close();
    }
    // Setting the same text again changes nothing.
    if (dev.IpcSet(text)) Fail("a set that succeeded fails the second time");
    if (GetOrFail(dev) != after) Fail("a set applied twice differs from once");
  }
  dev.Close();
}

std::vector<std::pair<std::string, std::vector<uint8_t>>> UapiSeeds() {
  // p is the configured peer's key and own is the device's own public key; q is a key the device
  // does not know yet.
  const std::string p = FixedKey(1).PublicKey().Hex();
  const std::string q = FixedKey(3).PublicKey().Hex();
  const std::string own = FixedKey(2).PublicKey().Hex();
  const std::string psk(64, 'a');
  auto seed = [](std::string name, std::string text) {
    return std::pair<std::string, std::vector<uint8_t>>{std::move(name),
                                                        std::vector<uint8_t>(text.begin(), text.end())};
  };
  return {
      seed("new_peer", "public_key=" + q + "\npreshared_key=" + psk +
                           "\nendpoint=[::1]:51820\npersistent_keepalive_interval=25\n"
                           "allowed_ip=10.1.0.0/16\nallowed_ip=fd01::/64\nprotocol_version=1\n"),
      seed("replace", "replace_peers=true\npublic_key=" + q + "\nallowed_ip=10.0.0.2/32\n\npublic_key=" +
                          p + "\nupdate_only=true\nallowed_ip=10.0.0.3/32\n"),
      seed("move_and_remove", "public_key=" + q + "\nreplace_allowed_ips=true\nallowed_ip=fd00::/64\n"
                              "public_key=" + p + "\nremove=true\n"),
      seed("own_key_and_port", "private_key=" + std::string(64, '0') + "\nlisten_port=0\nfwmark=7\n"
                               "public_key=" + own + "\nallowed_ip=0.0.0.0/0\n"),
      seed("busy_port_half_way", "listen_port=51999\npublic_key=" + q + "\nallowed_ip=10.9.0.0/16\n"),
      seed("bad_line_late", "public_key=" + q + "\nallowed_ip=10.9.0.0/16\nendpoint=nonsense\n"),
      seed("get_text", "private_key=" + std::string(63, '1') + "2\nlisten_port=51820\npublic_key=" + p +
                           "\npreshared_key=" + psk + "\nprotocol_version=1\nendpoint=127.0.0.1:51001\n"
                           "persistent_keepalive_interval=0\nallowed_ip=10.0.0.2/32\n"),
  };
}

// One file per seed, named after it and overwritten if present. Returns false at the first write
// that fails; seeds before it are already written.
bool WriteSeeds(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& seeds,
                const std::string& dir) {
  for (const auto& [name, bytes] : seeds) {
    std::ofstream f(dir + "/" + name, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!f) return false;
  }
  return true;
}

}  // namespace nyx::wireguard::fuzzing
