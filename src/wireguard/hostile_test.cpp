// Hostile input: replayed and reordered data, handshake floods, key material left in freed
// memory, and the fuzz drivers' seeds (which must keep reaching the deep code).

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "wireguard/testing/fuzz_entry.h"
#include "wireguard/testing/test_pair.h"

// ---- a watch over freed heap blocks ----
//
// While a watch is on, every block freed through operator delete is searched for the watched
// byte strings before it is released; a hit means a secret went back to the allocator unwiped.

namespace {

std::atomic<bool> g_watching{false};
std::mutex g_watch_mu;
std::vector<nyx::wireguard::KeyBytes>* g_watched = nullptr;  // guarded by g_watch_mu
std::atomic<int> g_hits{0};

void ScanFreed(void* p) noexcept {
  if (p == nullptr || !g_watching.load(std::memory_order_relaxed)) return;
#ifdef _WIN32
  const size_t n = _msize(p);
#else
  const size_t n = malloc_usable_size(p);
#endif
  const auto* bytes = static_cast<const unsigned char*>(p);
  std::lock_guard lock(g_watch_mu);
  if (g_watched == nullptr) return;
  for (const auto& k : *g_watched) {
    if (std::search(bytes, bytes + n, k.begin(), k.end()) != bytes + n) g_hits.fetch_add(1);
  }
}

}  // namespace

[[gnu::noinline]] void* operator new(size_t n) {
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
  ScanFreed(p);
  std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept {
  ScanFreed(p);
  std::free(p);
}

namespace nyx::wireguard {
namespace {

using Access = DeviceTestAccess;

class FreedMemoryWatch {
 public:
  explicit FreedMemoryWatch(std::vector<KeyBytes> keys) : keys_(std::move(keys)) {
    std::lock_guard lock(g_watch_mu);
    g_watched = &keys_;
    g_hits.store(0);
    g_watching.store(true);
  }
  ~FreedMemoryWatch() {
    g_watching.store(false);
    std::lock_guard lock(g_watch_mu);
    g_watched = nullptr;
  }
  int hits() const { return g_hits.load(); }

 private:
  std::vector<KeyBytes> keys_;
};

// An attacker on the in-memory network: sends raw datagrams to B from its own port.
struct Attacker {
  static constexpr uint16_t kPort = 50000;
  std::shared_ptr<MemBind> bind;
  std::shared_ptr<MemEndpoint> to;

  std::thread drain;  // reads what comes back, so the network goes idle

  Attacker(Pair& t, uint16_t target) : bind(std::make_shared<MemBind>(t.net)) {
    Result<BindOpenResult> r = bind->Open(kPort);
    EXPECT_TRUE(r.ok());
    to = bind->EndpointFor(target);
    if (r.ok()) {
      drain = std::thread([fn = r->fns[0]] {
        std::vector<uint8_t> storage(kMaxMessageSize);
        std::span<uint8_t> bufs[1] = {storage};
        size_t sizes[1];
        EndpointPtr eps[1];
        while (fn(bufs, sizes, eps).ok()) {
        }
      });
    }
  }
  ~Attacker() {
    (void)bind->Close();
    if (drain.joinable()) drain.join();
  }
  void Send(std::span<const uint8_t> m) {
    std::vector<uint8_t> b(kBindHeadroom + m.size());
    std::copy(m.begin(), m.end(), b.begin() + kBindHeadroom);
    const std::span<uint8_t> one[] = {std::span<uint8_t>(b)};
    ASSERT_FALSE(bind->Send(one, *to, kBindHeadroom));
  }
};

// Holds back A's data messages (keepalives and handshakes pass), so the test can deliver them
// in an order of its choosing.
struct HeldData {
  std::mutex mu;
  std::vector<std::vector<uint8_t>> held;

  explicit HeldData(Pair& t) {
    t.net->SetFilter([this, port = t.a.port](uint16_t from, uint16_t, std::span<const uint8_t> d) {
      if (from != port || MessageType(d) != kMessageTransportType || d.size() <= kMessageKeepaliveSize) {
        return true;
      }
      std::lock_guard lock(mu);
      held.emplace_back(d.begin(), d.end());
      return false;
    });
  }
  // A's n next data messages (sent now), in counter order, with the plaintexts they carry.
  std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> Take(Pair& t, int n,
                                                                          const std::string& tag) {
    std::vector<std::vector<uint8_t>> plain;
    for (int i = 0; i < n; ++i) {
      plain.push_back(Ipv4Packet(t.a.addr, t.b.addr, tag + std::to_string(i)));
      t.a.tun->Inject(plain.back());
    }
    t.Settle();
    std::lock_guard lock(mu);
    EXPECT_EQ(held.size(), static_cast<size_t>(n));
    std::sort(held.begin(), held.end(), [](const auto& x, const auto& y) {
      return LoadLE64(x.data() + 8) < LoadLE64(y.data() + 8);
    });
    std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> out;
    for (size_t i = 0; i < held.size() && i < plain.size(); ++i) out.push_back({held[i], plain[i]});
    held.clear();
    return out;
  }
};

std::vector<std::vector<uint8_t>> AllWritten(MemTun& tun) {
  std::vector<std::vector<uint8_t>> out;
  while (auto p = tun.TakeWritten(Duration())) out.push_back(std::move(*p));
  return out;
}

TEST(Hostile, ReplayedAndReorderedDataIsAcceptedOnceEach) {
  Pair t;
  ASSERT_TRUE(t.Ping(t.a, t.b));
  HeldData hold(t);
  Attacker attacker(t, t.b.port);
  struct Case {
    const char* name;
    std::vector<int> order;
  };
  const Case cases[] = {
      {"in order, each twice", {0, 0, 1, 1, 2, 2, 3, 3}},
      {"reversed, then replayed", {3, 2, 1, 0, 0, 1, 2, 3}},
      {"interleaved", {2, 0, 3, 0, 1, 2, 3, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto msgs = hold.Take(t, 4, c.name);
    ASSERT_EQ(msgs.size(), 4u);
    std::vector<std::vector<uint8_t>> want;
    for (int i : c.order) {
      attacker.Send(msgs[i].first);
      if (std::find(want.begin(), want.end(), msgs[i].second) == want.end()) {
        want.push_back(msgs[i].second);
      }
    }
    t.Settle();
    EXPECT_EQ(AllWritten(*t.b.tun), want);
  }
}

TEST(Hostile, ReplayWindowEdges) {
  Pair t;
  ASSERT_TRUE(t.Ping(t.a, t.b));
  HeldData hold(t);
  Attacker attacker(t, t.b.port);
  const auto e = hold.Take(t, 3, "edge");  // counters c, c+1, c+2
  ASSERT_EQ(e.size(), 3u);
  const uint64_t c = LoadLE64(e[0].first.data() + 8);
  {
    PeerPtr pa = Access::Peer(*t.a.dev, t.b.pub);
    MutexLock lock(pa->kp_mu);
    pa->current->send_nonce.store(c + 2 + ReplayFilter::kWindowSize);
  }
  const auto newest = hold.Take(t, 1, "newest");
  ASSERT_EQ(newest.size(), 1u);
  ASSERT_EQ(LoadLE64(newest[0].first.data() + 8), c + 2 + ReplayFilter::kWindowSize);

  struct Step {
    const char* what;
    const std::vector<uint8_t>& msg;
    bool accepted;
  };
  const Step steps[] = {
      {"first", e[0].first, true},
      {"newest, far ahead", newest[0].first, true},
      {"unseen, exactly a window behind", e[2].first, true},
      {"the same again", e[2].first, false},
      {"unseen, one past the window", e[1].first, false},
      {"seen, past the window", e[0].first, false},
      {"newest again", newest[0].first, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    attacker.Send(s.msg);
    t.Settle();
    EXPECT_EQ(AllWritten(*t.b.tun).size(), s.accepted ? 1u : 0u);
  }
}

// The packet threads' copies of a session do not keep it alive once it is dropped, though the
// threads are idle (blocked in their reads) when that happens.
TEST(Hostile, ADroppedSessionIsFreedThoughThePacketThreadsAreIdle) {
  Pair t;
  ASSERT_TRUE(t.Ping(t.a, t.b));
  ASSERT_TRUE(t.Ping(t.a, t.b));  // sent at once, through A's sending thread's copies
  ASSERT_TRUE(t.Ping(t.b, t.a));  // through A's receiving thread's copies
  t.Settle();
  std::weak_ptr<Keypair> session;
  {
    PeerPtr pa = Access::Peer(*t.a.dev, t.b.pub);
    MutexLock lock(pa->kp_mu);
    session = pa->current;
  }
  ASSERT_FALSE(session.expired());
  ASSERT_FALSE(t.a.dev->IpcSet(Sprintf("public_key=%s\nremove=true\n", t.b.pub.Hex())));
  EXPECT_TRUE(WaitUntil([&] { return session.expired(); }));
}

// Data of a session the receiver has dropped is refused, though it is young and its counter
// unseen, and the receiving thread had been taking that session's packets a moment before.
TEST(Hostile, DataOfADroppedSessionIsRefused) {
  DeviceOptions opts;
  opts.timings.rekey_after_time = Seconds(10);
  Pair t(opts);
  ASSERT_TRUE(t.Ping(t.a, t.b));
  ASSERT_TRUE(t.Ping(t.a, t.b));
  PeerPtr pb = Access::Peer(*t.b.dev, t.a.pub);
  const KeypairPtr first = pb->current;
  ASSERT_TRUE(first);
  std::vector<uint8_t> late;
  {
    HeldData hold(t);
    const auto held = hold.Take(t, 1, "late");
    ASSERT_EQ(held.size(), 1u);
    late = held[0].first;
  }
  t.net->SetFilter(nullptr);
  // Two rekeys: B, the responder, drops the first session when the third one starts.
  for (int i = 0; i < 2; ++i) {
    t.Advance(Seconds(11));
    ASSERT_TRUE(t.Ping(t.a, t.b));
    t.Settle();
  }
  {
    MutexLock lock(pb->kp_mu);
    ASSERT_NE(pb->current, first);
    ASSERT_NE(pb->previous, first);
  }
  Attacker attacker(t, t.b.port);
  attacker.Send(late);
  t.Settle();
  EXPECT_EQ(AllWritten(*t.b.tun).size(), 0u);
}

// A handshake initiation of the right size from nobody B knows: random content, with mac1
// either random or correct for B's key.
std::vector<uint8_t> ForgedInitiation(const NoisePublicKey& to, bool good_mac1, uint32_t seed) {
  std::vector<uint8_t> m(kMessageInitiationSize);
  uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
  for (auto& b : m) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    b = static_cast<uint8_t>(x >> 56);
  }
  StoreLE32(m.data(), kMessageInitiationType);
  if (good_mac1) {
    const Mac mac = ComputeMAC1(to, m);
    std::copy(mac.begin(), mac.end(), m.end() - 2 * kMacSize);
  }
  return m;
}

TEST(Hostile, HandshakeFloodSwitchesCookiesOnAndThePeerKeepsItsTraffic) {
  Pair t;
  ASSERT_TRUE(t.Ping(t.a, t.b));
  std::atomic<int> cookies_to_attacker{0}, cookies_to_a{0}, responses_to_a{0};
  t.net->SetFilter([&](uint16_t from, uint16_t to, std::span<const uint8_t> d) {
    if (from == t.b.port && MessageType(d) == kMessageCookieReplyType) {
      ++(to == Attacker::kPort ? cookies_to_attacker : cookies_to_a);
    }
    if (from == t.b.port && to == t.a.port && MessageType(d) == kMessageResponseType) ++responses_to_a;
    return true;
  });
  Attacker attacker(t, t.b.port);
  uint32_t n = 0;
  auto flood = [&](int count, bool good_mac1) {
    for (int i = 0; i < count; ++i) attacker.Send(ForgedInitiation(t.b.pub, good_mac1, ++n));
  };

  // Bad mac1: dropped before any work, never answered, never counted as load.
  flood(300, false);
  t.Settle();
  EXPECT_EQ(cookies_to_attacker.load(), 0);

  // Good mac1 beyond the load threshold: answered with cookie replies only; the established
  // peer's data keeps flowing both ways in the middle of it.
  flood(150, true);
  ASSERT_TRUE(t.Ping(t.a, t.b, "during the flood"));
  ASSERT_TRUE(t.Ping(t.b, t.a, "and back"));
  flood(150, true);
  t.Settle();
  EXPECT_GE(cookies_to_attacker.load(), 300 - 128);
  EXPECT_LE(cookies_to_attacker.load(), 300);
  ASSERT_TRUE(t.Ping(t.a, t.b, "after the flood"));

  // A new handshake from the peer while the flood goes on: a cookie first, then the retry
  // with mac2 gets through and the waiting packet arrives.
  t.clock.Advance(Seconds(1));
  flood(200, true);
  t.Settle();
  ASSERT_FALSE(t.a.dev->Down());
  ASSERT_FALSE(t.a.dev->Up());
  const int responses = responses_to_a.load();
  const auto p = Ipv4Packet(t.a.addr, t.b.addr, "new session under load");
  t.a.tun->Inject(p);
  t.Settle();
  EXPECT_EQ(cookies_to_a.load(), 1);
  EXPECT_EQ(responses_to_a.load(), responses);
  for (int step = 0; step < 12 && t.b.tun->WrittenCount() == 0; ++step) {
    flood(140, true);
    t.clock.Advance(Seconds(0.5));
    t.Settle();
  }
  EXPECT_EQ(t.b.tun->TakeWritten(kWait), p);
  EXPECT_EQ(responses_to_a.load(), responses + 1);
}

// Every type holding secrets wipes them when destroyed. Each object lives in storage the test
// owns, so its bytes can be read after the destructor ran without touching freed memory.
template <class T>
void ExpectWipedOnDestruction(const char* name, std::vector<std::span<uint8_t>> (*secrets)(T&)) {
  SCOPED_TRACE(name);
  alignas(T) unsigned char storage[sizeof(T)];
  T* obj = new (storage) T();
  std::vector<std::pair<size_t, size_t>> where;  // offset and size in storage
  for (std::span<uint8_t> s : secrets(*obj)) {
    std::fill(s.begin(), s.end(), uint8_t{0xa5});
    where.push_back({static_cast<size_t>(reinterpret_cast<unsigned char*>(s.data()) - storage), s.size()});
  }
  obj->~T();
  for (auto [off, size] : where) {
    EXPECT_TRUE(std::all_of(storage + off, storage + off + size, [](unsigned char b) { return b == 0; }))
        << "secret at offset " << off;
  }
}

TEST(Hostile, SecretsAreWipedWhenDestroyed) {
  ExpectWipedOnDestruction<Keypair>("Keypair", [](Keypair& k) {
    return std::vector<std::span<uint8_t>>{k.send_key, k.receive_key};
  });
  ExpectWipedOnDestruction<Handshake>("Handshake", [](Handshake& h) {
    return std::vector<std::span<uint8_t>>{h.hash, h.chain_key, h.local_ephemeral.b,
                                           h.precomputed_static_static};
  });
  ExpectWipedOnDestruction<SessionKeys>("SessionKeys", [](SessionKeys& s) {
    return std::vector<std::span<uint8_t>>{s.send, s.receive};
  });
  ExpectWipedOnDestruction<ConsumedInitiation>("ConsumedInitiation", [](ConsumedInitiation& c) {
    return std::vector<std::span<uint8_t>>{c.hash, c.chain_key};
  });
  ExpectWipedOnDestruction<NoisePrivateKey>("NoisePrivateKey", [](NoisePrivateKey& k) {
    return std::vector<std::span<uint8_t>>{k.b};
  });
  ExpectWipedOnDestruction<NoisePresharedKey>("NoisePresharedKey", [](NoisePresharedKey& k) {
    return std::vector<std::span<uint8_t>>{k.b};
  });
}

TEST(Hostile, RotatedOutSessionKeysDoNotReachFreedMemory) {
  Pair t;
  ASSERT_TRUE(t.Ping(t.a, t.b));
  ASSERT_TRUE(t.Ping(t.b, t.a));
  t.Settle();
  std::weak_ptr<Keypair> first_a, first_b;
  std::vector<KeyBytes> keys;
  {
    PeerPtr pa = Access::Peer(*t.a.dev, t.b.pub);
    PeerPtr pb = Access::Peer(*t.b.dev, t.a.pub);
    std::scoped_lock lock(pa->kp_mu, pb->kp_mu);
    ASSERT_TRUE(pa->current && pb->current);
    first_a = pa->current;
    first_b = pb->current;
    keys = {pa->current->send_key, pa->current->receive_key};
  }
  {
    // The watch works: a heap block holding a key is seen when freed.
    FreedMemoryWatch watch(keys);
    auto* copy = new KeyBytes(keys[0]);
    asm volatile("" : : "g"(copy) : "memory");  // keep the allocation
    delete copy;
    ASSERT_EQ(watch.hits(), 1);
  }
  FreedMemoryWatch watch(keys);
  // Two rekeys push the first session out on both sides.
  for (int i = 0; i < 2; ++i) {
    t.Advance(Seconds(121), Seconds(10));
    ASSERT_TRUE(t.Ping(t.a, t.b));
    ASSERT_TRUE(t.Ping(t.b, t.a));
    ASSERT_TRUE(t.Ping(t.a, t.b));
  }
  t.Settle();
  EXPECT_GE(t.from_a.initiations.load(), 3);
  ASSERT_TRUE(WaitUntil([&] { return first_a.expired() && first_b.expired(); }));
  first_a.reset();  // the keypairs' blocks are freed here
  first_b.reset();
  EXPECT_EQ(watch.hits(), 0);
}

// The fuzz drivers' seeds run clean here too, and keep reaching the code they are for: a driver
// that no longer gets its sessions up would fuzz only the outer checks.
TEST(Hostile, FuzzSeedsRunCleanAndReachTheDeepCode) {
  std::map<std::string, fuzzing::ScriptStats> got;
  for (const auto& [name, bytes] : fuzzing::ReceiveSeeds()) got[name] = fuzzing::RunReceiveScript(bytes);
  ASSERT_TRUE(got.contains("initiate_and_send"));
  EXPECT_EQ(got["initiate_and_send"].sessions, 1);
  EXPECT_EQ(got["initiate_and_send"].tun_writes, 3);
  EXPECT_GE(got["answer_b"].from_b_transport, 1);
  EXPECT_EQ(got["answer_b"].tun_writes, 1);
  // zero, one, +7, +4, far ahead, inside the window, next; the replays and reuses refused.
  EXPECT_EQ(got["replay_reorder"].tun_writes, 7);
  EXPECT_GE(got["flood"].cookies, 1);
  EXPECT_EQ(got["flood"].tun_writes, 1);
  EXPECT_EQ(got["batch"].tun_writes, 3);  // a, b, c; the replay and the foreign source not
  for (const auto& kind : {"raw_to_b_initiation", "raw_to_b_data", "raw_to_b_keepalive",
                           "raw_from_b_response", "raw_from_b_cookie_reply"}) {
    EXPECT_TRUE(got.contains(kind)) << kind;
  }
  for (const auto& [name, bytes] : fuzzing::UapiSeeds()) {
    SCOPED_TRACE(name);
    fuzzing::RunUapiInput(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
}

}  // namespace
}  // namespace nyx::wireguard
