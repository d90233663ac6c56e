#pragma once
// The WireGuard device's configuration text (lines of "key=value") for a Config.
//
// ToUAPI writes only what differs from what the device holds: the private key when it
// changed, each new or changed peer, and a removal for each peer that is no longer wanted. A
// peer's endpoint is its own public key (the transport resolves keys to paths). Nothing else
// of the device (listen port, firewall mark, preshared keys, whole-peer-list replacement) is
// ever written.
//
// FromUAPI reads the device's configuration-get output back into a Config. The text is
// treated as untrusted: lines are bounded (kMaxUAPILineBytes), every value is checked, and
// anything unexpected is an error naming the offending key or line.

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "wgengine/wgcfg/config.h"

namespace nyx::wgcfg {

// Takes text; a non-nil error stops the writer.
using TextSink = std::function<Error(std::string_view text)>;
// Fills the start of buf and returns how many bytes it wrote; 0 means the end of the input.
using TextSource = std::function<Result<size_t>(std::span<char> buf)>;

// The longest line FromUAPI accepts, without its "\n".
inline constexpr size_t kMaxUAPILineBytes = 65536;

// Writes the lines that turn a device holding `prev` into one holding `want`. Logs an
// "[unexpected] " line when a known peer's endpoint has to change. The first error of the sink
// ends the writing and is returned as "ToUAPI: %w".
Error ToUAPI(const Config& want, const Logf& logf, const TextSink& w, const Config& prev);

// Parses configuration-get text. Peers come in the order of the text.
Result<Config> FromUAPI(const TextSource& r);
Result<Config> FromUAPI(std::string_view text);

// A sink that appends to `out`, and a source that reads `text` (which must outlive it).
TextSink StringSink(std::string& out);
TextSource StringSource(std::string_view text);

}  // namespace nyx::wgcfg
