// The established channel: framing, buffering, the error states and concurrency, against the
// test responder's ciphers over a scripted stream, and over real loopback TCP.

#include "control/controlbase/conn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <thread>
#include <vector>

#include "control/controlbase/testing/responder.h"
#include "platform/sockets.h"

namespace nyx::controlbase {
namespace {

using testing::ConnInternals;
using testing::MustHandshake;
using testing::ScriptedChannel;

std::vector<uint8_t> Pattern(size_t n, uint8_t seed = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(i * 7 + seed);
  return v;
}

class ConnTest : public ::testing::Test {
 protected:
  ConnTest() : ch_(MustHandshake(key::NewMachine(), key::NewMachine())) {}

  // Reads exactly n bytes through the channel.
  std::vector<uint8_t> ReadN(size_t n, size_t bufsize = 4096) {
    std::vector<uint8_t> out;
    std::vector<uint8_t> buf(bufsize);
    while (out.size() < n) {
      Result<size_t> r = ch_.conn->Read(std::span(buf).first(std::min(bufsize, n - out.size())));
      if (!r.ok()) {
        ADD_FAILURE() << "read: " << r.error().Text();
        break;
      }
      out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*r));
    }
    return out;
  }

  ScriptedChannel ch_;
};

TEST_F(ConnTest, WriteSplitsIntoRecordsOfAtMostMaxPlaintext) {
  const std::vector<uint8_t> data = Pattern(10000);
  Result<size_t> w = ch_.conn->Write(data);
  ASSERT_TRUE(w.ok()) << w.error().Text();
  EXPECT_EQ(*w, 10000u);

  // Records of 4077, 4077 and 1846 bytes of plaintext, whole and in order; they leave in one
  // stream write.
  const auto writes = ch_.script->Writes();
  ASSERT_EQ(writes.size(), 1u);
  const std::vector<uint8_t>& wire = writes[0];
  const size_t ct_lens[] = {4093, 4093, 1862};
  std::vector<uint8_t> got;
  size_t off = 0;
  for (size_t i = 0; i < 3; i++) {
    ASSERT_GE(wire.size(), off + 3 + ct_lens[i]);
    EXPECT_EQ(wire[off], kMsgTypeRecord);
    EXPECT_EQ((wire[off + 1] << 8) | wire[off + 2], static_cast<int>(ct_lens[i]));
    const std::vector<uint8_t> frame(wire.begin() + static_cast<ptrdiff_t>(off),
                                     wire.begin() + static_cast<ptrdiff_t>(off + 3 + ct_lens[i]));
    Result<std::vector<uint8_t>> pt = ch_.server_rx.Open(frame);
    ASSERT_TRUE(pt.ok()) << "record " << i << ": " << pt.error().Text();
    got.insert(got.end(), pt->begin(), pt->end());
    off += frame.size();
  }
  EXPECT_EQ(off, wire.size());
  EXPECT_EQ(got, data);
}

TEST_F(ConnTest, LargeWriteGoesOutInBatchesOfWholeRecords) {
  // 20 full records: the first 16 fill one stream write, the other 4 a second one.
  const std::vector<uint8_t> data = Pattern(20 * kMaxPlaintextSize);
  ASSERT_TRUE(ch_.conn->Write(data).ok());
  const auto writes = ch_.script->Writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].size(), 16 * kMaxMessageSize);
  EXPECT_EQ(writes[1].size(), 4 * kMaxMessageSize);
  std::vector<uint8_t> got;
  for (const auto& w : writes) {
    for (size_t off = 0; off < w.size(); off += kMaxMessageSize) {
      Result<std::vector<uint8_t>> pt = ch_.server_rx.Open(
          std::vector<uint8_t>(w.begin() + static_cast<ptrdiff_t>(off),
                               w.begin() + static_cast<ptrdiff_t>(off + kMaxMessageSize)));
      ASSERT_TRUE(pt.ok()) << pt.error().Text();
      got.insert(got.end(), pt->begin(), pt->end());
    }
  }
  EXPECT_EQ(got, data);
}

TEST_F(ConnTest, ZeroByteWriteSendsNothing) {
  Result<size_t> w = ch_.conn->Write({});
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(*w, 0u);
  EXPECT_TRUE(ch_.script->Writes().empty());
  // The nonce did not move: the next record opens with counter 0.
  const std::vector<uint8_t> one{42};
  ASSERT_TRUE(ch_.conn->Write(one).ok());
  Result<std::vector<uint8_t>> pt = ch_.server_rx.Open(ch_.script->Writes().at(0));
  ASSERT_TRUE(pt.ok());
  EXPECT_EQ(*pt, one);
}

TEST_F(ConnTest, SmallReadsComeFromOneRecordWithoutFurtherStreamReads) {
  const std::vector<uint8_t> data = Pattern(100);
  ch_.script->Feed(ch_.server_tx.Seal(data));
  std::vector<uint8_t> got;
  size_t reads_after_first = 0;
  for (int i = 0; i < 10; i++) {
    std::array<uint8_t, 10> buf{};
    Result<size_t> r = ch_.conn->Read(buf);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    ASSERT_EQ(*r, 10u);
    got.insert(got.end(), buf.begin(), buf.end());
    if (i == 0) reads_after_first = ch_.script->Reads();
  }
  EXPECT_EQ(got, data);
  EXPECT_EQ(ch_.script->Reads(), reads_after_first);
  // Drained: the pooled buffer went back.
  EXPECT_FALSE(ConnInternals::HoldsRxBuffer(*ch_.conn));
}

TEST_F(ConnTest, RecordsThatArriveTogetherAreReadAhead) {
  // Twelve full records in one chunk: the header read, then one read for all the rest.
  std::vector<uint8_t> chunk, want;
  for (uint8_t i = 0; i < 12; i++) {
    const std::vector<uint8_t> p = Pattern(kMaxPlaintextSize, i);
    const std::vector<uint8_t> rec = ch_.server_tx.Seal(p);
    chunk.insert(chunk.end(), rec.begin(), rec.end());
    want.insert(want.end(), p.begin(), p.end());
  }
  ch_.script->Feed(chunk);
  const size_t before = ch_.script->Reads();
  EXPECT_EQ(ReadN(want.size()), want);
  EXPECT_EQ(ch_.script->Reads() - before, 2u);
  EXPECT_FALSE(ConnInternals::HoldsRxBuffer(*ch_.conn));
}

// A read with room for several buffered records takes them all; a forged one behind good ones
// leaves those to the caller and fails the next read, after which the channel reads as closed.
TEST_F(ConnTest, OneReadTakesBufferedRecordsAndReportsAForgedOneNext) {
  std::vector<uint8_t> chunk, want;
  for (uint8_t i = 0; i < 3; i++) {
    const std::vector<uint8_t> p = Pattern(1000, i);
    const std::vector<uint8_t> rec = ch_.server_tx.Seal(p);
    chunk.insert(chunk.end(), rec.begin(), rec.end());
    want.insert(want.end(), p.begin(), p.end());
  }
  std::vector<uint8_t> bad = ch_.server_tx.Seal(Pattern(500, 9));
  bad.back() ^= 1;
  chunk.insert(chunk.end(), bad.begin(), bad.end());
  ch_.script->Feed(chunk);

  std::vector<uint8_t> buf(64 * 1024);
  Result<size_t> r = ch_.conn->Read(buf);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(*r, want.size());
  EXPECT_TRUE(std::equal(want.begin(), want.end(), buf.begin()));
  r = ch_.conn->Read(buf);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), kErrAuthFailed)) << r.error().Text();
  r = ch_.conn->Read(buf);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), platform::kErrNetClosing)) << r.error().Text();
}

// However the stream cuts the bytes, the same plaintext comes out; empty records are skipped.
TEST_F(ConnTest, ReassemblesRecordsAcrossAnyChunking) {
  const std::vector<uint8_t> a = Pattern(4077, 1), b = Pattern(1, 2), c = Pattern(3000, 3);
  std::vector<uint8_t> want = a;
  want.insert(want.end(), b.begin(), b.end());
  want.insert(want.end(), c.begin(), c.end());

  // Chunk sizes cycled through: byte by byte, header-splitting, big enough for several records.
  for (size_t chunk : {size_t{1}, size_t{2}, size_t{5}, size_t{4099}, size_t{1} << 20}) {
    SCOPED_TRACE(chunk);
    ch_ = MustHandshake(key::NewMachine(), key::NewMachine());
    std::vector<uint8_t> wire;
    for (const std::vector<uint8_t>& pt : {a, std::vector<uint8_t>{}, b, c}) {
      std::vector<uint8_t> rec = ch_.server_tx.Seal(pt);
      wire.insert(wire.end(), rec.begin(), rec.end());
    }
    for (size_t off = 0; off < wire.size(); off += chunk) {
      ch_.script->Feed(std::span(wire).subspan(off, std::min(chunk, wire.size() - off)));
    }
    EXPECT_EQ(ReadN(want.size(), 1500), want);
    EXPECT_FALSE(ConnInternals::HoldsRxBuffer(*ch_.conn));
  }
}

TEST_F(ConnTest, FrameSizeLimit) {
  // 4096 bytes in all is the largest frame: 4077 bytes of plaintext.
  const std::vector<uint8_t> full = Pattern(kMaxPlaintextSize);
  ch_.script->Feed(ch_.server_tx.Seal(full));
  EXPECT_EQ(ReadN(full.size()), full);

  // One more byte announced is refused before anything is allocated or decrypted.
  ch_.script->Feed(std::vector<uint8_t>{kMsgTypeRecord, 0x0f, 0xfe});  // 3 + 4094 = 4097
  std::array<uint8_t, 16> buf{};
  Result<size_t> r = ch_.conn->Read(buf);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), kErrReadTooBig));
  EXPECT_EQ(r.error().Text(), "requested read of 4097 bytes exceeds max allowed Noise frame size");

  // The largest length the header can carry.
  ch_ = MustHandshake(key::NewMachine(), key::NewMachine());
  ch_.script->Feed(std::vector<uint8_t>{kMsgTypeRecord, 0xff, 0xff});
  r = ch_.conn->Read(buf);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "requested read of 65538 bytes exceeds max allowed Noise frame size");
}

// A record that fails to open ends reading for good, but writing goes on.
TEST_F(ConnTest, BadRecordKillsReadSideOnly) {
  struct Case {
    const char* name;
    std::vector<uint8_t> (*make)(ScriptedChannel&);
  };
  const Case cases[] = {
      {"corrupted tag",
       [](ScriptedChannel& ch) {
         std::vector<uint8_t> rec = ch.server_tx.Seal(Pattern(50));
         rec.back() ^= 1;
         return rec;
       }},
      {"corrupted ciphertext",
       [](ScriptedChannel& ch) {
         std::vector<uint8_t> rec = ch.server_tx.Seal(Pattern(50));
         rec[5] ^= 0x80;
         return rec;
       }},
      {"shorter than a tag",
       [](ScriptedChannel&) { return testing::Frame(kMsgTypeRecord, Pattern(15)); }},
      {"empty", [](ScriptedChannel&) { return testing::Frame(kMsgTypeRecord, {}); }},
      {"replayed nonce",
       [](ScriptedChannel& ch) {
         // The first record reads; sending it again under the next nonce fails.
         std::vector<uint8_t> rec = ch.server_tx.Seal(Pattern(5));
         ch.script->Feed(rec);
         std::array<uint8_t, 5> buf{};
         EXPECT_TRUE(ch.conn->Read(buf).ok());
         return rec;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ch_ = MustHandshake(key::NewMachine(), key::NewMachine());
    ch_.script->Feed(c.make(ch_));
    // A good record behind the bad one must never be delivered.
    ch_.script->Feed(ch_.server_tx.Seal(Pattern(10)));
    std::array<uint8_t, 64> buf{};
    Result<size_t> r = ch_.conn->Read(buf);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(Is(r.error(), kErrAuthFailed)) << r.error().Text();
    for (int i = 0; i < 2; i++) {
      r = ch_.conn->Read(buf);
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(Is(r.error(), platform::kErrNetClosing)) << r.error().Text();
    }
    EXPECT_FALSE(ConnInternals::HoldsRxBuffer(*ch_.conn));

    const std::vector<uint8_t> out = Pattern(20);
    ASSERT_TRUE(ch_.conn->Write(out).ok());
    Result<std::vector<uint8_t>> pt = ch_.server_rx.Open(ch_.script->Writes().back());
    ASSERT_TRUE(pt.ok());
    EXPECT_EQ(*pt, out);
  }
}

TEST_F(ConnTest, FrameOfAnotherTypeIsRefusedAndSkipped) {
  const std::vector<uint8_t> junk = Pattern(30);
  ch_.script->Feed(testing::Frame(kMsgTypeError, junk));
  const std::vector<uint8_t> data = Pattern(40);
  ch_.script->Feed(ch_.server_tx.Seal(data));
  std::array<uint8_t, 64> buf{};
  Result<size_t> r = ch_.conn->Read(buf);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "received message with unexpected type 3, want 4");
  // It used no nonce: the next record still opens.
  EXPECT_EQ(ReadN(data.size()), data);
}

TEST_F(ConnTest, StreamErrorsPassThroughAndKeepBufferedBytes) {
  const std::vector<uint8_t> rec = ch_.server_tx.Seal(Pattern(300));
  ch_.script->Feed(std::span(rec).first(100));
  // The context ends the wait for the rest of the record.
  CancelableContext cc = WithCancel(Context());
  cc.cancel();
  std::array<uint8_t, 512> buf{};
  Result<size_t> r = ch_.conn->Read(buf, cc.ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), kCanceled)) << r.error().Text();
  // Nothing was lost: the rest arrives and the record reads whole.
  ch_.script->Feed(std::span(rec).subspan(100));
  EXPECT_EQ(ReadN(300), Pattern(300));

  ch_.script->EndInput();
  r = ch_.conn->Read(buf);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), platform::kErrEOF));
}

TEST_F(ConnTest, FailedStreamWriteIsSticky) {
  const Error boom = Error::New("boom");
  // The first batch of records goes out, the second fails.
  ch_.script->FailWrites(1, boom);
  Result<size_t> w = ch_.conn->Write(Pattern(20 * kMaxPlaintextSize));
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(Is(w.error(), kErrPartialWrite));
  EXPECT_TRUE(Is(w.error(), boom));
  EXPECT_EQ(w.error().Text(), "cipher state desynchronized due to partial write (boom)");
  EXPECT_EQ(ch_.script->Writes().size(), 1u);

  ch_.script->FailWrites(SIZE_MAX, Error());
  Result<size_t> again = ch_.conn->Write(Pattern(1));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), w.error());
  EXPECT_EQ(ch_.script->Writes().size(), 1u);

  // Reading is unaffected.
  ch_.script->Feed(ch_.server_tx.Seal(Pattern(7)));
  EXPECT_EQ(ReadN(7), Pattern(7));
}

TEST_F(ConnTest, NonceIsBigEndianCounterAndRunsOut) {
  // Both sides agree on a counter in the middle of the range.
  const uint64_t mid = 0x0102030405060708;
  ConnInternals::SetNonceCounters(*ch_.conn, mid, mid);
  testing::RecordCipher server_rx(ch_.server.client_tx, mid);
  ASSERT_TRUE(ch_.conn->Write(Pattern(9)).ok());
  Result<std::vector<uint8_t>> pt = server_rx.Open(ch_.script->Writes().back());
  ASSERT_TRUE(pt.ok()) << pt.error().Text();
  testing::RecordCipher server_tx(ch_.server.client_rx, mid);
  ch_.script->Feed(server_tx.Seal(Pattern(9)));
  EXPECT_EQ(ReadN(9), Pattern(9));

  // 2^64 - 2 is the last counter used; after it each direction stops.
  ConnInternals::SetNonceCounters(*ch_.conn, UINT64_MAX - 1, UINT64_MAX - 1);
  ASSERT_TRUE(ch_.conn->Write(Pattern(3)).ok());
  Result<size_t> w = ch_.conn->Write(Pattern(3));
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(Is(w.error(), kErrCipherExhausted));
  EXPECT_EQ(ch_.conn->Write(Pattern(3)).error(), w.error());

  testing::RecordCipher last(ch_.server.client_rx, UINT64_MAX - 1);
  ch_.script->Feed(last.Seal(Pattern(4)));
  ch_.script->Feed(last.Seal(Pattern(4)));
  EXPECT_EQ(ReadN(4), Pattern(4));
  std::array<uint8_t, 8> buf{};
  Result<size_t> r = ch_.conn->Read(buf);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), kErrCipherExhausted));
}

TEST_F(ConnTest, CloseWakesBlockedReaderAndEndsBothSides) {
  Result<size_t> got = size_t{0};
  std::thread reader([&] {
    std::array<uint8_t, 16> buf{};
    got = ch_.conn->Read(buf);  // blocks: nothing is fed
  });
  ASSERT_TRUE(ch_.conn->Close().IsNil());
  reader.join();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), platform::kErrNetClosing)) << got.error().Text();
  EXPECT_TRUE(ch_.script->Closed());

  std::array<uint8_t, 16> buf{};
  EXPECT_TRUE(Is(ch_.conn->Read(buf).error(), platform::kErrNetClosing));
  EXPECT_TRUE(Is(ch_.conn->Write(Pattern(4)).error(), platform::kErrNetClosing));
  EXPECT_TRUE(ch_.conn->Close().IsNil());  // again: harmless
}

// Over real TCP, both directions at once, with two writers on one end: each Write's bytes
// arrive contiguous and intact.
TEST(ConnLoopbackTest, ConcurrentWritersAndReadersInBothDirections) {
  Result<testing::LoopbackPair> pair = testing::MakeLoopbackPair(key::NewMachine(), key::NewMachine());
  ASSERT_TRUE(pair.ok()) << pair.error().Text();
  EXPECT_EQ(pair->client->HandshakeHash(), pair->server->HandshakeHash());

  constexpr size_t kBlock = 6000, kBlocks = 100;
  auto writer = [&](Conn* c, uint8_t id) {
    for (size_t i = 0; i < kBlocks; i++) {
      std::vector<uint8_t> block(kBlock, static_cast<uint8_t>(id * 128 + i % 128));
      Result<size_t> w = c->Write(block);
      if (!w.ok()) {
        ADD_FAILURE() << w.error().Text();
        return;
      }
    }
  };
  // Returns, for each writer id, how many blocks arrived.
  auto reader = [&](Conn* c, size_t writers, std::vector<size_t>* counts) {
    std::vector<uint8_t> buf(kBlock);
    counts->assign(2, 0);
    for (size_t b = 0; b < writers * kBlocks; b++) {
      for (size_t got = 0; got < kBlock;) {
        Result<size_t> r = c->Read(std::span(buf).subspan(got, std::min<size_t>(1000, kBlock - got)));
        if (!r.ok()) {
          ADD_FAILURE() << r.error().Text();
          return;
        }
        got += *r;
      }
      if (std::count(buf.begin(), buf.end(), buf[0]) != static_cast<ptrdiff_t>(kBlock)) {
        ADD_FAILURE() << "block " << b << " is not one writer's";
        return;
      }
      (*counts)[buf[0] / 128]++;
    }
  };
  std::vector<size_t> at_server, at_client;
  std::thread w0(writer, pair->client.get(), 0), w1(writer, pair->client.get(), 1);
  std::thread w2(writer, pair->server.get(), 0);
  std::thread r0(reader, pair->server.get(), 2, &at_server);
  std::thread r1(reader, pair->client.get(), 1, &at_client);
  for (std::thread* t : {&w0, &w1, &w2, &r0, &r1}) t->join();
  EXPECT_EQ(at_server, (std::vector<size_t>{kBlocks, kBlocks}));
  EXPECT_EQ(at_client, (std::vector<size_t>{kBlocks, 0}));
}

}  // namespace
}  // namespace nyx::controlbase
