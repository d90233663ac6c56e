/*
 * Builds the range prefixes from raw address bits. Each From4 value is the range's first IPv4
 * address as a 32-bit number, and From16 takes the high and low 64 bits.
 */
#include "net/cvaddr/cvaddr.h"

namespace nyx::cvaddr {

Prefix CGNATRange() { return PrefixFrom(Addr::From4(0x64400000), 10); }
Prefix ChromeOSVMRange() { return PrefixFrom(Addr::From4(0x64735c00), 23); }
Prefix CorvaneULARange() { return PrefixFrom(Addr::From16(0xfd7a115ca1e00000ull, 0), 48); }
Prefix AllIPv4() { return PrefixFrom(Addr::From4(0), 0); }
Prefix AllIPv6() { return PrefixFrom(Addr::From16(0, 0), 0); }

}  // namespace nyx::cvaddr
