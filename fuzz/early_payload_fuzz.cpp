// The reader of the server's early payload on any bytes. The first input byte sets how many
// bytes each read of the stream returns (1 to 256); the rest is the stream. Reads never block:
// past the input the stream ends. Without the magic in front, what is read must be exactly the
// input; with it, the reader either fails on every read or returns what follows the payload.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "control/cv2021/early.h"
#include "platform/sockets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = size_t{data[0]} + 1;
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t pos = 0;
  nyx::cv2021::EarlyPayloadReader r(
      [&](std::span<uint8_t> buf, const nyx::Context&) -> nyx::Result<size_t> {
        if (pos == input.size()) return nyx::Error::Of(nyx::platform::kErrEOF);
        const size_t n = std::min({buf.size(), step, input.size() - pos});
        std::memcpy(buf.data(), input.data() + pos, n);
        pos += n;
        return n;
      });

  std::string out;
  nyx::Error err;
  for (;;) {
    uint8_t buf[300];
    nyx::Result<size_t> n = r.Read(std::span<uint8_t>(buf, 1 + (out.size() * 7) % 299));
    if (!n.ok()) {
      err = n.error();
      break;
    }
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  const bool magic = input.size() >= 5 && std::memcmp(input.data(), "\xff\xff\xff" "CV", 5) == 0;
  const bool eof = nyx::Is(err, nyx::platform::kErrEOF);
  nyx::Result<std::optional<nyx::corvcfg::EarlyNoise>> payload = r.Payload(nyx::Context());
  if (!magic && input.size() >= nyx::cv2021::kEarlyHeaderLen) {
    if (!eof || out != input || !payload.ok() || payload->has_value()) abort();
  }
  if (magic && input.size() >= nyx::cv2021::kEarlyHeaderLen) {
    if (payload.ok() != (out.size() > 0 || eof)) abort();
    if (payload.ok()) {
      const size_t len = (size_t{static_cast<uint8_t>(input[5])} << 24) |
                         (size_t{static_cast<uint8_t>(input[6])} << 16) |
                         (size_t{static_cast<uint8_t>(input[7])} << 8) |
                         size_t{static_cast<uint8_t>(input[8])};
      if (!payload->has_value() || out != input.substr(nyx::cv2021::kEarlyHeaderLen + len)) abort();
    } else {
      // The failure sticks.
      uint8_t b[1];
      nyx::Result<size_t> again = r.Read(b);
      if (again.ok() || again.error().Text() != err.Text()) abort();
    }
  }
  return 0;
}
