// What the control dialer reads from a server over HTTP/1.1, fed through an in-memory stream:
//   0 <bytes>   the answer to the upgrade request
//   1 <bytes>   the answer to the key request
// An accepted upgrade must hand on exactly the bytes that followed the answer's head, so
// nothing the server sent after the switch is lost or invented.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "control/controlbase/testing/responder.h"
#include "control/controlhttp/dialer.h"
#include "control/controlhttp/http1.h"

namespace {

using nyx::controlbase::testing::Script;
using nyx::controlbase::testing::ScriptedConn;

// The input as a server's byte stream, in pieces of varying size so that heads split anywhere.
std::shared_ptr<Script> Stream(const uint8_t* data, size_t size) {
  auto script = std::make_shared<Script>();
  for (size_t i = 0, piece = 1; i < size; i += piece, piece = piece * 3 % 257 + 1) {
    script->Feed(std::span(data + i, std::min(piece, size - i)));
  }
  script->EndInput();
  return script;
}

void Upgrade(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> initiation(nyx::controlbase::kInitiationMessageLen, 1);
  nyx::Result<std::unique_ptr<nyx::platform::Conn>> stream =
      nyx::controlhttp::UpgradeConn(nyx::Context(), ScriptedConn(Stream(data, size)), "h:80", initiation);
  if (!stream.ok()) return;
  std::string rest;
  uint8_t buf[97];
  for (;;) {
    nyx::Result<size_t> n = (*stream)->Read(buf);
    if (!n.ok()) break;
    rest.append(reinterpret_cast<char*>(buf), *n);
  }
  const std::string in(reinterpret_cast<const char*>(data), size);
  if (rest.size() >= size || in.compare(size - rest.size(), rest.size(), rest) != 0) std::abort();
}

void Key(const uint8_t* data, size_t size) {
  nyx::controlhttp::HTTPClient client(
      [&](const nyx::Context&, std::string_view, std::string_view) -> nyx::Result<std::unique_ptr<nyx::platform::Conn>> {
        return ScriptedConn(Stream(data, size));
      },
      nyx::controlhttp::TLSConfig());
  (void)nyx::controlhttp::LoadServerPubKeys(nyx::Context(), client, "http://control.example");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    Upgrade(data + 1, size - 1);
  } else {
    Key(data + 1, size - 1);
  }
  return 0;
}
