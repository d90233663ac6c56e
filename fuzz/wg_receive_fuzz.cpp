// The device's receive path on arbitrary datagrams and sequences of them: each input is a
// script (src/wireguard/testing/fuzz_entry.cpp) played against a fresh device opposite a
// scripted peer, so well-formed handshakes and sessions reach the deep code and the fuzzer
// varies what comes in between. The driver aborts when a packet the peer did not send (or a replay) reaches the
// Tun, when the device's own messages do not authenticate, or when it stops answering.
//
// NYX_WG_WRITE_SEEDS=<dir>: write the seed corpus into <dir> and exit.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "wireguard/testing/fuzz_entry.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = std::getenv("NYX_WG_WRITE_SEEDS")) {
    const bool ok = nyx::wireguard::fuzzing::WriteSeeds(nyx::wireguard::fuzzing::ReceiveSeeds(), dir);
    std::fprintf(stderr, "seeds %s\n", ok ? "written" : "NOT written");
    std::exit(ok ? 0 : 1);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)nyx::wireguard::fuzzing::RunReceiveScript(std::span<const uint8_t>(data, size));
  return 0;
}
