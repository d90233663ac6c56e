#!/usr/bin/python3
"""Writes the packet fixtures of the packet decoder's tests, built by scapy (not by our code).

Usage: gen_fixtures.py [--check] [DIR]     (DIR defaults to this script's directory)

Each fixture NAME.pkt is a few "key: value" lines:
  hex       the packet bytes
  version   the IP version the decoder must report (0: not IP)
  proto     the IP protocol the decoder must report (255 for a later fragment, 0 for Unknown)
  src, dst  address:port as scapy reads them (port 0 where the protocol has none)
  flags     the TCP flags byte
  payload   the transport payload as hex: the bytes after the TCP or UDP header, or after the
            first 4 bytes of an ICMP message (type, code, checksum)
  echo      "id seq" of an ICMP echo
--check compares the files with what the script would write and exits 1 on a difference
(77 when scapy is missing).
"""
import os
import sys

try:
    from scapy.all import (GRE, ICMP, IP, IPOption, IPv6, IPv6ExtHdrHopByHop, SCTP,
                           SCTPChunkData, TCP, UDP, ICMPv6EchoRequest, fragment)
except ImportError:
    sys.stderr.write("scapy is missing (apt-get install python3-scapy)\n")
    sys.exit(77)

A4, B4 = "100.64.0.1", "100.64.0.2"
A6, B6 = "fd7a:115c:a1e0::1", "fd7a:115c:a1e0::2"
# Two NOPs and an end-of-options byte padded to one word: a 24-byte IPv4 header.
OPTS = [IPOption(b"\x01\x01\x00\x00")]


def hostport(addr, port, v6):
    return f"[{addr}]:{port}" if v6 else f"{addr}:{port}"


def fixtures():
    # Re-read from bytes so that the first fragment shows its UDP header.
    frags = [IP(bytes(f)) for f in
             fragment(IP(src=A4, dst=B4, id=77) / UDP(sport=5000, dport=53) / (b"F" * 200),
                      fragsize=96)]
    out = [
        # name, packet, expected proto (None: the packet's own), extra expectations
        ("ipv4_tcp_syn", IP(src=A4, dst=B4) / TCP(sport=40000, dport=22, flags="S", seq=1), None),
        ("ipv4_tcp_psh_ack", IP(src=A4, dst=B4) / TCP(sport=22, dport=40000, flags="PA") /
         b"hello", None),
        ("ipv4_options_tcp_synack", IP(src=A4, dst=B4, options=OPTS) /
         TCP(sport=443, dport=50000, flags="SA"), None),
        ("ipv4_udp", IP(src=A4, dst=B4) / UDP(sport=5000, dport=53) / b"query", None),
        ("ipv4_udp_no_checksum", IP(src=A4, dst=B4) / UDP(sport=5000, dport=53, chksum=0) /
         b"query", None),
        ("ipv4_options_icmp_echo", IP(src=A4, dst=B4, options=OPTS) /
         ICMP(type=8, id=0x1234, seq=7) / b"ping", None),
        ("ipv4_icmp_echo_reply", IP(src=B4, dst=A4) / ICMP(type=0, id=0x1234, seq=7) / b"ping",
         None),
        ("ipv4_frag_first", frags[0], None),
        ("ipv4_frag_later", frags[1], 255),
        ("ipv4_frag_overlapping", IP(src=A4, dst=B4, proto=6, frag=3) / (b"x" * 24), 0),
        ("ipv4_gre_checksum", IP(src=A4, dst=B4) / GRE(chksum_present=1) /
         IP(src="10.0.0.1", dst="10.0.0.2") / ICMP(), None),
        ("ipv4_sctp", IP(src=A4, dst=B4) / SCTP(sport=3868, dport=3869) /
         SCTPChunkData(data=b"x"), None),
        ("ipv6_tcp_syn", IPv6(src=A6, dst=B6) / TCP(sport=40000, dport=22, flags="S"), None),
        ("ipv6_udp", IPv6(src=A6, dst=B6, fl=0x12345) / UDP(sport=5000, dport=53) / b"query",
         None),
        ("ipv6_icmp_echo", IPv6(src=A6, dst=B6) / ICMPv6EchoRequest(id=9, seq=3, data=b"ping"),
         None),
        ("ipv6_hop_by_hop_udp", IPv6(src=A6, dst=B6) / IPv6ExtHdrHopByHop() /
         UDP(sport=1, dport=2), 0),
        ("ipv6_sctp", IPv6(src=A6, dst=B6) / SCTP(sport=3868, dport=3869) /
         SCTPChunkData(data=b"y"), None),
    ]
    return out


def describe(name, pkt, want_proto):
    raw = bytes(pkt)
    v6 = IPv6 in pkt
    ip = pkt[IPv6] if v6 else pkt[IP]
    proto = ip.nh if v6 else ip.proto
    if want_proto is not None:
        proto = want_proto
    sport = dport = flags = 0
    payload = b""
    echo = None
    for layer in (TCP, UDP, SCTP):
        if proto == ip_proto_of(layer) and layer in pkt:
            sport, dport = pkt[layer].sport, pkt[layer].dport
    if proto == 6:
        flags = int(pkt[TCP].flags)
        payload = bytes(pkt[TCP].payload)
    elif proto == 17:
        payload = bytes(pkt[UDP].payload)
    elif proto == 1 and ICMP in pkt:
        payload = bytes(pkt[ICMP])[4:]
        echo = (pkt[ICMP].id, pkt[ICMP].seq)
    elif proto == 58 and ICMPv6EchoRequest in pkt:
        echo = (pkt[ICMPv6EchoRequest].id, pkt[ICMPv6EchoRequest].seq)
    lines = [
        f"# {name}: made by gen_fixtures.py with scapy; do not edit",
        f"hex: {raw.hex()}",
        f"version: {6 if v6 else 4}",
        f"proto: {proto}",
        f"src: {hostport(ip.src, sport, v6)}",
        f"dst: {hostport(ip.dst, dport, v6)}",
        f"flags: {flags}",
        f"payload: {payload.hex()}",
    ]
    if echo is not None:
        lines.append(f"echo: {echo[0]} {echo[1]}")
    return "\n".join(lines) + "\n"


def ip_proto_of(layer):
    return {TCP: 6, UDP: 17, SCTP: 132}[layer]


def main():
    args = sys.argv[1:]
    check = "--check" in args
    args = [a for a in args if a != "--check"]
    outdir = args[0] if args else os.path.dirname(os.path.abspath(__file__))
    stale = []
    for name, pkt, want in fixtures():
        text = describe(name, pkt, want)
        path = os.path.join(outdir, name + ".pkt")
        if check:
            try:
                with open(path) as f:
                    if f.read() != text:
                        stale.append(name)
            except FileNotFoundError:
                stale.append(name)
        else:
            with open(path, "w") as f:
                f.write(text)
    if stale:
        sys.stderr.write("fixtures differ from the generator: " + ", ".join(stale) + "\n")
        sys.exit(1)


if __name__ == "__main__":
    main()
