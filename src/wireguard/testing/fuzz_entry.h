#pragma once
// Drivers for the device's fuzz targets (fuzz/wg_receive_fuzz.cpp, fuzz/wg_uapi_fuzz.cpp) and
// the hostile-input tests. Test-only: nothing in the product calls these.
//
// Receive path: RunReceiveScript builds a fresh device ("B", peer of a scripted "P") on a
// virtual clock and plays a script of operations against it: datagrams handed to the device
// as if its bind had received them (each batch fully processed before the next, so a script
// behaves the same on every run), handshakes and data from P, timers, replays and
// reconfiguration. It aborts the process when the device breaks a promise:
//   - a packet reaches the Tun that P did not send, or a (session, counter) reaches it twice;
//   - a message B sends to P does not authenticate at P, or B repeats a nonce;
//   - the device stops answering its configuration or closing.
// The session keys and indices are random on every run; the script names them by position
// ("P's newest session", "B's second live index"), so its paths do not depend on them.
//
// Configuration: RunUapiInput applies the texts of one input (separated by empty lines) to a
// fresh device and checks after each that a failed set changed nothing and a successful one
// left a configuration whose text reads back into the same configuration.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nyx::wireguard::fuzzing {

// What a receive script made happen (for tests that check a script reaches deep code).
struct ScriptStats {
  int delivered = 0;      // datagrams handed to the device
  int sessions = 0;       // sessions P established with B
  int tun_writes = 0;     // packets the device wrote to its Tun
  int cookies = 0;        // cookie replies B sent
  int from_b_transport = 0;  // transport messages B sent to P that P opened
};

// One datagram either way, as captured by a script (to = true: delivered to B).
struct Captured {
  bool to_b = false;
  std::vector<uint8_t> bytes;
};

ScriptStats RunReceiveScript(std::span<const uint8_t> script,
                             std::vector<Captured>* capture = nullptr);

// Seed inputs (file name, bytes) for the receive target: structured scripts, and scripts that
// deliver the raw messages (initiation, response, cookie reply, data, keepalive) captured from
// a run of the structured ones.
std::vector<std::pair<std::string, std::vector<uint8_t>>> ReceiveSeeds();

void RunUapiInput(std::string_view input);
std::vector<std::pair<std::string, std::vector<uint8_t>>> UapiSeeds();

// Writes the seeds into dir (which must exist); false on a write error.
bool WriteSeeds(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& seeds,
                const std::string& dir);

}  // namespace nyx::wireguard::fuzzing
