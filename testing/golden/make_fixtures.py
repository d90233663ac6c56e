#!/usr/bin/python3
"""Golden fixtures for the control protocol records.

Writes, for each case, the JSON a coordination server might send (<family>_<case>.in.json) and the
canonical bytes the node writes back after decoding it (<family>_<case>.out.json), plus
manifest.tsv listing every case, the record type it decodes into, and, for inputs that must be
rejected, the error text expected (empty when the text is not fixed).

This script is written from the record definitions (field tables and JSON rules) only, never from
the C++ codec, so that a misreading of the definitions cannot hide on both sides. The expected
output is computed by a small reference codec below that follows those rules; a few outputs are
also spelled out literally and checked against the reference codec.

Readings of the rules that the fixtures rely on (where the text leaves room):
  * Times are read with any offset and written in UTC with "Z": the rules allow "UTC or with
    offset" and do not ask for the received offset to be kept, so the instant is what is kept.
    Fractional seconds are written with trailing zeros dropped (none when the fraction is zero).
  * Integer map keys are written as decimal strings and the keys are sorted as those strings
    (so 10 comes before 2).
  * A RawMessage is written verbatim: its exact input bytes, inner whitespace included.
  * A present optional value (optional boolean, time, key, address, integer, record) is never
    "empty"/"zero": it is written even when it holds false, 0, the zero key or the zero time.
  * A list, map or byte string that was present but empty is not absent: under "never" it is
    written as [] / {} / "", under "zero" it is written as well; under "empty" it is left out.
  * JSON null leaves a field unchanged, except that it makes an optional value, list, map or
    byte string absent, and that an opt.Bool reads null as "unset".
  * Floating-point numbers are written in the shortest form that reads back to the same value,
    in positional notation for magnitudes from 1e-6 up to 1e21, else as d.ddde-7 / de+21.
  * Strings are written with the HTML-safe escapes (\\u003c \\u003e \\u0026), \\u2028 and \\u2029
    escaped, \\n \\r \\t \\" \\\\ as short escapes, other control characters as \\u00xx; every
    other character (including non-ASCII) as raw UTF-8 and "/" unescaped.

Usage:
  make_fixtures.py OUTDIR          write the fixtures into OUTDIR
  make_fixtures.py --check DIR     regenerate into a temporary directory and compare with DIR
"""

import base64
import datetime
import decimal
import filecmp
import hashlib
import math
import os
import re
import shutil
import sys
import tempfile
import ipaddress

# ---------------------------------------------------------------------------------------------
# Field tables. One row per field, in table order: (field name, JSON key, kind, omit rule).
# Kinds:
#   int, uint16, uint64, float, bool, string, optbool, time, bytes, raw, sigtype, protoportrange,
#   nodekey, mkey, discokey, nlpub, chalpub, hwattest, addr, addrport, prefix,
#   rec:X (nested record), view:X (read-only view of record X),
#   list:K, map:KEYKIND:VALUEKIND (KEYKIND int or string),
#   opt:K  (optional value: absent unless present in the input; null elements of lists / null
#           values of maps are kept), list:dropnull:K (null elements are dropped on arrival).
# Omit rules: never, empty, zero.
# ---------------------------------------------------------------------------------------------


def f(name, kind, omit, key=None):
    return (name, key if key is not None else name, kind, omit)


RECORDS = {
    # --- identities ---
    "User": [
        f("ID", "int", "never"),
        f("DisplayName", "string", "never"),
        f("ProfilePicURL", "string", "zero"),
        f("Created", "time", "zero"),
    ],
    "Login": [
        f("ID", "int", "never"),
        f("Provider", "string", "never"),
        f("LoginName", "string", "never"),
        f("DisplayName", "string", "never"),
        f("ProfilePicURL", "string", "zero"),
    ],
    "UserProfile": [
        f("ID", "int", "never"),
        f("LoginName", "string", "never"),
        f("DisplayName", "string", "never"),
        f("ProfilePicURL", "string", "zero"),
    ],
    # --- node ---
    "Node": [
        f("ID", "int", "never"),
        f("StableID", "string", "never"),
        f("Name", "string", "never"),
        f("User", "int", "never"),
        f("Sharer", "int", "zero"),
        f("Key", "nodekey", "never"),
        f("KeyExpiry", "time", "zero"),
        f("KeySignature", "bytes", "empty"),
        f("Machine", "mkey", "zero"),
        f("DiscoKey", "discokey", "zero"),
        f("Addresses", "list:prefix", "never"),
        f("AllowedIPs", "list:prefix", "zero"),
        f("Endpoints", "list:addrport", "empty"),
        f("LegacyDERPString", "string", "zero", key="DERP"),
        f("HomeDERP", "int", "zero"),
        f("Hostinfo", "view:Hostinfo", "zero"),
        f("Created", "time", "zero"),
        f("Cap", "int", "zero"),
        f("Tags", "list:string", "empty"),
        f("PrimaryRoutes", "list:prefix", "empty"),
        f("LastSeen", "opt:time", "empty"),
        f("Online", "opt:bool", "empty"),
        f("MachineAuthorized", "bool", "empty"),
        f("Capabilities", "list:string", "empty"),
        f("CapMap", "map:string:list:raw", "empty"),
        f("UnsignedPeerAPIOnly", "bool", "zero"),
        f("ComputedName", "string", "zero"),
        f("ComputedNameWithHost", "string", "zero"),
        f("DataPlaneAuditLogID", "string", "zero"),
        f("Expired", "bool", "zero"),
        f("SelfNodeV4MasqAddrForThisPeer", "opt:addr", "zero"),
        f("SelfNodeV6MasqAddrForThisPeer", "opt:addr", "zero"),
        f("IsWireGuardOnly", "bool", "zero"),
        f("IsJailed", "bool", "zero"),
        f("ExitNodeDNSResolvers", "list:rec:Resolver", "empty"),
    ],
    "Hostinfo": [
        f("IPNVersion", "string", "zero"),
        f("FrontendLogID", "string", "zero"),
        f("BackendLogID", "string", "zero"),
        f("OS", "string", "zero"),
        f("OSVersion", "string", "zero"),
        f("Container", "optbool", "zero"),
        f("Env", "string", "zero"),
        f("Distro", "string", "zero"),
        f("DistroVersion", "string", "zero"),
        f("DistroCodeName", "string", "zero"),
        f("App", "string", "zero"),
        f("Desktop", "optbool", "zero"),
        f("Package", "string", "zero"),
        f("DeviceModel", "string", "zero"),
        f("PushDeviceToken", "string", "zero"),
        f("Hostname", "string", "zero"),
        f("ShieldsUp", "bool", "zero"),
        f("ShareeNode", "bool", "zero"),
        f("NoLogsNoSupport", "bool", "zero"),
        f("WireIngress", "bool", "zero"),
        f("IngressEnabled", "bool", "zero"),
        f("AllowsUpdate", "bool", "zero"),
        f("Machine", "string", "zero"),
        f("GoArch", "string", "zero"),
        f("GoArchVar", "string", "zero"),
        f("GoVersion", "string", "zero"),
        f("RoutableIPs", "list:prefix", "empty"),
        f("RequestTags", "list:string", "empty"),
        f("WoLMACs", "list:string", "empty"),
        f("Services", "list:rec:Service", "empty"),
        f("NetInfo", "opt:rec:NetInfo", "zero"),
        f("SSH_HostKeys", "list:string", "empty", key="sshHostKeys"),
        f("Cloud", "string", "zero"),
        f("Userspace", "optbool", "zero"),
        f("UserspaceRouter", "optbool", "zero"),
        f("AppConnector", "optbool", "zero"),
        f("ServicesHash", "string", "zero"),
        f("ExitNodeID", "string", "zero"),
        f("Location", "opt:rec:Location", "zero"),
        f("TPM", "opt:rec:TPMInfo", "zero"),
        f("StateEncrypted", "optbool", "zero"),
    ],
    "Service": [
        f("Proto", "string", "never"),
        f("Port", "uint16", "never"),
        f("Description", "string", "empty"),
    ],
    "Location": [
        f("Country", "string", "empty"),
        f("CountryCode", "string", "empty"),
        f("City", "string", "empty"),
        f("CityCode", "string", "empty"),
        f("Latitude", "float", "empty"),
        f("Longitude", "float", "empty"),
        f("Priority", "int", "empty"),
    ],
    "TPMInfo": [
        f("Manufacturer", "string", "zero"),
        f("Vendor", "string", "zero"),
        f("Model", "int", "zero"),
        f("FirmwareVersion", "uint64", "zero"),
        f("SpecRevision", "int", "zero"),
        f("FamilyIndicator", "string", "zero"),
    ],
    "NetInfo": [
        f("MappingVariesByDestIP", "optbool", "zero"),
        f("WorkingIPv6", "optbool", "zero"),
        f("OSHasIPv6", "optbool", "zero"),
        f("WorkingUDP", "optbool", "zero"),
        f("WorkingICMPv4", "optbool", "zero"),
        f("HavePortMap", "bool", "zero"),
        f("UPnP", "optbool", "zero"),
        f("PMP", "optbool", "zero"),
        f("PCP", "optbool", "zero"),
        f("PreferredDERP", "int", "zero"),
        f("LinkType", "string", "zero"),
        f("DERPLatency", "map:string:float", "empty"),
        f("FirewallMode", "string", "zero"),
    ],
    # --- registration ---
    "RegisterRequest": [
        f("Version", "int", "never"),
        f("NodeKey", "nodekey", "never"),
        f("OldNodeKey", "nodekey", "never"),
        f("NLKey", "nlpub", "never"),
        f("Auth", "opt:rec:RegisterResponseAuth", "empty"),
        f("Expiry", "time", "never"),
        f("Followup", "string", "never"),
        f("Hostinfo", "opt:rec:Hostinfo", "never"),
        f("Ephemeral", "bool", "empty"),
        f("NodeKeySignature", "bytes", "never"),
        f("SignatureType", "sigtype", "empty"),
        f("Timestamp", "opt:time", "empty"),
        f("DeviceCert", "bytes", "empty"),
        f("Signature", "bytes", "empty"),
        f("Corvnet", "string", "empty"),
    ],
    "RegisterResponseAuth": [
        f("Oauth2Token", "opt:rec:Oauth2Token", "empty"),
        f("AuthKey", "string", "empty"),
    ],
    "Oauth2Token": [
        f("AccessToken", "string", "never", key="access_token"),
        f("TokenType", "string", "empty", key="token_type"),
        f("RefreshToken", "string", "empty", key="refresh_token"),
        f("Expiry", "time", "never", key="expiry"),
    ],
    "RegisterResponse": [
        f("User", "rec:User", "never"),
        f("Login", "rec:Login", "never"),
        f("NodeKeyExpired", "bool", "never"),
        f("MachineAuthorized", "bool", "never"),
        f("AuthURL", "string", "never"),
        f("NodeKeySignature", "bytes", "never"),
        f("Error", "string", "never"),
    ],
    # --- map poll ---
    "MapRequest": [
        f("Version", "int", "never"),
        f("Compress", "string", "zero"),
        f("KeepAlive", "bool", "zero"),
        f("NodeKey", "nodekey", "never"),
        f("DiscoKey", "discokey", "never"),
        f("HardwareAttestationKey", "hwattest", "zero"),
        f("HardwareAttestationKeySignature", "bytes", "empty"),
        f("HardwareAttestationKeySignatureTimestamp", "time", "zero"),
        f("Stream", "bool", "zero"),
        f("Hostinfo", "opt:rec:Hostinfo", "never"),
        f("MapSessionHandle", "string", "zero"),
        f("MapSessionSeq", "int", "zero"),
        f("Endpoints", "list:addrport", "empty"),
        f("EndpointTypes", "list:int", "empty"),
        f("TKAHead", "string", "zero"),
        f("ReadOnly", "bool", "zero"),
        f("OmitPeers", "bool", "zero"),
        f("DebugFlags", "list:string", "empty"),
        f("ConnectionHandleForTest", "string", "zero"),
    ],
    "MapResponse": [
        f("MapSessionHandle", "string", "empty"),
        f("Seq", "int", "empty"),
        f("KeepAlive", "bool", "empty"),
        f("PingRequest", "opt:rec:PingRequest", "empty"),
        f("PopBrowserURL", "string", "empty"),
        f("Node", "opt:rec:Node", "empty"),
        f("DERPMap", "opt:rec:DERPMap", "empty"),
        f("Peers", "list:rec:Node", "empty"),
        f("PeersChanged", "list:rec:Node", "empty"),
        f("PeersRemoved", "list:int", "empty"),
        f("PeersChangedPatch", "list:rec:PeerChange", "empty"),
        f("PeerSeenChange", "map:int:bool", "empty"),
        f("OnlineChange", "map:int:bool", "empty"),
        f("DNSConfig", "opt:rec:DNSConfig", "empty"),
        f("Domain", "string", "empty"),
        f("CollectServices", "optbool", "empty"),
        f("PacketFilter", "list:rec:FilterRule", "empty"),
        f("PacketFilters", "map:string:list:rec:FilterRule", "empty"),
        f("UserProfiles", "list:rec:UserProfile", "empty"),
        f("Health", "list:string", "empty"),
        f("DisplayMessages", "map:string:opt:rec:DisplayMessage", "empty"),
        f("SSHPolicy", "opt:opaque", "empty"),
        f("ControlTime", "opt:time", "empty"),
        f("TKAInfo", "opt:rec:TKAInfo", "empty"),
        f("DomainDataPlaneAuditLogID", "string", "empty"),
        f("Debug", "opt:rec:Debug", "empty"),
        f("ControlDialPlan", "opt:rec:ControlDialPlan", "empty"),
        f("ClientVersion", "opt:rec:ClientVersion", "empty"),
        f("DeprecatedDefaultAutoUpdate", "optbool", "empty", key="DefaultAutoUpdate"),
    ],
    "PeerChange": [
        f("NodeID", "int", "never"),
        f("DERPRegion", "int", "zero"),
        f("Cap", "int", "zero"),
        f("CapMap", "map:string:list:raw", "empty"),
        f("Endpoints", "list:addrport", "empty"),
        f("Key", "opt:nodekey", "zero"),
        f("KeySignature", "bytes", "empty"),
        f("DiscoKey", "opt:discokey", "zero"),
        f("Online", "opt:bool", "zero"),
        f("LastSeen", "opt:time", "zero"),
        f("KeyExpiry", "opt:time", "zero"),
    ],
    "PingRequest": [
        f("URL", "string", "never"),
        f("URLIsNoise", "bool", "zero"),
        f("Log", "bool", "zero"),
        f("Types", "string", "zero"),
        f("IP", "addr", "zero"),
        f("Payload", "bytes", "empty"),
    ],
    # Endpoint travels split into MapRequest.Endpoints/EndpointTypes; kept here for completeness.
    # Its omit rules are not given; "never" is assumed and no fixture depends on it.
    "Endpoint": [
        f("Addr", "addrport", "never"),
        f("Type", "int", "never"),
    ],
    "PingResponse": [
        f("Type", "string", "never"),
        f("IP", "string", "empty"),
        f("NodeIP", "string", "empty"),
        f("NodeName", "string", "empty"),
        f("Err", "string", "empty"),
        f("LatencySeconds", "float", "empty"),
        f("Endpoint", "string", "empty"),
        f("PeerRelay", "string", "empty"),
        f("DERPRegionID", "int", "empty"),
        f("DERPRegionCode", "string", "empty"),
        f("PeerAPIPort", "uint16", "empty"),
        f("IsLocalIP", "bool", "empty"),
    ],
    "Debug": [
        f("SleepSeconds", "float", "empty"),
        f("DisableLogTail", "bool", "empty"),
        f("Exit", "opt:int", "empty"),
    ],
    "ControlDialPlan": [
        f("Candidates", "list:rec:ControlIPCandidate", "never"),
    ],
    "ControlIPCandidate": [
        f("IP", "addr", "zero"),
        f("ACEHost", "string", "empty"),
        f("DialStartDelaySec", "float", "empty"),
        f("DialTimeoutSec", "float", "empty"),
        f("Priority", "int", "empty"),
    ],
    "ClientVersion": [
        f("RunningLatest", "bool", "empty"),
        f("LatestVersion", "string", "empty"),
        f("UrgentSecurityUpdate", "bool", "empty"),
        f("Notify", "bool", "empty"),
        f("NotifyURL", "string", "empty"),
        f("NotifyText", "string", "empty"),
    ],
    "DisplayMessage": [
        f("Title", "string", "never"),
        f("Text", "string", "never"),
        f("Severity", "string", "never"),
        f("ImpactsConnectivity", "bool", "empty"),
        f("PrimaryAction", "opt:rec:DisplayMessageAction", "empty"),
    ],
    "DisplayMessageAction": [
        f("URL", "string", "never"),
        f("Label", "string", "never"),
    ],
    "TKAInfo": [
        f("Head", "string", "empty"),
        f("Disabled", "bool", "empty"),
    ],
    # No omit rule is given for these two; fixtures use non-zero values only.
    "EarlyNoise": [
        f("NodeKeyChallenge", "chalpub", "never", key="nodeKeyChallenge"),
    ],
    "OverTLSPublicKeyResponse": [
        f("LegacyPublicKey", "mkey", "never", key="legacyPublicKey"),
        f("PublicKey", "mkey", "never", key="publicKey"),
    ],
    "SetDNSRequest": [
        f("Version", "int", "never"),
        f("NodeKey", "nodekey", "never"),
        f("Name", "string", "never"),
        f("Type", "string", "never"),
        f("Value", "string", "never"),
    ],
    # --- relay map ---
    "DERPMap": [
        f("HomeParams", "opt:rec:DERPHomeParams", "empty"),
        f("Regions", "map:int:opt:rec:DERPRegion", "never"),
        f("OmitDefaultRegions", "bool", "empty", key="omitDefaultRegions"),
    ],
    "DERPHomeParams": [
        f("RegionScore", "map:int:float", "empty"),
    ],
    "DERPRegion": [
        f("RegionID", "int", "never"),
        f("RegionCode", "string", "never"),
        f("RegionName", "string", "never"),
        f("Latitude", "float", "empty"),
        f("Longitude", "float", "empty"),
        f("Avoid", "bool", "empty"),
        f("NoMeasureNoHome", "bool", "empty"),
        f("Nodes", "list:dropnull:rec:DERPNode", "never"),
    ],
    "DERPNode": [
        f("Name", "string", "never"),
        f("RegionID", "int", "never"),
        f("HostName", "string", "never"),
        f("CertName", "string", "empty"),
        f("IPv4", "string", "empty"),
        f("IPv6", "string", "empty"),
        f("STUNPort", "int", "empty"),
        f("STUNOnly", "bool", "empty"),
        f("DERPPort", "int", "empty"),
        f("InsecureForTests", "bool", "empty"),
        f("STUNTestIP", "string", "empty"),
        f("CanPort80", "bool", "empty"),
    ],
    # --- packet filter ---
    "FilterRule": [
        f("SrcIPs", "list:string", "never"),
        f("SrcBits", "list:int", "empty"),
        f("DstPorts", "list:rec:NetPortRange", "empty"),
        f("IPProto", "list:int", "empty"),
        f("CapGrant", "list:rec:CapGrant", "empty"),
    ],
    "NetPortRange": [
        f("IP", "string", "never"),
        f("Bits", "opt:int", "empty"),
        f("Ports", "rec:PortRange", "never"),
    ],
    "PortRange": [
        f("First", "uint16", "never"),
        f("Last", "uint16", "never"),
    ],
    "CapGrant": [
        f("Dsts", "list:prefix", "never"),
        f("Caps", "list:string", "empty"),
        f("CapMap", "map:string:list:raw", "empty"),
    ],
    "VIPService": [
        f("Name", "string", "never"),
        f("Ports", "list:protoportrange", "never"),
        f("Active", "bool", "never"),
    ],
    # --- DNS ---
    "DNSConfig": [
        f("Resolvers", "list:rec:Resolver", "empty"),
        f("Routes", "map:string:list:rec:Resolver", "empty"),
        f("FallbackResolvers", "list:rec:Resolver", "empty"),
        f("Domains", "list:string", "empty"),
        f("Proxied", "bool", "zero"),
        f("Nameservers", "list:addr", "empty"),
        f("CertDomains", "list:string", "empty"),
        f("ExtraRecords", "list:rec:DNSRecord", "empty"),
        f("ExitNodeFilteredSet", "list:string", "empty"),
        f("TempCorpIssue13969", "string", "zero"),
    ],
    "DNSRecord": [
        f("Name", "string", "never"),
        f("Type", "string", "zero"),
        f("Value", "string", "never"),
    ],
    "Resolver": [
        f("Addr", "string", "empty"),
        f("BootstrapResolution", "list:addr", "empty"),
        f("UseWithExitNode", "bool", "empty"),
    ],
}

# ---------------------------------------------------------------------------------------------
# A JSON reader that keeps every value's exact text (for RawMessage) and repeated keys.
# ---------------------------------------------------------------------------------------------


class DecodeError(Exception):
    pass


class JNode:
    __slots__ = ("t", "v", "raw")

    def __init__(self, t, v, raw):
        self.t, self.v, self.raw = t, v, raw


_NUM_RE = re.compile(r"-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?")
_WS = " \t\r\n"


class _Parser:
    def __init__(self, text):
        self.s = text
        self.i = 0

    def ws(self):
        while self.i < len(self.s) and self.s[self.i] in _WS:
            self.i += 1

    def fail(self, what):
        raise DecodeError("invalid JSON: %s at offset %d" % (what, self.i))

    def value(self, depth=0):
        if depth > 200:
            self.fail("too deep")
        self.ws()
        if self.i >= len(self.s):
            self.fail("unexpected end")
        c = self.s[self.i]
        start = self.i
        if c == "{":
            self.i += 1
            members = []
            self.ws()
            if self.s[self.i:self.i + 1] == "}":
                self.i += 1
            else:
                while True:
                    self.ws()
                    if self.s[self.i:self.i + 1] != '"':
                        self.fail("expected key")
                    k = self.string()
                    self.ws()
                    if self.s[self.i:self.i + 1] != ":":
                        self.fail("expected colon")
                    self.i += 1
                    members.append((k, self.value(depth + 1)))
                    self.ws()
                    c2 = self.s[self.i:self.i + 1]
                    self.i += 1
                    if c2 == "}":
                        break
                    if c2 != ",":
                        self.fail("expected , or }")
            return JNode("obj", members, self.s[start:self.i])
        if c == "[":
            self.i += 1
            elems = []
            self.ws()
            if self.s[self.i:self.i + 1] == "]":
                self.i += 1
            else:
                while True:
                    elems.append(self.value(depth + 1))
                    self.ws()
                    c2 = self.s[self.i:self.i + 1]
                    self.i += 1
                    if c2 == "]":
                        break
                    if c2 != ",":
                        self.fail("expected , or ]")
            return JNode("arr", elems, self.s[start:self.i])
        if c == '"':
            v = self.string()
            return JNode("str", v, self.s[start:self.i])
        for lit, t, v in (("true", "bool", True), ("false", "bool", False), ("null", "null", None)):
            if self.s.startswith(lit, self.i):
                self.i += len(lit)
                return JNode(t, v, lit)
        m = _NUM_RE.match(self.s, self.i)
        if m and m.end() > self.i:
            self.i = m.end()
            return JNode("num", m.group(0), m.group(0))
        self.fail("unexpected character")

    def string(self):
        assert self.s[self.i] == '"'
        self.i += 1
        out = []
        while True:
            if self.i >= len(self.s):
                self.fail("unterminated string")
            c = self.s[self.i]
            if c == '"':
                self.i += 1
                return "".join(out)
            if ord(c) < 0x20:
                self.fail("control character in string")
            if c != "\\":
                out.append(c)
                self.i += 1
                continue
            e = self.s[self.i + 1:self.i + 2]
            simple = {'"': '"', "\\": "\\", "/": "/", "b": "\b", "f": "\f", "n": "\n", "r": "\r", "t": "\t"}
            if e in simple:
                out.append(simple[e])
                self.i += 2
                continue
            if e != "u":
                self.fail("bad escape")
            cp = self.hex4(self.i + 2)
            self.i += 6
            if 0xD800 <= cp < 0xDC00 and self.s[self.i:self.i + 2] == "\\u":
                lo = self.hex4(self.i + 2)
                if 0xDC00 <= lo < 0xE000:
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00)
                    self.i += 6
            if 0xD800 <= cp < 0xE000:
                self.fail("lone surrogate (not used by the fixtures)")
            out.append(chr(cp))

    def hex4(self, at):
        h = self.s[at:at + 4]
        if len(h) != 4 or not all(ch in "0123456789abcdefABCDEF" for ch in h):
            self.fail("bad \\u escape")
        return int(h, 16)


def parse_json(text):
    p = _Parser(text)
    v = p.value()
    p.ws()
    if p.i != len(p.s):
        p.fail("trailing data")
    return v


# ---------------------------------------------------------------------------------------------
# Values. Absent optional values, lists, maps and byte strings are None.
# ---------------------------------------------------------------------------------------------

ZERO_KEY = bytes(32)


class Time:
    """An RFC 3339 time: calendar fields, nanoseconds and the offset in minutes."""

    def __init__(self, y, mo, d, h, mi, s, ns, off):
        self.y, self.mo, self.d, self.h, self.mi, self.s, self.ns, self.off = y, mo, d, h, mi, s, ns, off

    def is_zero(self):
        # The zero time is January 1 of year 1, 00:00:00 UTC (as an instant).
        return (self.y, self.mo, self.d, self.h, self.mi, self.s, self.ns, self.off) == (1, 1, 1, 0, 0, 0, 0, 0)

    def text(self):
        t = "%04d-%02d-%02dT%02d:%02d:%02d" % (self.y, self.mo, self.d, self.h, self.mi, self.s)
        if self.ns:
            t += "." + ("%09d" % self.ns).rstrip("0")
        if self.off == 0:
            return t + "Z"
        sign = "+" if self.off > 0 else "-"
        a = abs(self.off)
        return t + "%s%02d:%02d" % (sign, a // 60, a % 60)


ZERO_TIME = Time(1, 1, 1, 0, 0, 0, 0, 0)
_TIME_RE = re.compile(r"^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(\.\d{1,9})?(Z|[+-]\d{2}:\d{2})$")


def parse_time(s):
    m = _TIME_RE.match(s)
    if not m:
        raise DecodeError("bad time %r" % s)
    y, mo, d, h, mi, sec = (int(m.group(i)) for i in range(1, 7))
    if not (1 <= mo <= 12 and 1 <= d <= 31 and h < 24 and mi < 60 and sec < 60):
        raise DecodeError("time out of range %r" % s)
    ns = int((m.group(7) or ".")[1:].ljust(9, "0") or "0")
    z = m.group(8)
    off = 0 if z == "Z" else (1 if z[0] == "+" else -1) * (int(z[1:3]) * 60 + int(z[4:6]))
    # Fold the offset into the instant; the node writes times in UTC.
    utc = datetime.datetime(y, mo, d, h, mi, sec) - datetime.timedelta(minutes=off)
    return Time(utc.year, utc.month, utc.day, utc.hour, utc.minute, utc.second, ns, 0)


KEY_PREFIX = {
    "nodekey": "nodekey:",
    "mkey": "mkey:",
    "discokey": "discokey:",
    "nlpub": "nlpub:",
    "chalpub": "chalpub:",
}


def parse_key(kind, s):
    prefix = KEY_PREFIX[kind]
    if kind == "nlpub" and s.startswith("clpub:"):
        rest = s[len("clpub:"):]
    elif s.startswith(prefix):
        rest = s[len(prefix):]
    else:
        raise DecodeError("key hex string doesn't have expected type prefix %s" % prefix)
    if len(rest) != 64:
        raise DecodeError("key hex has the wrong size, got %d want %d" % (len(rest), 64))
    if not all(c in "0123456789abcdefABCDEF" for c in rest):
        raise DecodeError("invalid hex character in key")
    return bytes.fromhex(rest)


# P-256 curve parameters, to check that a hardware attestation key is a point on the curve.
_P256_P = 0xFFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF
_P256_B = 0x5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B
P256_GX = 0x6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296
P256_GY = 0x4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5


def parse_hwattest(s):
    if s == "":
        return bytes(65)
    if not s.startswith("hwattestpub:"):
        raise DecodeError("key hex string doesn't have expected type prefix hwattestpub:")
    rest = s[len("hwattestpub:"):]
    if len(rest) != 130:
        raise DecodeError("key hex has the wrong size, got %d want %d" % (len(rest), 130))
    b = bytes.fromhex(rest)
    x, y = int.from_bytes(b[1:33], "big"), int.from_bytes(b[33:], "big")
    if b[0] != 4 or (y * y - (x * x * x - 3 * x + _P256_B)) % _P256_P != 0:
        raise DecodeError("not a P-256 point")
    return b


def parse_addr(s):
    if "%" in s:
        raise DecodeError("zones are not used by the fixtures")
    try:
        return ipaddress.ip_address(s)
    except ValueError:
        raise DecodeError("bad address %r" % s)


def addr_text(a):
    if isinstance(a, ipaddress.IPv6Address) and a.ipv4_mapped is not None:
        raise ValueError("mapped addresses are not used by the fixtures")
    return str(a)


def parse_addrport(s):
    m = re.match(r"^\[([^\]]+)\]:(\d+)$", s) or re.match(r"^([0-9.]+):(\d+)$", s)
    if not m:
        raise DecodeError("bad address:port %r" % s)
    a = parse_addr(m.group(1))
    if (m.group(0)[0] == "[") != (a.version == 6):
        raise DecodeError("bad address:port %r" % s)
    port = int(m.group(2))
    if port > 65535:
        raise DecodeError("bad port %r" % s)
    return (a, port)


def addrport_text(v):
    a, port = v
    return ("[%s]:%d" if a.version == 6 else "%s:%d") % (addr_text(a), port)


def parse_prefix(s):
    a, _, bits = s.partition("/")
    if not bits.isdigit() or (len(bits) > 1 and bits[0] == "0"):
        raise DecodeError("bad prefix %r" % s)
    addr = parse_addr(a)
    n = int(bits)
    if n > addr.max_prefixlen:
        raise DecodeError("bad prefix length %r" % s)
    return (addr, n)  # the address is kept as given, not masked


def prefix_text(v):
    return "%s/%d" % (addr_text(v[0]), v[1])


SIG_NAMES = ["signature-none", "signature-unknown", "signature-v1", "signature-v2"]


def parse_sigtype(s):
    if s in SIG_NAMES:
        return SIG_NAMES.index(s)
    m = re.match(r"^signature-unknown\((\d+)\)$", s)
    if m:
        return int(m.group(1))
    return 1


MACHINE_NAMES = ["machine-unknown", "machine-unauthorized", "machine-authorized", "machine-invalid"]


def parse_machinestatus(s):
    if s in MACHINE_NAMES:
        return MACHINE_NAMES.index(s)
    m = re.match(r"^machine-unknown\((\d+)\)$", s)
    if m:
        return int(m.group(1))
    return 0


def machinestatus_text(n):
    return MACHINE_NAMES[n] if 0 <= n < 4 else "machine-unknown(%d)" % n


def sigtype_text(n):
    return SIG_NAMES[n] if 0 <= n < 4 else "signature-unknown(%d)" % n


PROTO_NAMES = {"ah": 51, "dccp": 33, "egp": 8, "esp": 50, "gre": 47, "icmp": 1, "igmp": 2, "igp": 9,
               "ipv4": 4, "ipv6-icmp": 58, "sctp": 132, "tcp": 6, "udp": 17}
PROTO_ACCEPTED = dict(PROTO_NAMES, **{"icmpv4": 1, "icmpv6": 58, "ip-in-ip": 4, "cvmp": 99})


def parse_port_list(p):
    if p == "*":
        return (0, 65535)
    if p == "":
        raise DecodeError('invalid port list: ""')
    parts = p.split("-")
    if len(parts) > 2:
        raise DecodeError('port range "%s": too many dashes(-)' % p)

    def num(t, which):
        if not t.isdigit() or int(t) > 65535:
            raise DecodeError('port range "%s": invalid %s integer' % (p, which))
        return int(t)

    first = num(parts[0], "first")
    last = num(parts[-1], "last")
    if first == 0:
        raise DecodeError("port range \"%s\": first port must be >0, or use '*' for wildcard" % p)
    if last < first:
        raise DecodeError('port range "%s": first port must be >= last port' % p)
    return (first, last)


def parse_protoportrange(s):
    if s == "":
        raise DecodeError("empty string")
    if s == "*":
        return (0, 0, 65535)
    if ":" not in s:
        s = "*:" + s
    s = s.lower()
    proto_text, _, ports = s.rpartition(":")
    if proto_text == "":
        raise DecodeError("empty protocol")
    if proto_text == "*":
        proto = 0
    elif proto_text.isdigit() and int(proto_text) < 256:
        proto = int(proto_text)
    elif proto_text in PROTO_ACCEPTED:
        proto = PROTO_ACCEPTED[proto_text]
    else:
        raise DecodeError("proto name %r not known; use protocol number 0-255" % proto_text)
    first, last = parse_port_list(ports)
    return (proto, first, last)


def protoportrange_text(v):
    proto, first, last = v
    if (proto, first, last) == (0, 0, 0):
        return ""
    if first == last:
        pr = "%d" % first
    elif (first, last) == (0, 65535):
        pr = "*"
    else:
        pr = "%d-%d" % (first, last)
    if proto == 0:
        return pr
    names = {v: k for k, v in PROTO_NAMES.items()}
    return "%s:%s" % (names.get(proto, str(proto)), pr)


def go_quote(s):
    """%q of an ASCII string."""
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


# ---------------------------------------------------------------------------------------------
# The reference decoder.
# ---------------------------------------------------------------------------------------------


def zero_of(kind):
    if kind.startswith("opt:") or kind.startswith("list:") or kind.startswith("map:"):
        return None
    if kind.startswith("view:"):
        return None
    if kind.startswith("rec:"):
        return new_record(kind[4:])
    return {
        "int": 0, "uint16": 0, "uint64": 0, "float": 0.0, "bool": False, "string": "", "optbool": "",
        "time": ZERO_TIME, "bytes": None, "raw": "", "sigtype": 0, "machinestatus": 0, "protoportrange": (0, 0, 0),
        "nodekey": ZERO_KEY, "mkey": ZERO_KEY, "discokey": ZERO_KEY, "nlpub": ZERO_KEY,
        "chalpub": ZERO_KEY, "hwattest": bytes(65), "addr": None, "addrport": None, "prefix": None,
    }[kind]


def new_record(name):
    return {fname: zero_of(kind) for fname, _, kind, _ in RECORDS[name]}


def need(node, t, kind):
    if node.t != t:
        raise DecodeError("cannot unmarshal %s into %s" % (node.t, kind))


def decode_value(kind, node, cur):
    """Returns the new value of a field of the given kind that currently holds cur."""
    if kind == "raw":
        return node.raw
    if kind == "optbool":
        if node.t == "null":
            return "unset"
        if node.t == "bool":
            return "true" if node.v else "false"
        raise DecodeError("invalid opt.Bool value %s" % go_quote(node.raw))
    if node.t == "null":
        if kind.startswith("view:"):
            raise DecodeError("null view: not used by the fixtures")
        if kind.startswith(("opt:", "list:", "map:")) or kind == "bytes":
            return None  # null makes an optional value, list, map or byte string absent
        return cur  # otherwise null leaves the value unchanged
    if kind.startswith("opt:"):
        inner = kind[4:]
        return decode_value(inner, node, cur if cur is not None else zero_of(inner))
    if kind.startswith("view:"):
        if cur is not None:
            raise DecodeError("already initialized")
        return decode_value("rec:" + kind[5:], node, new_record(kind[5:]))
    if kind.startswith("rec:"):
        need(node, "obj", kind)
        return decode_record(kind[4:], node, cur)
    if kind == "opaque":
        need(node, "obj", kind)
        return node.raw
    if kind.startswith("list:"):
        need(node, "arr", kind)
        inner = kind[5:]
        out = []
        if inner.startswith("dropnull:"):
            # Null elements are dropped on arrival.
            inner = inner[len("dropnull:"):]
            return [decode_value(inner, el, zero_of(inner)) for el in node.v if el.t != "null"]
        for el in node.v:
            if el.t == "null" and not inner.startswith("opt:") and inner != "raw":
                raise DecodeError("null list element: not used by the fixtures")
            out.append(decode_value(inner, el, zero_of(inner)))
        return out
    if kind.startswith("map:"):
        need(node, "obj", kind)
        _, keykind, valkind = kind.split(":", 2)
        out = {} if cur is None else cur
        for k, v in node.v:
            if keykind == "int":
                if not re.match(r"^-?[0-9]+$", k):
                    raise DecodeError("bad integer map key %r" % k)
                k = int(k)
                if not -2**63 <= k < 2**63:
                    raise DecodeError("integer map key out of range")
            if v.t == "null" and not valkind.startswith("opt:") and not valkind.startswith("list:"):
                raise DecodeError("null map value: not used by the fixtures")
            out[k] = decode_value(valkind, v, zero_of(valkind))
        return out
    if kind in ("int", "uint16", "uint64"):
        need(node, "num", kind)
        if not re.match(r"^-?[0-9]+$", node.v):
            raise DecodeError("cannot unmarshal number %s into integer" % node.v)
        n = int(node.v)
        lo, hi = {"int": (-2**63, 2**63 - 1), "uint16": (0, 65535), "uint64": (0, 2**64 - 1)}[kind]
        if not lo <= n <= hi:
            raise DecodeError("number %s overflows %s" % (node.v, kind))
        return n
    if kind == "float":
        need(node, "num", kind)
        return float(node.v)
    if kind == "bool":
        need(node, "bool", kind)
        return node.v
    need(node, "str", kind)
    s = node.v
    if kind == "string":
        return s
    if kind == "time":
        return parse_time(s)
    if kind == "bytes":
        if not re.match(r"^[A-Za-z0-9+/]*={0,2}$", s) or len(s) % 4:
            raise DecodeError("illegal base64 data")
        return base64.b64decode(s, validate=True)
    if kind in KEY_PREFIX:
        return parse_key(kind, s)
    if kind == "hwattest":
        return parse_hwattest(s)
    if kind == "addr":
        return parse_addr(s)
    if kind == "addrport":
        return parse_addrport(s)
    if kind == "prefix":
        return parse_prefix(s)
    if kind == "sigtype":
        return parse_sigtype(s)
    if kind == "machinestatus":
        return parse_machinestatus(s)
    if kind == "protoportrange":
        return parse_protoportrange(s)
    raise AssertionError(kind)


def decode_record(name, node, cur):
    need(node, "obj", name)
    rec = cur if cur is not None else new_record(name)
    table = RECORDS[name]
    for k, v in node.v:
        row = next((r for r in table if r[1] == k), None)
        if row is None:
            row = next((r for r in table if r[1].lower() == k.lower()), None)
        if row is None:
            continue  # unknown keys are ignored
        rec[row[0]] = decode_value(row[2], v, rec[row[0]])
    return rec


# Types whose fixtures are a single JSON value rather than a record.
VALUE_TYPES = {"MachineStatus": "machinestatus", "SignatureType": "sigtype", "OptBool": "optbool",
               "ProtoPortRange": "protoportrange"}


def decode(name, text):
    if name in VALUE_TYPES:
        kind = VALUE_TYPES[name]
        return decode_value(kind, parse_json(text), zero_of(kind))
    return decode_record(name, parse_json(text), None)


def encode(name, v):
    if name in VALUE_TYPES:
        return encode_value(VALUE_TYPES[name], v)
    return encode_record(name, v)


# ---------------------------------------------------------------------------------------------
# The reference encoder.
# ---------------------------------------------------------------------------------------------


def json_string(s):
    out = ['"']
    for ch in s:
        c = ord(ch)
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\r":
            out.append("\\r")
        elif ch == "\t":
            out.append("\\t")
        elif ch in "\b\f":
            raise ValueError("\\b and \\f are not used by the fixtures")
        elif c < 0x20 or ch in "<>&" or c in (0x2028, 0x2029):
            out.append("\\u%04x" % c)
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def go_float(x):
    if math.isnan(x) or math.isinf(x):
        raise ValueError("unsupported value")
    if x == 0:
        return "-0" if math.copysign(1.0, x) < 0 else "0"
    d = decimal.Decimal(repr(x)).normalize()  # repr gives the shortest round-trip digits
    if 1e-6 <= abs(x) < 1e21:
        return format(d, "f")
    sign, digits, exp = d.as_tuple()
    ds = "".join(map(str, digits))
    e = len(ds) - 1 + exp
    mant = ds[0] + ("." + ds[1:] if len(ds) > 1 else "")
    s = "%s%se%s%02d" % ("-" if sign else "", mant, "-" if e < 0 else "+", abs(e))
    return s.replace("e-0", "e-") if re.search(r"e-0\d$", s) else s


def is_omitted(kind, omit, v):
    if omit == "never":
        return False
    if v is None:
        return True  # absent optional value, list, map, byte string, address or view
    if kind.startswith("opt:") or kind.startswith("view:"):
        return False  # a present optional value is written
    if kind.startswith("rec:") or kind == "time":
        if omit == "empty":
            return False  # a nested record or a time is never "empty"
        if kind == "time":
            return v.is_zero()
        return all(is_omitted(k, "zero", v[n]) for n, _, k, _ in RECORDS[kind[4:]])
    if kind.startswith("list:") or kind.startswith("map:") or kind == "bytes":
        return omit == "empty" and len(v) == 0
    if kind in KEY_PREFIX or kind == "hwattest":
        return omit == "zero" and not any(v)
    return v in (0, False, "", 0.0) or v == (0, 0, 0)


def encode_value(kind, v):
    if kind.startswith("opt:"):
        return "null" if v is None else encode_value(kind[4:], v)
    if kind.startswith("view:"):
        return "null" if v is None else encode_record(kind[5:], v)
    if kind.startswith("rec:"):
        return encode_record(kind[4:], v)
    if kind == "opaque":
        return v
    if kind.startswith("list:"):
        if v is None:
            return "null"
        inner = kind[5:]
        if inner.startswith("dropnull:"):
            inner = inner[len("dropnull:"):]
        return "[" + ",".join(encode_value(inner, e) for e in v) + "]"
    if kind.startswith("map:"):
        if v is None:
            return "null"
        _, keykind, valkind = kind.split(":", 2)
        items = sorted((str(k), val) for k, val in v.items())
        return "{" + ",".join(json_string(k) + ":" + encode_value(valkind, val) for k, val in items) + "}"
    if kind in ("int", "uint16", "uint64"):
        return str(v)
    if kind == "float":
        return go_float(v)
    if kind == "bool":
        return "true" if v else "false"
    if kind == "string":
        return json_string(v)
    if kind == "optbool":
        return {"true": "true", "false": "false", "": "null", "unset": "null"}[v]
    if kind == "raw":
        return v if v else "null"
    if kind == "time":
        return json_string(v.text())
    if kind == "bytes":
        return "null" if v is None else json_string(base64.b64encode(v).decode())
    if kind in KEY_PREFIX:
        return json_string(KEY_PREFIX[kind] + v.hex())
    if kind == "hwattest":
        return json_string("" if not any(v) else "hwattestpub:" + v.hex())
    if kind == "addr":
        return json_string(addr_text(v))
    if kind == "addrport":
        return json_string(addrport_text(v))
    if kind == "prefix":
        return json_string(prefix_text(v))
    if kind == "sigtype":
        return json_string(sigtype_text(v))
    if kind == "machinestatus":
        return json_string(machinestatus_text(v))
    if kind == "protoportrange":
        return json_string(protoportrange_text(v))
    raise AssertionError(kind)


def encode_record(name, rec):
    parts = []
    for fname, key, kind, omit in RECORDS[name]:
        v = rec[fname]
        if is_omitted(kind, omit, v):
            continue
        parts.append(json_string(key) + ":" + encode_value(kind, v))
    return "{" + ",".join(parts) + "}"


# ---------------------------------------------------------------------------------------------
# Fixture cases.
# ---------------------------------------------------------------------------------------------


def hexkey(label):
    """A valid, deterministic 32-byte key as 64 lowercase hex digits."""
    return hashlib.sha256(label.encode()).hexdigest()


NK1, NK2, NK3 = hexkey("node-1"), hexkey("node-2"), hexkey("node-3")
MK1, MK2 = hexkey("machine-1"), hexkey("machine-2")
DK1, DK2 = hexkey("disco-1"), hexkey("disco-2")
NL1 = hexkey("nl-1")
CH1 = hexkey("challenge-1")
Z64 = "0" * 64
HW1 = "04%064x%064x" % (P256_GX, P256_GY)  # the P-256 base point: a valid uncompressed point

CASES = []  # (family, case, record, input text, expected error or None, literal output or None)


def ok(family, case, record, text, expect=None):
    CASES.append((family, case, record, text, None, expect))


def bad(family, case, record, text, error=""):
    """An input that must fail to decode; error is the text the failure must contain ("" = any)."""
    CASES.append((family, case, record, text, error, None))


def sub(text, **kw):
    for k, v in kw.items():
        text = text.replace("@" + k + "@", v)
    return text


KEYS = dict(NK1=NK1, NK2=NK2, NK3=NK3, MK1=MK1, MK2=MK2, DK1=DK1, DK2=DK2, NL1=NL1, CH1=CH1, Z64=Z64,
            HW1=HW1, NK1U=NK1.upper())

# --- Node ---

ok("node", "minimal", "Node", "{}",
   expect='{"ID":0,"StableID":"","Name":"","User":0,"Key":"nodekey:%s","Addresses":null}' % Z64)

ok("node", "nulls", "Node", sub(r'''{"ID":null,"StableID":null,"Name":null,"User":null,"Sharer":null,
 "Key":null,"KeyExpiry":null,"KeySignature":null,"Machine":null,"DiscoKey":null,"Addresses":null,
 "AllowedIPs":null,"Endpoints":null,"DERP":null,"HomeDERP":null,"Created":null,"Cap":null,"Tags":null,
 "PrimaryRoutes":null,"LastSeen":null,"Online":null,"MachineAuthorized":null,"Capabilities":null,
 "CapMap":null,"ComputedName":null,"SelfNodeV4MasqAddrForThisPeer":null,"ExitNodeDNSResolvers":null}'''),
   expect='{"ID":0,"StableID":"","Name":"","User":0,"Key":"nodekey:%s","Addresses":null}' % Z64)

ok("node", "zero_values", "Node", sub('''{"ID":0,"Key":"nodekey:@Z64@","KeyExpiry":"0001-01-01T00:00:00Z",
 "KeySignature":"","Machine":"mkey:@Z64@","DiscoKey":"discokey:@Z64@","Addresses":[],"AllowedIPs":[],
 "Endpoints":[],"DERP":"","HomeDERP":0,"Created":"0001-01-01T00:00:00Z","Cap":0,"Tags":[],
 "PrimaryRoutes":[],"MachineAuthorized":false,"Capabilities":[],"CapMap":{},"UnsignedPeerAPIOnly":false,
 "Expired":false,"IsWireGuardOnly":false,"IsJailed":false,"ExitNodeDNSResolvers":[]}''', **KEYS),
   expect=('{"ID":0,"StableID":"","Name":"","User":0,"Key":"nodekey:%s","Addresses":[],"AllowedIPs":[]}'
           % Z64))

ok("node", "full", "Node", sub(r'''{
  "id": 9223372036854775807,
  "StableID": "nStable1CNTRL",
  "Name": "host-1.example.corvnet.",
  "USER": 42,
  "Sharer": -7,
  "Key": "nodekey:@NK1U@",
  "KeyExpiry": "2027-03-01T10:20:30.123456789+05:30",
  "KeySignature": "AQID",
  "Machine": "mkey:@MK1@",
  "DiscoKey": "discokey:@DK1@",
  "Addresses": ["100.64.0.1/32", "FD7A:115C:A1E0:0:0:0:0:1/128"],
  "AllowedIPs": ["100.64.0.1/32", "fd7a:115c:a1e0::1/128", "192.168.1.77/24"],
  "Endpoints": ["198.51.100.7:41641", "[2001:DB8:0:0:1:0:0:1]:41641"],
  "DERP": "127.3.3.40:7",
  "HomeDERP": 7,
  "Hostinfo": {"Hostname": "HOST-1", "OS": "windows", "FutureField": {"nested": [1, 2, {"x": null}]}},
  "Created": "2025-01-02T03:04:05Z",
  "Cap": 131,
  "Tags": ["tag:server", "tag:prod"],
  "PrimaryRoutes": ["192.168.1.0/24"],
  "LastSeen": "2026-12-16T12:00:00.500Z",
  "Online": false,
  "MachineAuthorized": true,
  "Capabilities": ["https://example.com/cap/example-legacy"],
  "CapMap": {"example-cap": [], "https://example.com/cap/debug": [ {"a":1,"b":[true,"x"]} , "str", 12.50, null ]},
  "UnsignedPeerAPIOnly": true,
  "ComputedName": "host-1",
  "ComputedNameWithHost": "host-1 (HOST-1)",
  "DataPlaneAuditLogID": "audit-1",
  "Expired": true,
  "SelfNodeV4MasqAddrForThisPeer": "100.100.1.1",
  "SelfNodeV6MasqAddrForThisPeer": "fd7a:115c:a1e0::0:9",
  "IsWireGuardOnly": true,
  "IsJailed": true,
  "ExitNodeDNSResolvers": [{"Addr": "https://dns.example/dns-query"}, {"Addr": "1.1.1.1", "UseWithExitNode": true}],
  "UnknownKey": "ignored"
}''', **KEYS))

# A RawMessage is written verbatim: inner whitespace and unescaped characters stay as received.
ok("node", "capmap_raw_verbatim", "Node",
   '{"CapMap":{"cap":[ {"a" : 1,  "b":[true, "x<y"]} , [ ] ]}}',
   expect=('{"ID":0,"StableID":"","Name":"","User":0,"Key":"nodekey:%s","Addresses":null,'
           '"CapMap":{"cap":[{"a" : 1,  "b":[true, "x<y"]},[ ]]}}' % Z64))

# The same view key given twice (the second time in another letter case).
bad("node", "hostinfo_twice", "Node",
    '{"ID":1,"Hostinfo":{"OS":"linux"},"hostinfo":{"OS":"windows"}}', "already initialized")
bad("node", "key_wrong_prefix", "Node", sub('{"Key":"mkey:@NK1@"}', **KEYS),
    "key hex string doesn't have expected type prefix nodekey:")
bad("node", "key_short", "Node", '{"Key":"nodekey:%s"}' % NK1[:63],
    "key hex has the wrong size, got 63 want 64")
bad("node", "key_bad_hex", "Node", '{"Key":"nodekey:%s"}' % (NK1[:10] + "g" + NK1[11:]),
    "invalid hex character in key")
bad("node", "disco_key_as_node_key", "Node", sub('{"DiscoKey":"nodekey:@DK1@"}', **KEYS),
    "key hex string doesn't have expected type prefix discokey:")
bad("node", "id_as_string", "Node", '{"ID":"5"}')
bad("node", "id_overflow", "Node", '{"ID":9223372036854775808}')
bad("node", "id_fraction", "Node", '{"ID":1.5}')
bad("node", "name_as_number", "Node", '{"Name":5}')
bad("node", "addresses_not_list", "Node", '{"Addresses":"100.64.0.1/32"}')
bad("node", "bad_address", "Node", '{"Addresses":["100.64.0.300/32"]}')
bad("node", "bad_prefix_length", "Node", '{"Addresses":["100.64.0.1/33"]}')
bad("node", "bad_endpoint", "Node", '{"Endpoints":["198.51.100.7"]}')
bad("node", "bad_base64", "Node", '{"KeySignature":"!!!!"}')
bad("node", "bad_time", "Node", '{"KeyExpiry":"yesterday"}')
bad("node", "online_as_string", "Node", '{"Online":"true"}')
bad("node", "truncated", "Node", '{"ID":1,"Name":"x"')
bad("node", "trailing_garbage", "Node", '{"ID":1} x')
bad("node", "not_object", "Node", '[1,2]')

# --- Hostinfo ---

ok("hostinfo", "full", "Hostinfo", r'''{"IPNVersion":"1.2.3-tabc","FrontendLogID":"fe","BackendLogID":"be",
"OS":"windows","OSVersion":"10.0.19045","Container":false,"Env":"","Distro":"d","DistroVersion":"1",
"DistroCodeName":"cn","App":"app","Desktop":true,"Package":"msi","DeviceModel":"model",
"PushDeviceToken":"tok","Hostname":"HOST-1","ShieldsUp":true,"ShareeNode":true,"NoLogsNoSupport":true,
"WireIngress":true,"IngressEnabled":true,"AllowsUpdate":true,"Machine":"x86_64","GoArch":"amd64",
"GoArchVar":"v1","GoVersion":"go","RoutableIPs":["192.168.10.0/24","2001:db8::/64"],
"RequestTags":["tag:a"],"WoLMACs":["00:11:22:33:44:55"],
"Services":[{"Proto":"peerapi4","Port":65535,"Description":"x"},{"proto":"peerapi-dns-proxy","port":1}],
"NetInfo":{"PreferredDERP":3},"SSHHOSTKEYS":["ssh-ed25519 AAAA"],"Cloud":"aws","Userspace":null,
"UserspaceRouter":true,"AppConnector":false,"ServicesHash":"h","ExitNodeID":"nExit",
"Location":{"Country":"Türkiye","CountryCode":"TR","City":"İstanbul","CityCode":"IST","Latitude":41.0082,
"Longitude":28.9784,"Priority":5},
"TPM":{"Manufacturer":"MSFT","Vendor":"v","Model":1,"FirmwareVersion":18446744073709551615,"SpecRevision":138,
"FamilyIndicator":"2.0"},"StateEncrypted":true}''')

# Container "unset" (from null) writes null, Desktop "" leaves the key out; nested optional records
# that are present but empty are written as {}.
ok("hostinfo", "optbool_and_empty_parts", "Hostinfo",
   '{"Container":null,"Services":[],"RoutableIPs":[],"NetInfo":{},"Location":{},"TPM":{},"ShieldsUp":false}',
   expect='{"Container":null,"NetInfo":{},"Location":{},"TPM":{}}')

ok("hostinfo", "string_escapes", "Hostinfo",
   r'{"Hostname":"a<b>&c \u2028 \u2029 \u0001\u001f \" \\ \/ \n\t\r é 😀 \ud83d\ude00 \u00e9 \u007f",'
   r'"OS":"</script>"}',
   expect=('{"OS":"\\u003c/script\\u003e","Hostname":"a\\u003cb\\u003e\\u0026c \\u2028 \\u2029 \\u0001\\u001f'
           ' \\" \\\\ / \\n\\t\\r é 😀 😀 é \x7f"}'))

bad("hostinfo", "optbool_number", "Hostinfo", '{"Container":1}', 'invalid opt.Bool value "1"')
# The JSON string "true" is not an opt.Bool value. (The %q holds the value's JSON text, so the full
# message would be `invalid opt.Bool value "\"true\""`; only the fixed part is required here.)
bad("hostinfo", "optbool_string", "Hostinfo", '{"Desktop":"true"}', "invalid opt.Bool value")
bad("hostinfo", "service_port_overflow", "Hostinfo", '{"Services":[{"Proto":"tcp","Port":65536}]}')
bad("hostinfo", "service_port_negative", "Hostinfo", '{"Services":[{"Proto":"tcp","Port":-1}]}')

# --- NetInfo ---

ok("netinfo", "full", "NetInfo", r'''{"MappingVariesByDestIP":true,"WorkingIPv6":false,"OSHasIPv6":null,
"WorkingUDP":true,"WorkingICMPv4":false,"HavePortMap":true,"UPnP":true,"PMP":false,"PCP":null,
"PreferredDERP":900,"LinkType":"wifi",
"DERPLatency":{"2-v4":0.5,"10-v4":1e-7,"1-v6":2.5e-05,"1-v4":100.0,"3-v4":1e21,"4-v4":1E20,
"5-v4":0.30000000000000004,"6-v4":123.456e2,"7-v4":0.000001,"8-v4":-0.75},"FirewallMode":"nftables"}''',
   expect=('{"MappingVariesByDestIP":true,"WorkingIPv6":false,"OSHasIPv6":null,"WorkingUDP":true,'
           '"WorkingICMPv4":false,"HavePortMap":true,"UPnP":true,"PMP":false,"PCP":null,"PreferredDERP":900,'
           '"LinkType":"wifi","DERPLatency":{"1-v4":100,"1-v6":0.000025,"10-v4":1e-7,"2-v4":0.5,'
           '"3-v4":1e+21,"4-v4":100000000000000000000,"5-v4":0.30000000000000004,"6-v4":12345.6,'
           '"7-v4":0.000001,"8-v4":-0.75},"FirewallMode":"nftables"}'))
ok("netinfo", "empty", "NetInfo", '{"DERPLatency":{}}', expect="{}")

# --- RegisterRequest ---

ok("register_request", "empty", "RegisterRequest", '{"Version":131}',
   expect=('{"Version":131,"NodeKey":"nodekey:%s","OldNodeKey":"nodekey:%s","NLKey":"nlpub:%s",'
           '"Expiry":"0001-01-01T00:00:00Z","Followup":"","Hostinfo":null,"NodeKeySignature":null}'
           % (Z64, Z64, Z64)))

ok("register_request", "first", "RegisterRequest", sub('''{"Version":131,"NodeKey":"nodekey:@NK1@",
"OldNodeKey":"nodekey:@Z64@","NLKey":"nlpub:@NL1@","Auth":{"AuthKey":"cvkey-auth-0123"},
"Expiry":"0001-01-01T00:00:00Z","Followup":"","Hostinfo":{"BackendLogID":"be","Hostname":"pc",
"RoutableIPs":["192.168.1.0/24"]},"NodeKeySignature":null,"Ephemeral":false,"SignatureType":"signature-none"}''',
                                                       **KEYS))

ok("register_request", "logout", "RegisterRequest", sub('''{"version":131,"nodekey":"nodekey:@NK2@",
"OldNodeKey":"nodekey:@NK1@","NLKey":"clpub:@NL1@","Expiry":"1970-01-01T00:02:03Z",
"Followup":"https://login.example/a/b?x=1&y=2","Hostinfo":{},"Ephemeral":true,"NodeKeySignature":"AQI=",
"SignatureType":"signature-v2","Timestamp":"2026-12-16T15:04:05+03:00","DeviceCert":"AA==",
"Signature":"/+8=","Corvnet":"example.corvnet",
"Auth":{"Oauth2Token":{"ACCESS_TOKEN":"at","token_type":"Bearer","Refresh_Token":"rt",
"expiry":"2027-01-01T00:00:00.000000001Z","extra":"x"},"AuthKey":""}}''', **KEYS))

# An optional time that is present is written even when it holds the zero time; an optional record
# that is present is written even when empty.
ok("register_request", "present_zero_parts", "RegisterRequest",
   '{"Version":0,"Timestamp":"0001-01-01T00:00:00Z","Auth":{},"Hostinfo":{},"DeviceCert":"","NodeKeySignature":""}',
   expect=('{"Version":0,"NodeKey":"nodekey:%s","OldNodeKey":"nodekey:%s","NLKey":"nlpub:%s","Auth":{},'
           '"Expiry":"0001-01-01T00:00:00Z","Followup":"","Hostinfo":{},"NodeKeySignature":"",'
           '"Timestamp":"0001-01-01T00:00:00Z"}' % (Z64, Z64, Z64)))

for case, text, out in [
    ("sigtype_v1", "signature-v1", "signature-v1"),
    ("sigtype_unknown", "signature-unknown", "signature-unknown"),
    ("sigtype_unknown_7", "signature-unknown(7)", "signature-unknown(7)"),
    ("sigtype_other_text", "rsa-pss", "signature-unknown"),
    ("sigtype_unknown_2", "signature-unknown(2)", "signature-v1"),
]:
    ok("register_request", case, "RegisterRequest", '{"Version":131,"SignatureType":"%s"}' % text,
       expect=('{"Version":131,"NodeKey":"nodekey:%s","OldNodeKey":"nodekey:%s","NLKey":"nlpub:%s",'
               '"Expiry":"0001-01-01T00:00:00Z","Followup":"","Hostinfo":null,"NodeKeySignature":null,'
               '"SignatureType":"%s"}' % (Z64, Z64, Z64, out)))

bad("register_request", "sigtype_number", "RegisterRequest", '{"SignatureType":2}')
bad("register_request", "nlkey_wrong_prefix", "RegisterRequest", sub('{"NLKey":"nodekey:@NL1@"}', **KEYS),
    "key hex string doesn't have expected type prefix nlpub:")

# --- RegisterResponse ---

ok("register_response", "empty", "RegisterResponse", "{}",
   expect=('{"User":{"ID":0,"DisplayName":""},"Login":{"ID":0,"Provider":"","LoginName":"","DisplayName":""},'
           '"NodeKeyExpired":false,"MachineAuthorized":false,"AuthURL":"","NodeKeySignature":null,"Error":""}'))

ok("register_response", "auth_url", "RegisterResponse",
   '{"AuthURL":"https://login.example/a/0123abcd?next=<x>&y=1","MachineAuthorized":false,"NodeKeyExpired":false,'
   '"Unknown":{"deep":[[[]]]}}')

ok("register_response", "full", "RegisterResponse", r'''{"User":{"ID":17,"DisplayName":"Ayşe Yılmaz",
"ProfilePicURL":"https://pic.example/a.png","Created":"2024-02-29T23:59:59.9-08:00","Roles":[]},
"Login":{"ID":-3,"Provider":"github","LoginName":"ayse@example.com","DisplayName":"Ayşe","ProfilePicURL":""},
"NodeKeyExpired":true,"MachineAuthorized":true,"AuthURL":"","NodeKeySignature":"",
"Error":"refused: \u2028line"}''')

# --- MapRequest ---

ok("map_request", "full", "MapRequest", sub('''{"Version":131,"Compress":"zstd","KeepAlive":true,
"NodeKey":"nodekey:@NK1@","DiscoKey":"discokey:@DK1@","HardwareAttestationKey":"hwattestpub:@HW1@",
"HardwareAttestationKeySignature":"c2lnbmF0dXJl","HardwareAttestationKeySignatureTimestamp":"2026-12-16T12:00:00Z",
"Stream":true,"Hostinfo":{"BackendLogID":"be","NetInfo":{"DERPLatency":{"1-v4":0.012}}},
"MapSessionHandle":"sess-1","MapSessionSeq":-1,
"Endpoints":["192.0.2.1:41641","[fe80:0000::1]:41641","10.0.0.2:1"],"EndpointTypes":[1,2,5],
"TKAHead":"head","ReadOnly":true,"OmitPeers":true,"DebugFlags":["example-flag"],
"ConnectionHandleForTest":"c1"}''', **KEYS))

ok("map_request", "zero_values", "MapRequest", sub('''{"Version":131,"NodeKey":"nodekey:@NK1@",
"DiscoKey":"discokey:@Z64@","HardwareAttestationKey":"","HardwareAttestationKeySignature":"",
"HardwareAttestationKeySignatureTimestamp":"0001-01-01T00:00:00Z","Endpoints":[],"EndpointTypes":[],
"DebugFlags":[],"MapSessionSeq":0}''', **KEYS),
   expect=('{"Version":131,"NodeKey":"nodekey:%s","DiscoKey":"discokey:%s","Hostinfo":null}' % (NK1, Z64)))

bad("map_request", "hwattest_not_on_curve", "MapRequest",
    '{"HardwareAttestationKey":"hwattestpub:04%s"}' % ("11" * 64))

# --- MapResponse ---

ok("map_response", "keepalive", "MapResponse", '{"KeepAlive":true}', expect='{"KeepAlive":true}')
ok("map_response", "empty", "MapResponse", "{}", expect="{}")

# Present but empty lists and maps are left out when writing ("empty"), although the reader must
# tell them apart from absent ones (an empty Health list clears the health problems).
ok("map_response", "empty_lists", "MapResponse",
   '{"Peers":[],"PeersChanged":[],"PeersRemoved":[],"PeersChangedPatch":[],"PeerSeenChange":{},'
   '"OnlineChange":{},"PacketFilter":[],"PacketFilters":{},"UserProfiles":[],"Health":[],'
   '"DisplayMessages":{},"Domain":"","Seq":0,"CollectServices":null}',
   expect='{"CollectServices":null}')

ok("map_response", "full", "MapResponse", sub(r'''{
 "MapSessionHandle":"sess-9","Seq":12,"KeepAlive":false,
 "PingRequest":{"URL":"https://ctrl.example/ping/1","URLIsNoise":true,"Log":true,"Types":"disco,CVMP",
   "IP":"100.64.0.2","Payload":"aGVsbG8="},
 "PopBrowserURL":"https://login.example/x",
 "Node":{"ID":1,"StableID":"nSelf","Name":"self.example.corvnet.","User":42,"Key":"nodekey:@NK1@",
   "Addresses":["100.64.0.1/32"],"Online":true,"CapMap":{"default-auto-update":[true]}},
 "DERPMap":{"Regions":{"1":{"RegionID":1,"RegionCode":"ist","RegionName":"Istanbul",
   "Nodes":[{"Name":"1a","RegionID":1,"HostName":"derp1.example"}]}}},
 "Peers":[{"ID":2,"Key":"nodekey:@NK2@","DiscoKey":"discokey:@DK2@","Addresses":["100.64.0.2/32"],
   "HomeDERP":1,"LastSeen":"2026-12-16T11:00:00Z"},
  {"ID":3,"Key":"nodekey:@NK3@","Addresses":null,"Online":true}],
 "DNSConfig":{"Resolvers":[{"Addr":"100.100.100.100"}],"Domains":["example.corvnet"],"Proxied":true},
 "Domain":"example.corvnet","CollectServices":true,
 "PacketFilter":[{"SrcIPs":["*"],"DstPorts":[{"IP":"*","Ports":{"First":0,"Last":65535}}]}],
 "UserProfiles":[{"ID":42,"LoginName":"a@example.com","DisplayName":"A","ProfilePicURL":""}],
 "Health":["control says hi <b>"],
 "ControlTime":"2026-12-16T12:34:56.000Z",
 "TKAInfo":{"Head":"h1","Disabled":false},
 "DomainDataPlaneAuditLogID":"dom-audit",
 "Debug":{"SleepSeconds":1.5,"DisableLogTail":true,"Exit":0},
 "ControlDialPlan":{"Candidates":[{"IP":"192.0.2.10","DialStartDelaySec":0.25,"DialTimeoutSec":5,"Priority":2},
   {"ACEHost":"ace.example","DialTimeoutSec":10}]},
 "ClientVersion":{"RunningLatest":false,"LatestVersion":"1.80.0","UrgentSecurityUpdate":true,"Notify":true,
   "NotifyURL":"https://pkgs.example/","NotifyText":"update <now>"},
 "DefaultAutoUpdate":false,
 "FutureThing":{"a":[1,2,3]}
}''', **KEYS))

ok("map_response", "deltas", "MapResponse", sub(r'''{"Seq":13,
 "PeersChanged":[{"ID":5,"Key":"nodekey:@NK3@","Addresses":["100.64.0.5/32"],"Online":false}],
 "PeersRemoved":[9,2,7],
 "PeersChangedPatch":[{"NodeID":2,"DERPRegion":3,"Online":true},{"NodeID":3,"LastSeen":"2026-12-16T12:00:00Z"}],
 "PeerSeenChange":{"10":true,"2":false,"7":true,"-3":true},
 "OnlineChange":{"100":true,"20":false},
 "PacketFilters":{"base":[{"SrcIPs":["100.64.0.0/10"],"IPProto":[6,17],
    "DstPorts":[{"IP":"100.64.0.1","Bits":32,"Ports":{"First":22,"Last":22}}]}],
   "*":null,"app-connector":[],"Zeta":null},
 "DisplayMessages":{"*":null,"msg-b":{"Title":"T","Text":"x","Severity":"high","ImpactsConnectivity":true,
   "PrimaryAction":{"URL":"https://a.example/","Label":"Fix"}},"msg-a":{"Title":"","Text":"","Severity":""},
   "msg-c":null},
 "Health":[],
 "CollectServices":null,
 "ControlTime":"0001-01-01T00:00:00Z",
 "DefaultAutoUpdate":true}''', **KEYS))

bad("map_response", "bad_node_id_key", "MapResponse", '{"PeerSeenChange":{"abc":true}}')
bad("map_response", "bad_region_key", "MapResponse", '{"DERPMap":{"Regions":{"one":null}}}')
bad("map_response", "not_object", "MapResponse", "[]")
bad("map_response", "collect_services_string", "MapResponse", '{"CollectServices":"yes"}',
    "invalid opt.Bool value")
bad("map_response", "peer_bad_key", "MapResponse", '{"Peers":[{"ID":2,"Key":"nodekey:zz"}]}',
    "key hex has the wrong size, got 2 want 64")

# --- PeerChange ---

ok("peer_change", "minimal", "PeerChange", '{"NodeID":5}', expect='{"NodeID":5}')
ok("peer_change", "full", "PeerChange", sub('''{"NodeID":5,"DERPRegion":2,"Cap":131,
"CapMap":{"b":[],"a":[1, 2]},"Endpoints":["203.0.113.4:5"],"Key":"nodekey:@NK2@","KeySignature":"AAEC",
"DiscoKey":"discokey:@DK2@","Online":true,"LastSeen":"2026-12-16T12:00:01.1+01:00",
"KeyExpiry":"2027-12-16T12:00:00Z"}''', **KEYS))
# Optional values that are present are written even when they hold false, the zero key or the zero time.
ok("peer_change", "present_zero", "PeerChange", sub('''{"NodeID":0,"Key":"nodekey:@Z64@",
"DiscoKey":"discokey:@Z64@","Online":false,"LastSeen":"0001-01-01T00:00:00Z","KeyExpiry":"0001-01-01T00:00:00Z",
"DERPRegion":0,"Cap":0,"CapMap":{},"Endpoints":[],"KeySignature":""}''', **KEYS),
   expect=('{"NodeID":0,"Key":"nodekey:%s","DiscoKey":"discokey:%s","Online":false,'
           '"LastSeen":"0001-01-01T00:00:00Z","KeyExpiry":"0001-01-01T00:00:00Z"}' % (Z64, Z64)))

# Times with offsets and fractions: written in UTC, trailing zeros of the fraction dropped.
ok("peer_change", "times", "PeerChange",
   '{"NodeID":1,"LastSeen":"2026-12-16T14:34:56.123456789+02:00","KeyExpiry":"2026-12-31T23:30:00.100-01:00"}',
   expect='{"NodeID":1,"LastSeen":"2026-12-16T12:34:56.123456789Z","KeyExpiry":"2027-01-01T00:30:00.1Z"}')
bad("peer_change", "time_without_zone", "PeerChange", '{"NodeID":1,"LastSeen":"2026-12-16T12:34:56"}')

# --- identities ---

ok("user", "minimal", "User", "{}", expect='{"ID":0,"DisplayName":""}')
ok("user", "full", "User", '{"id":1,"displayname":"A & B","ProfilePicURL":"p","Created":"2020-01-01T00:00:00+00:00"}',
   expect='{"ID":1,"DisplayName":"A \\u0026 B","ProfilePicURL":"p","Created":"2020-01-01T00:00:00Z"}')
ok("login", "minimal", "Login", "{}", expect='{"ID":0,"Provider":"","LoginName":"","DisplayName":""}')
ok("login", "full", "Login", '{"ID":5,"Provider":"oidc","LoginName":"l","DisplayName":"d","ProfilePicURL":"u"}')
ok("user_profile", "minimal", "UserProfile", '{"ID":7}',
   expect='{"ID":7,"LoginName":"","DisplayName":""}')
ok("user_profile", "full", "UserProfile",
   '{"ID":7,"LoginName":"x@y","DisplayName":"X","ProfilePicURL":"https://p.example/x.png","Groups":["g"]}')

# --- smaller records ---

ok("ping_request", "minimal", "PingRequest", '{"IP":null}', expect='{"URL":""}')
ok("ping_request", "full", "PingRequest",
   '{"URL":"https://c.example/p?a=1&b=2","URLIsNoise":true,"Log":true,"Types":"ICMP,peerapi",'
   '"IP":"2001:0db8:0000:0000:0000:0000:0000:0001","Payload":"AAECAwQ="}',
   expect=('{"URL":"https://c.example/p?a=1\\u0026b=2","URLIsNoise":true,"Log":true,"Types":"ICMP,peerapi",'
           '"IP":"2001:db8::1","Payload":"AAECAwQ="}'))
ok("ping_response", "full", "PingResponse",
   '{"Type":"disco","IP":"100.64.0.2","NodeIP":"100.64.0.2","NodeName":"peer","Err":"","LatencySeconds":0.0042,'
   '"Endpoint":"198.51.100.7:41641","PeerRelay":"","DERPRegionID":7,"DERPRegionCode":"ist","PeerAPIPort":65535,'
   '"IsLocalIP":false}')
ok("ping_response", "minimal", "PingResponse", "{}", expect='{"Type":""}')
ok("debug", "exit_zero", "Debug", '{"SleepSeconds":0,"Exit":0}', expect='{"Exit":0}')
ok("debug", "full", "Debug", '{"SleepSeconds":2.75,"DisableLogTail":true,"Exit":3}')
ok("control_dial_plan", "empty", "ControlDialPlan", "{}", expect='{"Candidates":null}')
ok("control_dial_plan", "empty_list", "ControlDialPlan", '{"Candidates":[]}', expect='{"Candidates":[]}')
ok("control_dial_plan", "candidates", "ControlDialPlan",
   '{"Candidates":[{"IP":"2001:db8:0::10"},{"IP":"192.0.2.1","Priority":-1,"DialStartDelaySec":0.000001},{}]}',
   expect=('{"Candidates":[{"IP":"2001:db8::10"},{"IP":"192.0.2.1","DialStartDelaySec":0.000001,'
           '"Priority":-1},{}]}'))
ok("client_version", "full", "ClientVersion",
   '{"RunningLatest":true,"LatestVersion":"1.2","UrgentSecurityUpdate":false,"Notify":false,"NotifyURL":"",'
   '"NotifyText":""}', expect='{"RunningLatest":true,"LatestVersion":"1.2"}')
ok("display_message", "minimal", "DisplayMessage", '{"PrimaryAction":null}',
   expect='{"Title":"","Text":"","Severity":""}')
ok("display_message", "full", "DisplayMessage",
   '{"Title":"t","Text":"x\\ny","Severity":"medium","ImpactsConnectivity":true,"PrimaryAction":{}}',
   expect='{"Title":"t","Text":"x\\ny","Severity":"medium","ImpactsConnectivity":true,'
          '"PrimaryAction":{"URL":"","Label":""}}')
ok("tka_info", "full", "TKAInfo", '{"Head":"abc","Disabled":true}')
ok("early_noise", "challenge", "EarlyNoise", sub('{"NodeKeyChallenge":"chalpub:@CH1@"}', **KEYS),
   expect='{"nodeKeyChallenge":"chalpub:%s"}' % CH1)
bad("early_noise", "wrong_prefix", "EarlyNoise", sub('{"nodeKeyChallenge":"nodekey:@CH1@"}', **KEYS),
    "key hex string doesn't have expected type prefix chalpub:")
ok("over_tls_public_key_response", "keys", "OverTLSPublicKeyResponse",
   sub('{"publicKey":"mkey:@MK2@","legacyPublicKey":"mkey:@MK1@"}', **KEYS),
   expect='{"legacyPublicKey":"mkey:%s","publicKey":"mkey:%s"}' % (MK1, MK2))
ok("set_dns_request", "txt", "SetDNSRequest",
   sub('{"Version":131,"NodeKey":"nodekey:@NK1@","Name":"_acme-challenge.host.example.corvnet.",'
       '"Type":"TXT","Value":"v=\\"<tok>\\""}', **KEYS))
ok("set_dns_request", "empty", "SetDNSRequest", '{"version":0}',
   expect='{"Version":0,"NodeKey":"nodekey:%s","Name":"","Type":"","Value":""}' % Z64)

# --- DERPMap ---

ok("derp_map", "empty", "DERPMap", "{}", expect='{"Regions":null}')
ok("derp_map", "empty_regions", "DERPMap", '{"Regions":{},"HomeParams":{}}', expect='{"HomeParams":{},"Regions":{}}')
ok("derp_map", "full", "DERPMap", r'''{"HomeParams":{"RegionScore":{"10":0.5,"2":1.25,"7":2}},
"Regions":{
 "10":{"RegionID":10,"RegionCode":"fra","RegionName":"Frankfurt","Latitude":50.11,"Longitude":8.68,"Avoid":true,
  "Nodes":[{"Name":"10a","RegionID":10,"HostName":"derp10.example","CertName":"cn","IPv4":"192.0.2.20",
   "IPv6":"none","STUNPort":-1,"STUNOnly":true,"DERPPort":8443,"InsecureForTests":true,"STUNTestIP":"127.0.0.1",
   "CanPort80":true}]},
 "2":{"RegionID":2,"RegionCode":"ist","RegionName":"Istanbul","NoMeasureNoHome":true,"Nodes":[
   {"Name":"2a","RegionID":2,"HostName":"derp2.example","STUNPort":0,"DERPPort":0}]},
 "7":null,
 "900":{"RegionID":900,"RegionCode":"own","RegionName":"Own","Nodes":[]},
 "3":{"RegionID":3}
},
"OmitDefaultRegions":true}''',
   expect=('{"HomeParams":{"RegionScore":{"10":0.5,"2":1.25,"7":2}},"Regions":{'
           '"10":{"RegionID":10,"RegionCode":"fra","RegionName":"Frankfurt","Latitude":50.11,"Longitude":8.68,'
           '"Avoid":true,"Nodes":[{"Name":"10a","RegionID":10,"HostName":"derp10.example","CertName":"cn",'
           '"IPv4":"192.0.2.20","IPv6":"none","STUNPort":-1,"STUNOnly":true,"DERPPort":8443,'
           '"InsecureForTests":true,"STUNTestIP":"127.0.0.1","CanPort80":true}]},'
           '"2":{"RegionID":2,"RegionCode":"ist","RegionName":"Istanbul","NoMeasureNoHome":true,"Nodes":['
           '{"Name":"2a","RegionID":2,"HostName":"derp2.example"}]},'
           '"3":{"RegionID":3,"RegionCode":"","RegionName":"","Nodes":null},'
           '"7":null,'
           '"900":{"RegionID":900,"RegionCode":"own","RegionName":"Own","Nodes":[]}},'
           '"omitDefaultRegions":true}'))
# The nodes of a region may arrive with null elements; the node drops them on arrival, as it
# drops null regions, so no consumer ever meets an empty relay node.
ok("derp_map", "null_node_element", "DERPMap",
   '{"Regions":{"1":{"RegionID":1,"RegionCode":"a","RegionName":"A","Nodes":[null,{"Name":"1a","RegionID":1,'
   '"HostName":"h"},null]}}}',
   expect=('{"Regions":{"1":{"RegionID":1,"RegionCode":"a","RegionName":"A","Nodes":[{"Name":"1a",'
           '"RegionID":1,"HostName":"h"}]}}}'))
bad("derp_map", "region_not_object", "DERPMap", '{"Regions":{"1":[]}}')

# --- packet filter ---

ok("filter_rule", "minimal", "FilterRule", '{}', expect='{"SrcIPs":null}')
ok("filter_rule", "full", "FilterRule", r'''{"SrcIPs":["100.64.0.0/10","*","group:example"],
"SrcBits":[10,0],"DstPorts":[{"IP":"*","Ports":{"First":0,"Last":65535}},{"IP":"10.0.0.0","Bits":0,
"Ports":{"First":443,"Last":443}},{"ip":"fd7a:115c:a1e0::/48"}],"IPProto":[1,6,17,58,132],
"CapGrant":[{"Dsts":["100.64.0.1/32"],"Caps":["https://example.com/cap/relay-target"],
"CapMap":{"https://example.com/cap/relay":[{"x":[1,2]}],"app":[]}},{}]}''',
   expect=('{"SrcIPs":["100.64.0.0/10","*","group:example"],"SrcBits":[10,0],'
           '"DstPorts":[{"IP":"*","Ports":{"First":0,"Last":65535}},{"IP":"10.0.0.0","Bits":0,'
           '"Ports":{"First":443,"Last":443}},{"IP":"fd7a:115c:a1e0::/48","Ports":{"First":0,"Last":0}}],'
           '"IPProto":[1,6,17,58,132],"CapGrant":[{"Dsts":["100.64.0.1/32"],'
           '"Caps":["https://example.com/cap/relay-target"],'
           '"CapMap":{"app":[],"https://example.com/cap/relay":[{"x":[1,2]}]}},{"Dsts":null}]}'))
bad("filter_rule", "port_too_large", "FilterRule", '{"DstPorts":[{"IP":"*","Ports":{"First":0,"Last":65536}}]}')
bad("filter_rule", "srcips_not_strings", "FilterRule", '{"SrcIPs":[1]}')

ok("vip_service", "ports", "VIPService",
   '{"Name":"svc:web","Ports":["tcp:80-90","443","*","TCP:80","udp:*","*:22","tcp:22-22","6:8080",'
   '"icmpv4:*","sctp:1-65535","cvmp:7"],"Active":true}',
   expect=('{"Name":"svc:web","Ports":["tcp:80-90","443","*","tcp:80","udp:*","22","tcp:22","tcp:8080",'
           '"icmp:*","sctp:1-65535","99:7"],"Active":true}'))
ok("vip_service", "empty", "VIPService", "{}", expect='{"Name":"","Ports":null,"Active":false}')
for case, text, err in [
    ("port_zero", "tcp:0", "first port must be >0, or use '*' for wildcard"),
    ("port_order", "tcp:90-80", "first port must be >= last port"),
    ("port_dashes", "tcp:1-2-3", "too many dashes(-)"),
    ("port_list_empty", "tcp:", 'invalid port list: ""'),
    ("empty_text", "", "empty string"),
    ("empty_protocol", ":80", "empty protocol"),
    ("port_not_number", "tcp:http", "invalid first integer"),
]:
    bad("vip_service", case, "VIPService", '{"Name":"s","Ports":["%s"]}' % text, err)

# --- DNS ---

ok("dns_config", "empty", "DNSConfig", '{"Routes":{},"Resolvers":[],"Nameservers":null}', expect="{}")
ok("dns_config", "full", "DNSConfig", r'''{"Resolvers":[{"Addr":"https://dns.example/dns-query",
"BootstrapResolution":["192.0.2.53","2001:DB8::53"]},{"Addr":"8.8.8.8:53","UseWithExitNode":true},{}],
"Routes":{"corp.example.":[],"b.example.":[{"Addr":"10.0.0.53"}],"A.example.":[{"Addr":"10.0.0.54"}]},
"FallbackResolvers":[{"Addr":"9.9.9.9"}],"Domains":["example.corvnet","corp.example"],"Proxied":true,
"Nameservers":["100.100.100.100","fd7a:115c:a1e0::53"],"CertDomains":["host.example.corvnet"],
"ExtraRecords":[{"Name":"db.example.corvnet.","Type":"","Value":"100.64.0.9"},
{"Name":"aaaa.example.corvnet.","Type":"AAAA","Value":"fd7a:115c:a1e0::9"}],
"ExitNodeFilteredSet":[".internal"],"TempCorpIssue13969":"marker"}''',
   expect=('{"Resolvers":[{"Addr":"https://dns.example/dns-query","BootstrapResolution":["192.0.2.53",'
           '"2001:db8::53"]},{"Addr":"8.8.8.8:53","UseWithExitNode":true},{}],'
           '"Routes":{"A.example.":[{"Addr":"10.0.0.54"}],"b.example.":[{"Addr":"10.0.0.53"}],'
           '"corp.example.":[]},"FallbackResolvers":[{"Addr":"9.9.9.9"}],'
           '"Domains":["example.corvnet","corp.example"],"Proxied":true,'
           '"Nameservers":["100.100.100.100","fd7a:115c:a1e0::53"],"CertDomains":["host.example.corvnet"],'
           '"ExtraRecords":[{"Name":"db.example.corvnet.","Value":"100.64.0.9"},'
           '{"Name":"aaaa.example.corvnet.","Type":"AAAA","Value":"fd7a:115c:a1e0::9"}],'
           '"ExitNodeFilteredSet":[".internal"],"TempCorpIssue13969":"marker"}'))
bad("dns_config", "bad_nameserver", "DNSConfig", '{"Nameservers":["1.2.3"]}')

# --- single values with text forms ---

for case, text, out in [
    ("authorized", '"machine-authorized"', '"machine-authorized"'),
    ("unauthorized", '"machine-unauthorized"', '"machine-unauthorized"'),
    ("invalid", '"machine-invalid"', '"machine-invalid"'),
    ("unknown", '"machine-unknown"', '"machine-unknown"'),
    ("unknown_9", '"machine-unknown(9)"', '"machine-unknown(9)"'),
    ("unknown_2", '"machine-unknown(2)"', '"machine-authorized"'),
    ("other_text", '"Machine-Authorized"', '"machine-unknown"'),
]:
    ok("machine_status", case, "MachineStatus", text, expect=out)
bad("machine_status", "number", "MachineStatus", "2")

for case, text, out in [("true", "true", "true"), ("false", "false", "false"), ("null", "null", "null")]:
    ok("opt_bool", case, "OptBool", text, expect=out)
for case, text, err in [
    ("number", "0", 'invalid opt.Bool value "0"'),
    ("string_true", '"true"', "invalid opt.Bool value"),
    ("string_unset", '"unset"', "invalid opt.Bool value"),
    ("object", "{}", 'invalid opt.Bool value "{}"'),
]:
    bad("opt_bool", case, "OptBool", text, err)

# ---------------------------------------------------------------------------------------------


def build(outdir):
    os.makedirs(outdir, exist_ok=True)
    manifest = ["# case\trecord\tinput\toutput-or-ERROR\texpected error text (empty: any error)"]
    seen = set()
    for family, case, record, text, error, expect in CASES:
        name = "%s_%s" % (family, case)
        assert name not in seen, name
        seen.add(name)
        inp = name + ".in.json"
        with open(os.path.join(outdir, inp), "wb") as fh:
            fh.write(text.encode("utf-8"))
        if error is None:
            out = encode(record, decode(record, text))
            if expect is not None and out != expect:
                raise SystemExit("%s: reference codec gives\n  %s\nbut the literal expectation is\n  %s"
                                 % (name, out, expect))
            # The canonical form is a fixed point.
            assert encode(record, decode(record, out)) == out, name
            with open(os.path.join(outdir, name + ".out.json"), "wb") as fh:
                fh.write(out.encode("utf-8"))
            manifest.append("%s\t%s\t%s\t%s\t" % (name, record, inp, name + ".out.json"))
        else:
            try:
                decode(record, text)
            except DecodeError as e:
                if error not in str(e):
                    raise SystemExit("%s: reference error %r lacks %r" % (name, str(e), error))
            else:
                raise SystemExit("%s: the reference codec accepts an input listed as bad" % name)
            assert "\t" not in error and "\n" not in error
            manifest.append("%s\t%s\t%s\tERROR\t%s" % (name, record, inp, error))
    with open(os.path.join(outdir, "manifest.tsv"), "wb") as fh:
        fh.write(("\n".join(manifest) + "\n").encode("utf-8"))


def check(fixtures):
    tmp = tempfile.mkdtemp(prefix="golden-")
    try:
        build(tmp)
        want = sorted(os.listdir(tmp))
        have = sorted(n for n in os.listdir(fixtures) if n.endswith(".json") or n == "manifest.tsv")
        problems = []
        for n in sorted(set(want) | set(have)):
            if n not in have:
                problems.append("missing from %s: %s" % (fixtures, n))
            elif n not in want:
                problems.append("stale file in %s: %s" % (fixtures, n))
            elif not filecmp.cmp(os.path.join(tmp, n), os.path.join(fixtures, n), shallow=False):
                problems.append("differs: %s" % n)
        if problems:
            print("golden fixtures are out of date; rerun\n  /usr/bin/python3 %s %s"
                  % (sys.argv[0], fixtures))
            print("\n".join(problems))
            return 1
        print("%s: %d files current" % (fixtures, len(want)))
        return 0
    finally:
        shutil.rmtree(tmp)


def main(argv):
    if len(argv) == 3 and argv[1] == "--check":
        return check(argv[2])
    if len(argv) == 2 and not argv[1].startswith("-"):
        build(argv[1])
        return 0
    print(__doc__.split("Usage:")[1], file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
