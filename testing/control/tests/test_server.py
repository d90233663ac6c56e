import json
import os
import re
import socket
import ssl
import struct
import subprocess
import sys
import threading
import urllib.request

import pytest
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey

from control_client import (Initiator, Node, TIMEOUT, body_of, fetch_key, http1, pub, read_head,
                            server_noise_key, status_of, upgrade_request)
from testing.control.server import Server

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
ZERO_TIME = "0001-01-01T00:00:00Z"


class Harness:
    def __init__(self, state_dir, **kw):
        self.lines = []
        self.server = Server(str(state_dir), admin=("127.0.0.1", 0), logf=self.lines.append, **kw).start()
        self.addr = tuple(self.server.address)
        self.nodes = []

    def admin(self, path, body=None):
        url = "http://%s:%d%s" % (tuple(self.server.admin_address) + (path,))
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(url, data=data, method="GET" if body is None else "POST")
        try:
            with urllib.request.urlopen(req, timeout=TIMEOUT) as r:
                return r.status, json.loads(r.read())
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read())

    def auth_key(self, **kw):
        status, ans = self.admin("/auth-keys", kw)
        assert status == 200
        return ans["key"]

    def node(self, machine=None):
        n = Node(self.addr, machine).connect()
        self.nodes.append(n)
        return n

    def stop(self):
        for n in self.nodes:
            n.close()
        self.server.stop()
        # a fault of the server shows as an [unexpected] line, even when the client saw a clean error
        assert not [line for line in self.lines if "[unexpected]" in line]


@pytest.fixture
def h(tmp_path):
    harness = Harness(tmp_path / "state", login_wait=10.0)
    yield harness
    harness.stop()


def new_node_key():
    return "nodekey:" + pub(X25519PrivateKey.generate()).hex()


def register(node, node_key=None, auth=None, followup="", old="", expiry=ZERO_TIME, hostname="box"):
    req = {"Version": 131, "NodeKey": node_key or new_node_key(), "OldNodeKey": old or "nodekey:" + "0" * 64,
           "NLKey": "nlpub:" + "1" * 64, "Expiry": expiry, "Followup": followup,
           "Hostinfo": {"BackendLogID": "log", "Hostname": hostname}, "NodeKeySignature": None}
    if auth:
        req["Auth"] = {"AuthKey": auth}
    status, body = node.call("/machine/register", req)
    assert status == 200, body
    return json.loads(body)


def map_request(node_key, stream=True, **extra):
    return dict({"Version": 131, "NodeKey": node_key, "DiscoKey": "discokey:" + "2" * 64,
                 "Stream": stream, "KeepAlive": True, "Compress": "zstd",
                 "Hostinfo": {"BackendLogID": "log"}, "Endpoints": ["192.0.2.1:41641"],
                 "EndpointTypes": [1]}, **extra)


def test_key_answer(h):
    ans = json.loads(fetch_key(h.addr))
    assert re.fullmatch(r"mkey:[0-9a-f]{64}", ans["publicKey"])
    assert re.fullmatch(r"mkey:[0-9a-f]{64}", ans["legacyPublicKey"])
    assert ans["publicKey"] != ans["legacyPublicKey"]


def test_registration_then_map_stream_sharing_the_connection(h):
    key = h.auth_key()
    node = h.node()
    assert re.fullmatch(r"chalpub:[0-9a-f]{64}", node.early["nodeKeyChallenge"])
    nk = new_node_key()
    ans = register(node, nk, auth=key, hostname="Work Laptop")
    assert ans["MachineAuthorized"] is True and ans["AuthURL"] == "" and ans["Error"] == ""
    assert ans["User"]["ID"] == ans["Login"]["ID"] and ans["Login"]["LoginName"]
    assert not any(key in line for line in h.lines)
    assert any("POST /machine/register 200" in line for line in h.lines)

    stream = node.request("/machine/map", map_request(nk))
    assert stream.wait_status() == 200
    first = stream.read_map_frame()
    me = first["Node"]
    assert me["Key"] == nk and me["Machine"] == node.machine_text
    assert me["Name"] == "work-laptop.mesh.corvnet."
    v4, v6 = me["Addresses"]
    assert re.fullmatch(r"100\.64\.0\.\d+/32", v4) and v6.startswith("fd7a:115c:a1e0::")
    assert me["Endpoints"] == ["192.0.2.1:41641"] and first["Peers"] == []

    # While the long-poll is open, other requests go over the same connection.
    status, body = node.call("/machine/set-dns", {"Version": 131, "NodeKey": nk, "Name": "_acme.x",
                                                  "Type": "TXT", "Value": "v"})
    assert status == 200
    assert h.admin("/dns-records")[1]["records"][0]["Name"] == "_acme.x"

    # A second machine shows up as a peer in its own first map; a pushed frame reaches the open stream.
    other = h.node()
    onk = new_node_key()
    register(other, onk, auth=h.auth_key())
    st2 = other.request("/machine/map", map_request(onk, stream=False))
    peers = st2.read_map_frame()["Peers"]
    assert [p["Key"] for p in peers] == [nk]
    assert st2.read_all() == b""  # a non-streaming poll ends after one message

    status, ans = h.admin("/map/push", {"node_id": me["ID"], "response": {"KeepAlive": True}})
    assert ans["streams"] == 1
    assert stream.read_map_frame() == {"KeepAlive": True}


def test_map_frames_are_length_prefixed_zstd_with_checksum(h):
    node = h.node()
    nk = new_node_key()
    register(node, nk, auth=h.auth_key())
    st = node.request("/machine/map", map_request(nk, stream=False))
    n = struct.unpack("<I", st.read_exact(4))[0]
    frame = st.read_exact(n)
    assert frame[:4] == b"\x28\xb5\x2f\xfd"          # zstd frame magic
    assert frame[4] & 0x04                            # content checksum flag
    assert st.read_all() == b""


def test_machine_keeps_its_node_and_single_use_key_is_its_own(h):
    single = h.auth_key()
    a = h.node()
    first = register(a, auth=single)
    again = register(a, auth=single)           # the service starts again with a new node key
    assert again["MachineAuthorized"] is True and again["User"] == first["User"]
    nodes = h.admin("/nodes")[1]["nodes"]
    assert len(nodes) == 1

    b = h.node()
    assert register(b, auth=single)["Error"] == "auth key already used"

    for rec in h.server.store.data["auth_keys"].values():
        rec["expires_at"] = 0  # expired since: still good for the machine that joined with it
    assert register(a, auth=single)["MachineAuthorized"] is True
    assert register(b, auth=single)["Error"] == "auth key expired"

    reusable = h.auth_key(reusable=True)
    assert register(b, auth=reusable)["MachineAuthorized"] is True
    c = h.node()
    assert register(c, auth=reusable)["MachineAuthorized"] is True
    assert len(h.admin("/nodes")[1]["nodes"]) == 3


@pytest.mark.parametrize("make_key,error", [
    (lambda h: h.auth_key(expires_in=-1), "auth key expired"),
    (lambda h: "authkey-" + "0" * 48, "invalid auth key"),
])
def test_refused_auth_keys(h, make_key, error):
    node = h.node()
    ans = register(node, auth=make_key(h))
    assert ans["Error"] == error and ans["MachineAuthorized"] is False and ans["AuthURL"] == ""
    assert set(ans) == {"User", "Login", "NodeKeyExpired", "MachineAuthorized", "AuthURL",
                        "NodeKeySignature", "Error"}
    assert h.admin("/nodes")[1]["nodes"] == []


def test_state_survives_a_restart(tmp_path):
    first = Harness(tmp_path / "s")
    machine = X25519PrivateKey.generate()
    single = first.auth_key()
    node = first.node(machine)
    nk = new_node_key()
    register(node, nk, auth=single)
    server_key = server_noise_key(first.addr)
    before = first.admin("/nodes")[1]["nodes"]
    first.stop()

    second = Harness(tmp_path / "s")
    try:
        assert server_noise_key(second.addr) == server_key
        assert second.admin("/nodes")[1]["nodes"] == before
        node = second.node(machine)
        assert register(node, auth=single)["MachineAuthorized"] is True
        after = second.admin("/nodes")[1]["nodes"]
        assert [(n["id"], n["addresses"]) for n in after] == [(n["id"], n["addresses"]) for n in before]
        assert register(second.node(), auth=single)["Error"] == "auth key already used"
        # the auth key's secret is not in the state file, only its hash
        assert single not in (tmp_path / "s" / "state.json").read_text()
    finally:
        second.stop()


def test_interactive_login_waits_for_approval(h):
    node = h.node()
    nk = new_node_key()
    url = register(node, nk)["AuthURL"]
    assert url.startswith("http://127.0.0.1:%d/a/" % h.addr[1])
    assert status_of(http1(h.addr, b"GET /a/" + url.rsplit("/", 1)[1].encode() + b" HTTP/1.1\r\n\r\n")) == 200

    # someone else's machine cannot complete this login
    assert register(h.node(), nk, followup=url)["Error"] == "unknown login URL"

    done = {}
    t = threading.Thread(target=lambda: done.setdefault("ans", register(node, nk, followup=url)))
    t.start()
    # the waiting follow-up holds up nothing else on the connection
    status, _ = node.call("/machine/set-dns", {"NodeKey": nk, "Name": "n", "Type": "TXT", "Value": "v"})
    assert status == 403 and t.is_alive()
    logins = h.admin("/logins")[1]["logins"]
    assert [l["url"] for l in logins] == [url] and not logins[0]["approved"]
    assert h.admin("/logins/approve", {"url": url, "user": "alice@mesh.test"})[0] == 200
    t.join(TIMEOUT)
    ans = done["ans"]
    assert ans["MachineAuthorized"] is True and ans["Login"]["LoginName"] == "alice@mesh.test"
    assert h.admin("/logins")[1]["logins"] == []
    # the node is registered: it can re-register without any key
    assert register(node, nk)["MachineAuthorized"] is True
    assert h.admin("/logins/approve", {"url": url})[0] == 400


def test_unapproved_followup_answers_the_url_again(tmp_path):
    h = Harness(tmp_path / "s", login_wait=0)
    try:
        node = h.node()
        nk = new_node_key()
        url = register(node, nk)["AuthURL"]
        assert register(node, nk, followup=url)["AuthURL"] == url
    finally:
        h.stop()


def test_logout_and_key_rotation(h):
    node = h.node()
    nk = new_node_key()
    register(node, nk, auth=h.auth_key())
    nk2 = new_node_key()
    assert register(node, nk2, old=nk)["MachineAuthorized"] is True  # rotation without a key
    poll = node.request("/machine/map", map_request(nk2))
    assert "Node" in poll.read_map_frame()
    register(node, nk2, expiry="1970-01-01T00:02:03Z")
    assert h.admin("/nodes")[1]["nodes"][0]["logged_out"] is True
    assert poll.read_all() == b""  # the open poll ends with the logout
    status, _ = node.call("/machine/map", map_request(nk2))
    assert status == 403
    assert "AuthURL" in register(node, nk2) and register(node, nk2)["AuthURL"]


def test_mode_error_text(h):
    assert h.admin("/modes", {"error_text": "registrations are closed"})[0] == 200
    assert register(h.node(), auth=h.auth_key())["Error"] == "registrations are closed"


def test_mode_node_key_expired(h):
    node = h.node()
    nk = new_node_key()
    register(node, nk, auth=h.auth_key())
    h.admin("/modes", {"node_key_expired": True})
    assert register(node, nk)["NodeKeyExpired"] is True
    nk2 = new_node_key()
    ans = register(node, nk2, old=nk)
    assert ans["NodeKeyExpired"] is False and ans["MachineAuthorized"] is True


def test_mode_legacy_key_only(h):
    h.admin("/modes", {"legacy_key_only": True})
    assert re.fullmatch(rb"[0-9a-f]{64}", fetch_key(h.addr))


def test_mode_upgrade_answered_200(h):
    server_pub = server_noise_key(h.addr)
    h.admin("/modes", {"upgrade_status_200": True})
    raw = http1(h.addr, upgrade_request(Initiator(X25519PrivateKey.generate(), server_pub).initiation()))
    assert status_of(raw) == 200


def test_mode_without_early_payload(h):
    h.admin("/modes", {"early_payload": False})
    node = h.node()
    assert node.early is None
    assert register(node, auth=h.auth_key())["MachineAuthorized"] is True


@pytest.mark.parametrize("body", [{"nope": 1}, {"error_text": 3}, {"early_payload": "yes"}])
def test_bad_mode_changes_are_refused(h, body):
    assert h.admin("/modes", body)[0] == 400
    assert h.admin("/modes")[1]["error_text"] == ""


def test_bad_handshake_gets_an_error_message(h):
    init = bytearray(Initiator(X25519PrivateKey.generate(), server_noise_key(h.addr)).initiation())
    init[50] ^= 1
    raw = http1(h.addr, upgrade_request(bytes(init)))
    assert status_of(raw) == 101
    rest = body_of(raw)
    assert rest[0] == 3 and struct.unpack(">H", rest[1:3])[0] == len(rest) - 3
    assert b"decrypting handshake" in rest[3:]


@pytest.mark.parametrize("raw,status", [
    pytest.param(b"GET /nothing HTTP/1.1\r\n\r\n", 404, id="unknown-path"),
    pytest.param(b"garbage\r\n\r\n", 400, id="garbage"),
    pytest.param(b"GET /key HTTP/1.1\r\nX-A: " + b"a" * 20000 + b"\r\n\r\n", 431, id="huge-head"),
    pytest.param(b"GET /cv2021 HTTP/1.1\r\n\r\n", 405, id="upgrade-by-get"),
    pytest.param(b"POST /cv2021 HTTP/1.1\r\nUpgrade: corvane-control-protocol\r\n\r\n", 400,
                 id="no-handshake"),
    pytest.param(b"POST /cv2021 HTTP/1.1\r\nUpgrade: other\r\nX-Corvane-Handshake: AAAA\r\n\r\n", 400,
                 id="other-protocol"),
    pytest.param(b"POST /cv2021 HTTP/1.1\r\nUpgrade: corvane-control-protocol\r\nX-Corvane-Handshake: !!!"
                 b"\r\n\r\n", 400, id="not-base64"),
    pytest.param(b"POST /cv2021 HTTP/1.1\r\nUpgrade: corvane-control-protocol\r\nX-Corvane-Handshake: AAAA"
                 b"\r\n\r\n", 400, id="short-handshake"),
])
def test_hostile_front_door_requests(h, raw, status):
    assert status_of(http1(h.addr, raw)) == status
    assert fetch_key(h.addr)


def test_log_lines_stay_one_line(h):
    http1(h.addr, b"GET /a\x1b[31m\x0bb HTTP/1.1\r\n\r\n")
    fetch_key(h.addr)  # logged after the first request's line
    assert "/a\\x1b[31m\\x0bb 404" in h.lines[-2]


NK = b'"NodeKey": "nodekey:' + b"1" * 64 + b'"'


@pytest.mark.parametrize("path,body,status", [
    pytest.param("/machine/register", b"{not json", 400, id="not-json"),
    pytest.param("/machine/register", b"[1,2]", 400, id="not-object"),
    pytest.param("/machine/register", b'{"NodeKey": "mkey:' + b"1" * 64 + b'"}', 400, id="wrong-key-type"),
    pytest.param("/machine/register", b'{"NodeKey": "nodekey:' + b"0" * 64 + b'"}', 400, id="zero-key"),
    pytest.param("/machine/register", b"{" + NK + b', "Expiry": "soon"}', 400, id="bad-time"),
    pytest.param("/machine/register", b"{" + NK + b', "Auth": "k"}', 400, id="auth-not-object"),
    pytest.param("/machine/register", b"{" + NK + b', "Hostinfo": {"Hostname": "' + b"h" * 70000 + b'"}}',
                 400, id="huge-hostinfo"),
    pytest.param("/machine/register", b"[" * 100000 + b"]" * 100000, 400, id="deep-nesting"),
    pytest.param("/machine/register", b" " * (1 << 20) + b"{}", 413, id="body-over-1MiB"),
    pytest.param("/machine/map", b"{" + NK + b"}", 403, id="map-unregistered"),
    pytest.param("/machine/map", b"{" + NK + b', "Endpoints": [1]}', 400, id="map-bad-endpoints"),
    pytest.param("/machine/set-dns", b"{" + NK + b"}", 403, id="set-dns-unregistered"),
    pytest.param("/machine/unknown", b"{}", 404, id="unknown-path"),
])
def test_hostile_requests_inside_the_channel(h, path, body, status):
    node = h.node()
    got, _ = node.call(path, body=body)
    assert got == status
    # the connection and the server keep working
    assert register(node, auth=h.auth_key())["MachineAuthorized"] is True


def test_register_with_other_letter_case_keys(h):
    node = h.node()
    body = json.dumps({"nodekey": new_node_key(), "auth": {"authkey": h.auth_key()}}).encode()
    status, ans = node.call("/machine/register", body=body)
    assert status == 200 and json.loads(ans)["MachineAuthorized"] is True


@pytest.mark.parametrize("garbage", [
    b"\x04\xff\xff" + bytes(100),          # record longer than a message may be
    b"\x04\x00\x20" + bytes(32),           # record that fails authentication
])
def test_broken_channel_is_closed(h, garbage):
    node = h.node()
    node.rec.write_raw(garbage)
    node.reader.join(TIMEOUT)
    assert not node.reader.is_alive()
    assert fetch_key(h.addr)


def test_invalid_http2_closes_the_connection(h):
    node = h.node()
    node.rec.write(b"\x00\x00\x04\x09\x00\x00\x00\x00\x01junk")  # CONTINUATION out of place
    node.reader.join(TIMEOUT)
    assert not node.reader.is_alive()
    assert fetch_key(h.addr)


def test_command_line(tmp_path):
    derp = {"Regions": {"900": {"RegionID": 900, "RegionCode": "local", "RegionName": "Local",
                                "Nodes": [{"Name": "900a", "RegionID": 900, "HostName": "127.0.0.1"}]}}}
    (tmp_path / "derp.json").write_text(json.dumps(derp))
    proc = subprocess.Popen([sys.executable, "-m", "testing.control", "--listen", "127.0.0.1:0",
                             "--state", str(tmp_path / "s"), "--admin", "127.0.0.1:0",
                             "--derp-map", str(tmp_path / "derp.json")],
                            cwd=ROOT, stderr=subprocess.PIPE, text=True)
    try:
        line = proc.stderr.readline()
        m = re.fullmatch(r"listening on 127\.0\.0\.1:(\d+) admin 127\.0\.0\.1:(\d+)\n", line)
        assert m, line
        addr = ("127.0.0.1", int(m.group(1)))
        assert fetch_key(addr)
        assert re.fullmatch(r"127\.0\.0\.1:\d+ GET /key 200\n", proc.stderr.readline())
        admin = "http://127.0.0.1:%s/auth-keys" % m.group(2)
        req = urllib.request.Request(admin, data=b"{}", method="POST")
        with urllib.request.urlopen(req, timeout=TIMEOUT) as r:
            key = json.loads(r.read())["key"]
        node = Node(addr).connect()
        try:
            nk = new_node_key()
            register(node, nk, auth=key)
            assert node.request("/machine/map", map_request(nk, stream=False)).read_map_frame()["DERPMap"] == derp
        finally:
            node.close()
        assert (tmp_path / "s" / "state.json").stat().st_mode & 0o077 == 0
    finally:
        proc.terminate()
        assert proc.wait(TIMEOUT) == 0


def test_keepalives_on_an_open_stream(tmp_path):
    h = Harness(tmp_path / "s", keepalive=0.05)
    try:
        node = h.node()
        nk = new_node_key()
        register(node, nk, auth=h.auth_key())
        st = node.request("/machine/map", map_request(nk))
        assert "Node" in st.read_map_frame()
        assert st.read_map_frame() == {"KeepAlive": True}
    finally:
        h.stop()


def self_signed(tmp_path):
    import datetime
    import ipaddress
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(1).not_valid_before(now - datetime.timedelta(hours=1))
            .not_valid_after(now + datetime.timedelta(hours=1))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName("localhost"),
                                                        x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                           critical=False)
            .sign(key, hashes.SHA256()))
    cert_file, key_file = tmp_path / "cert.pem", tmp_path / "key.pem"
    cert_file.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    key_file.write_bytes(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
    return cert_file, key_file


def test_registration_over_tls(tmp_path):
    cert, key = self_signed(tmp_path)
    server_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server_ctx.load_cert_chain(cert, key)
    client_ctx = ssl.create_default_context(cafile=str(cert))
    h = Harness(tmp_path / "s", tls=server_ctx)
    try:
        node = Node(h.addr, tls=client_ctx).connect()
        h.nodes.append(node)
        assert register(node, auth=h.auth_key())["MachineAuthorized"] is True
        assert register(node)["AuthURL"].startswith("https://127.0.0.1:")
        # a plain-text client gets nowhere and the server goes on
        http1(h.addr, b"GET /key HTTP/1.1\r\n\r\n")
        assert fetch_key(h.addr, client_ctx)
    finally:
        h.stop()


def test_pending_logins_are_bounded(tmp_path, monkeypatch):
    from testing.control import state
    monkeypatch.setattr(state, "MAX_PENDING_LOGINS", 3)
    store = state.Store(str(tmp_path / "s"))
    tokens = [store.create_login("m", "k%d" % i, "", None) for i in range(5)]
    assert sorted(store.data["logins"]) == sorted(tokens[2:])
    store.data["logins"][tokens[4]]["created"] -= state.LOGIN_LIFETIME + 1
    assert store.login(tokens[4]) is None and store.login(tokens[3]) is not None


def test_large_pushes_stay_whole_under_flow_control(h):
    node = h.node()
    nk = new_node_key()
    register(node, nk, auth=h.auth_key())
    st = node.request("/machine/map", map_request(nk))
    node_id = st.read_map_frame()["Node"]["ID"]
    # incompressible and larger than the initial 64 KiB window, so each push waits for window
    msgs = [{"Health": [os.urandom(100000).hex()], "Seq": i} for i in range(2)]
    pushers = [threading.Thread(target=h.admin, args=("/map/push", {"node_id": node_id, "response": m}))
               for m in msgs]
    for t in pushers:
        t.start()
    got = [st.read_map_frame(), st.read_map_frame()]
    for t in pushers:
        t.join(TIMEOUT)
    assert sorted(got, key=lambda m: m["Seq"]) == msgs
    assert h.admin("/map/push", {"node_id": node_id + 100, "response": {}})[1]["streams"] == 0


def test_undecodable_header_closes_only_that_connection(h):
    node = h.node()
    with node.lock:
        sid = node.h2.get_next_available_stream_id()
        node.h2.send_headers(sid, [(b":method", b"POST"), (b":path", b"/machine/register"),
                                   (b":scheme", b"https"), (b":authority", b"c"), (b"x-bad", b"\xff\xfe")],
                             end_stream=True)
        node.rec.write(node.h2.data_to_send())
    node.reader.join(TIMEOUT)
    assert not node.reader.is_alive()
    assert register(h.node(), auth=h.auth_key())["MachineAuthorized"] is True


@pytest.mark.parametrize("args,message", [
    (["--admin", "0.0.0.0:0"], "only listens on loopback"),
    (["--derp-map", "/nonexistent.json"], "--derp-map"),
    (["--tls-cert", "x.pem"], "go together"),
    (["--listen", "nowhere"], "HOST:PORT"),
])
def test_command_line_refusals(tmp_path, args, message):
    base = {"--listen": "127.0.0.1:0", "--state": str(tmp_path / "s")}
    for flag, value in zip(args[::2], args[1::2]):
        base[flag] = value
    argv = [a for kv in base.items() for a in kv]
    proc = subprocess.run([sys.executable, "-m", "testing.control"] + argv, cwd=ROOT,
                          capture_output=True, text=True, timeout=TIMEOUT)
    assert proc.returncode != 0 and message in proc.stderr


def test_oversized_body_refused_when_client_gives_no_window(h):
    import h2.settings
    node = h.node()
    with node.lock:
        node.h2.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0})
        node.rec.write(node.h2.data_to_send())
    st = node.request("/machine/register", body=b" " * ((1 << 20) + 1))
    assert st.wait_status() == 413
