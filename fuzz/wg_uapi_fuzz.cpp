// The configuration text's set operation on arbitrary text: each input is split at empty lines
// into texts applied in turn to one device. After each: get works; a failed set changed
// nothing; a successful one leaves a configuration whose text reads back into the same
// configuration, and applying the same text again changes nothing.
//
// NYX_WG_WRITE_SEEDS=<dir>: write the seed corpus into <dir> and exit.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "wireguard/testing/fuzz_entry.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = std::getenv("NYX_WG_WRITE_SEEDS")) {
    const bool ok = nyx::wireguard::fuzzing::WriteSeeds(nyx::wireguard::fuzzing::UapiSeeds(), dir);
    std::fprintf(stderr, "seeds %s\n", ok ? "written" : "NOT written");
    std::exit(ok ? 0 : 1);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nyx::wireguard::fuzzing::RunUapiInput(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
