#!/usr/bin/python3
"""Checks the checksums of packets with scapy: one packet a line on stdin, as hex.

Prints one line per packet: "ok", or "bad LAYER: stored 0x.... computed 0x....". The IPv4
header checksum is always checked; transport checksums only where the whole transport message
is present (not in fragments) and where the packet carries one (an IPv4 UDP checksum of 0 is
"none"). Exits 77 when scapy is missing.
"""
import sys

try:
    from scapy.all import GRE, ICMP, IP, IPv6, TCP, UDP, ICMPv6EchoRequest, ICMPv6EchoReply
except ImportError:
    sys.stderr.write("scapy is missing (apt-get install python3-scapy)\n")
    sys.exit(77)

# Each layer with the name of its checksum field.
LAYERS = ((IP, "chksum"), (TCP, "chksum"), (UDP, "chksum"), (ICMP, "chksum"), (GRE, "chksum"),
          (ICMPv6EchoRequest, "cksum"), (ICMPv6EchoReply, "cksum"))


def check(raw):
    pkt = IPv6(raw) if raw[0] >> 4 == 6 else IP(raw)
    fragmented = IP in pkt and (pkt[IP].frag != 0 or pkt[IP].flags.MF)
    problems = []
    for layer, field in LAYERS:
        if layer not in pkt:
            continue
        if fragmented and layer is not IP:
            continue
        stored = getattr(pkt[layer], field)
        if stored is None:
            continue
        if layer is UDP and IP in pkt and stored == 0:
            continue
        if layer is GRE and not pkt[GRE].chksum_present:
            continue
        fresh = pkt.copy()
        setattr(fresh[layer], field, None)
        computed = getattr((IPv6 if IPv6 in pkt else IP)(bytes(fresh))[layer], field)
        if computed != stored:
            problems.append(f"bad {layer.__name__}: stored {stored:#06x} computed {computed:#06x}")
    return "; ".join(problems) or "ok"


def main():
    for line in sys.stdin:
        line = line.strip()
        if line:
            print(check(bytes.fromhex(line)), flush=True)


if __name__ == "__main__":
    main()
