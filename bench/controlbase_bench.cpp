// The control channel: records through a Conn pair over loopback TCP (one writer thread, one
// reader thread), beside one core's ChaCha20-Poly1305 on the same sizes measured in the same
// run; and the handshake.
//
// The full-record cases are the writes of whole records (4077 bytes each): their
// bytes_per_second should reach 70% or more of BM_ChaCha20Poly1305Seal/4077 (each record is
// sealed once and opened once, on two threads).

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <thread>
#include <vector>

#include "base/crypto/aead.h"
#include "control/controlbase/testing/responder.h"
#include "platform/platform.h"

namespace nyx::controlbase {
namespace {

void BM_ChaCha20Poly1305Seal(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::array<uint8_t, crypto::kAeadKeySize> key{1, 2, 3};
  std::array<uint8_t, crypto::kChaCha20Poly1305NonceSize> nonce{};
  std::vector<uint8_t> in(size, 0x5a), out(size + crypto::kAeadTagSize);
  uint8_t n = 0;
  for (auto _ : state) {
    nonce[11] = n++;
    crypto::ChaCha20Poly1305Seal(out, key, nonce, in);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ChaCha20Poly1305Seal)->Arg(1420)->Arg(4077);

// A writer thread writes `size` (the first argument) bytes per Write as fast as it can; the
// benchmark's loop reads with a buffer of the second argument's size. One iteration reads 64 KiB;
// items are records.
void BM_ConnLoopback(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  Result<testing::LoopbackPair> pair = testing::MakeLoopbackPair(key::NewMachine(), key::NewMachine());
  if (!pair.ok()) {
    state.SkipWithError(pair.error().Text().c_str());
    return;
  }
  std::thread writer([&] {
    const std::vector<uint8_t> out(size, 0x5a);
    while (pair->client->Write(out).ok()) {
    }
  });
  constexpr size_t kPerIteration = 64 * 1024;
  std::vector<uint8_t> buf(static_cast<size_t>(state.range(1)));
  size_t total = 0;
  bool failed = false;
  for (auto _ : state) {
    for (size_t got = 0; got < kPerIteration;) {
      Result<size_t> r = pair->server->Read(buf);
      if (!r.ok()) {
        failed = true;
        break;
      }
      got += *r;
      total += *r;
    }
    if (failed) break;
  }
  (void)pair->server->Close();
  (void)pair->client->Close();
  writer.join();
  if (failed) {
    state.SkipWithError("read failed");
    return;
  }
  state.SetBytesProcessed(static_cast<int64_t>(total));
  const size_t per_record = std::min(size, kMaxPlaintextSize);
  state.SetItemsProcessed(static_cast<int64_t>(total / per_record));
}
BENCHMARK(BM_ConnLoopback)
    ->Args({4077, 4077})
    ->Args({16 * 1024, 4077})
    ->Args({16 * 4077, 4077})
    ->Args({16 * 4077, 64 * 1024})
    ->Args({100, 4077})
    ->UseRealTime();

// The same over the bare TCP connection under the channel, reading 3-byte headers and then the
// rest of each 4096-byte frame as the channel does: the transport's own ceiling, without crypto.
void BM_TcpLoopbackFrames(benchmark::State& state) {
  platform::Sockets& sockets = *platform::Native().sockets;
  Result<std::unique_ptr<platform::Listener>> l = sockets.ListenTCP("tcp4", "127.0.0.1:0");
  if (!l.ok()) {
    state.SkipWithError(l.error().Text().c_str());
    return;
  }
  Result<std::unique_ptr<platform::Conn>> tx = sockets.DialTCP(Context(), "tcp4", (*l)->Addr().String(), {});
  Result<std::unique_ptr<platform::Conn>> rx = (*l)->Accept();
  if (!tx.ok() || !rx.ok()) {
    state.SkipWithError("loopback connection failed");
    return;
  }
  std::thread writer([&] {
    const std::vector<uint8_t> frame(kMaxMessageSize, 0x5a);
    while ((*tx)->Write(frame).ok()) {
    }
  });
  std::vector<uint8_t> buf(kMaxMessageSize);
  size_t total = 0;
  bool failed = false;
  auto fill = [&](size_t from, size_t to) {
    while (from < to) {
      Result<size_t> r = (*rx)->Read(std::span(buf).subspan(from, to - from));
      if (!r.ok()) return false;
      from += *r;
    }
    return true;
  };
  for (auto _ : state) {
    for (size_t got = 0; got < 64 * 1024; got += kMaxMessageSize) {
      if (!fill(0, kHeaderLen) || !fill(kHeaderLen, kMaxMessageSize)) {
        failed = true;
        break;
      }
    }
    if (failed) break;
    total += 64 * 1024;
  }
  (void)(*rx)->Close();
  (void)(*tx)->Close();
  writer.join();
  if (failed) {
    state.SkipWithError("read failed");
    return;
  }
  state.SetBytesProcessed(static_cast<int64_t>(total));
  state.SetItemsProcessed(static_cast<int64_t>(total / kMaxMessageSize));
}
BENCHMARK(BM_TcpLoopbackFrames)->UseRealTime();

// Both sides of the handshake in memory: the node's initiation and continuation and the test
// responder (each does four X25519 operations and generates one key).
void BM_Handshake(benchmark::State& state) {
  const key::MachinePrivate client = key::NewMachine(), server = key::NewMachine();
  for (auto _ : state) {
    testing::ScriptedChannel ch = testing::MustHandshake(client, server);
    benchmark::DoNotOptimize(ch.conn.get());
  }
}
BENCHMARK(BM_Handshake);

// The node's side only: ClientDeferred and the continuation on a prepared answer.
void BM_HandshakeClientSide(benchmark::State& state) {
  const key::MachinePrivate client = key::NewMachine(), server = key::NewMachine();
  for (auto _ : state) {
    state.PauseTiming();
    auto script = std::make_shared<testing::Script>();
    state.ResumeTiming();
    Result<ClientHandshake> hs = ClientDeferred(131, client, server.Public());
    state.PauseTiming();
    Result<testing::Responded> r = testing::Respond(hs->initiation, server, key::NewMachine());
    script->Feed(r->response);
    state.ResumeTiming();
    Result<std::unique_ptr<Conn>> c = hs->cont(Context(), testing::ScriptedConn(script));
    if (!c.ok()) state.SkipWithError(c.error().Text().c_str());
  }
}
BENCHMARK(BM_HandshakeClientSide);

// A handshake over a fresh loopback TCP connection (listen, dial, accept included).
void BM_HandshakeLoopback(benchmark::State& state) {
  const key::MachinePrivate client = key::NewMachine(), server = key::NewMachine();
  for (auto _ : state) {
    Result<testing::LoopbackPair> pair = testing::MakeLoopbackPair(client, server);
    if (!pair.ok()) state.SkipWithError(pair.error().Text().c_str());
  }
}
BENCHMARK(BM_HandshakeLoopback);

}  // namespace
}  // namespace nyx::controlbase
