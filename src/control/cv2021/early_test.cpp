/*
 * Tests EarlyPayloadReader against a scripted stream. Chunks serves fixed strings in bounded steps
 * and counts its reads, Header builds the magic plus a big-endian length, and Drain reads in
 * 7-byte pieces until EOF. The cases check three things. Bytes after the payload, or the whole
 * stream when there is none, arrive unchanged. Each failure repeats on every Read and on Payload
 * with no further source reads. Payload's wait ends with its context.
 */
#include "control/cv2021/early.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "platform/sockets.h"

namespace nyx::cv2021 {
namespace {

// A stream served from chunks, at most `step` bytes per read; EOF after the last.
struct Chunks {
  std::deque<std::string> chunks;
  // SIZE_MAX puts no limit on each read; a step of 1 forces ReadFull and the header replay to loop
  // byte by byte.
  size_t step = SIZE_MAX;
  size_t reads = 0;

  EarlyPayloadReader::ReadFunc Func() {
    return [this](std::span<uint8_t> buf, const Context&) -> Result<size_t> {
      reads++;
      while (!chunks.empty() && chunks.front().empty()) chunks.pop_front();
      if (chunks.empty()) return Error::Of(platform::kErrEOF);
      std::string& c = chunks.front();
      const size_t n = std::min({buf.size(), c.size(), step});
      std::copy_n(c.begin(), n, buf.begin());
      c.erase(0, n);
      return n;
    };
  }
};

std::string Header(uint32_t len) {
  std::string h = "\xff\xff\xff" "CV";
  for (int shift = 24; shift >= 0; shift -= 8) h += static_cast<char>((len >> shift) & 0xff);
  return h;
}

// Everything a reader gets until the stream ends, or the first error.
Result<std::string> Drain(EarlyPayloadReader& r) {
  std::string out;
  for (;;) {
    // Seven bytes is fewer than the 9-byte header, so handing back non-magic header bytes spans
    // two Reads.
    uint8_t buf[7];
    Result<size_t> n = r.Read(buf);
    if (!n.ok()) {
      if (Is(n.error(), platform::kErrEOF)) return out;
      return n.error();
    }
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

const std::string kPayload = R"({"nodeKeyChallenge":"chalpub:)" + std::string(64, 'c') + "\"}";

TEST(EarlyPayloadTest, StreamAfterThePayloadIsIntact) {
  struct Case {
    std::string name;
    std::string stream;
    size_t step;
    bool has_payload;
    std::string rest;
  };
  using namespace std::string_literals;
  const std::string frames = "\x00\x00\x12\x04\x00\x00\x00\x00\x00 and more HTTP/2 bytes"s;
  // The "almost the magic" case differs only in the last magic byte, so all nine header bytes must
  // come back as stream data.
  const std::vector<Case> cases = {
      {"no payload, one read", frames, SIZE_MAX, false, frames},
      {"no payload, byte by byte", frames, 1, false, frames},
      {"almost the magic", std::string("\xff\xff\xff" "CW") + frames, 3, false,
       std::string("\xff\xff\xff" "CW") + frames},
      {"payload then frames", Header(kPayload.size()) + kPayload + frames, SIZE_MAX, true, frames},
      {"payload byte by byte", Header(kPayload.size()) + kPayload + frames, 1, true, frames},
      {"payload and nothing after", Header(kPayload.size()) + kPayload, 5, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Chunks src{{c.stream}, c.step};
    EarlyPayloadReader r(src.Func());
    Result<std::string> got = Drain(r);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, c.rest);
    Result<std::optional<corvcfg::EarlyNoise>> p = r.Payload(Context());
    ASSERT_TRUE(p.ok()) << p.error().Text();
    ASSERT_EQ(p->has_value(), c.has_payload);
    if (c.has_payload) EXPECT_EQ((*p)->NodeKeyChallenge.String(), "chalpub:" + std::string(64, 'c'));
  }
}

TEST(EarlyPayloadTest, ErrorsStickToEveryRead) {
  struct Case {
    std::string name;
    std::string stream;
    std::string want;  // text of the error
  };
  // 10485761 is kMaxEarlyPayloadLen (10 << 20 = 10485760) plus one. At exactly the limit the
  // length is accepted, and only the truncated payload fails.
  const std::vector<Case> cases = {
      {"length one past the limit", Header(10485761) + "{}", "invalid early payload length"},
      {"largest length", Header(0xffffffff), "invalid early payload length"},
      // At the limit the length is fine; the stream then ends inside the payload.
      {"length at the limit, payload cut short", Header(10485760) + "{\"nodeKey",
       "reading early payload: unexpected EOF"},
      {"header cut short", std::string("\xff\xff\xff" "CV\x00", 6), "unexpected EOF"},
      {"empty stream", "", "EOF"},
      {"payload is not JSON", Header(5) + "{bad}rest", "decoding early payload: "},
      {"payload of the wrong shape", Header(22) + R"({"nodeKeyChallenge":5})", "decoding early payload: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Chunks src{{c.stream}, 4};
    EarlyPayloadReader r(src.Func());
    for (int i = 0; i < 3; i++) {
      uint8_t buf[64];
      Result<size_t> n = r.Read(buf);
      ASSERT_FALSE(n.ok()) << "read " << i << " returned " << *n;
      EXPECT_EQ(n.error().Text().rfind(c.want, 0), 0u) << n.error().Text();
    }
    // Records the source's read count so the next Read can be shown to return the sticky error
    // without reading.
    const size_t reads = src.reads;
    uint8_t buf[1];
    (void)r.Read(buf);
    EXPECT_EQ(src.reads, reads) << "a failed reader must not touch the stream again";
    Result<std::optional<corvcfg::EarlyNoise>> p = r.Payload(Context());
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().Text().rfind(c.want, 0), 0u) << p.error().Text();
  }
}

TEST(EarlyPayloadTest, PayloadWaitEndsWithTheContext) {
  Chunks src{{"x"}};
  EarlyPayloadReader r(src.Func());
  CancelableContext cc = WithCancel(Context());
  // The context is canceled before Payload is called and the one-byte stream is never read, so
  // ready_ stays false and only the context can end the wait.
  cc.cancel();
  Result<std::optional<corvcfg::EarlyNoise>> p = r.Payload(cc.ctx);
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(Is(p.error(), kCanceled));
}

}  // namespace
}  // namespace nyx::cv2021
