// The control channel's frame reader on any bytes from the server, after a completed handshake
// with fixed static keys. The input is a list of steps:
//   0 n <n+1 bytes>      raw bytes from the server, as they come
//   1 hi lo <bytes>      a genuine record sealed with the server's key ((hi,lo) % 4200 bytes of
//                        plaintext, so some are too big for a frame)
//   2 n                  a Read with an (n+1)-byte buffer
//   3 n                  a Write of n+1 bytes
// then the rest is read until the channel fails. Reads never block: past the input the stream
// ends. While only genuine records arrived, what is read must be exactly their plaintext.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "control/controlbase/testing/responder.h"

namespace {

using nyx::controlbase::kMaxPlaintextSize;

const nyx::key::MachinePrivate& FixedKey(char fill) {
  static const nyx::key::MachinePrivate client =
      *nyx::key::MachinePrivate::ParseText("privkey:" + std::string(64, '1'));
  static const nyx::key::MachinePrivate server =
      *nyx::key::MachinePrivate::ParseText("privkey:" + std::string(64, '2'));
  return fill == 'c' ? client : server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nyx::controlbase;
  testing::ScriptedChannel ch = testing::MustHandshake(FixedKey('c'), FixedKey('s'));
  ch.script->EndInput();

  bool genuine_only = true;  // no raw bytes and no oversized record so far
  std::vector<uint8_t> expected;  // plaintext of the genuine records, while genuine_only
  std::vector<uint8_t> got;
  bool read_dead = false;

  auto read = [&](size_t n) {
    std::vector<uint8_t> buf(n);
    nyx::Result<size_t> r = ch.conn->Read(buf);
    if (!r.ok()) {
      if (genuine_only && got.size() < expected.size()) std::abort();  // a genuine record failed
      if (Is(r.error(), kErrAuthFailed)) read_dead = true;
      return false;
    }
    if (read_dead || *r == 0 || *r > n) std::abort();
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*r));
    if (genuine_only && (got.size() > expected.size() ||
                         !std::equal(got.begin(), got.end(), expected.begin()))) {
      std::abort();
    }
    return true;
  };

  size_t i = 0;
  while (i < size) {
    const uint8_t op = data[i++] % 4;
    if (op == 0 && i < size) {
      const size_t want = data[i++] + 1u;
      const size_t n = std::min(want, size - i);
      ch.script->Feed({data + i, n});
      i += n;
      genuine_only = false;
    } else if (op == 1 && i + 1 < size) {
      const size_t want = ((data[i] << 8) | data[i + 1]) % 4200;
      i += 2;
      const size_t n = std::min(want, size - i);
      const std::span<const uint8_t> pt(data + i, n);
      i += n;
      ch.script->Feed(ch.server_tx.Seal(pt));
      if (n > kMaxPlaintextSize) genuine_only = false;
      if (genuine_only) expected.insert(expected.end(), pt.begin(), pt.end());
    } else if (op == 2 && i < size) {
      read(data[i++] + 1);
    } else if (op == 3 && i < size) {
      std::vector<uint8_t> out(data[i++] + 1u, 0x5a);
      nyx::Result<size_t> w = ch.conn->Write(out);
      if (!w.ok() || *w != out.size()) std::abort();  // reading never harms writing
    }
  }
  while (read(4096)) {
  }
  if (genuine_only && got != expected) std::abort();
  return 0;
}
