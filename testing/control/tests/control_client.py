"""A small node-side client for the tests: key fetch, the Noise IK initiator
written out step by step, and HTTP/2 requests over the channel.

It shares no code with the server on purpose, so that a misreading of the
handshake cannot hide on both sides.
"""

import base64
import hashlib
import hmac
import json
import queue
import socket
import struct
import threading

import h2.config
import h2.connection
import h2.events
import zstandard
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

TIMEOUT = 10.0


def H(data):
    return hashlib.blake2s(data).digest()


def HKDF(ck, ikm):
    prk = hmac.new(ck, ikm, hashlib.blake2s).digest()
    t1 = hmac.new(prk, b"\x01", hashlib.blake2s).digest()
    t2 = hmac.new(prk, t1 + b"\x02", hashlib.blake2s).digest()
    return t1, t2


def pub(priv):
    return priv.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def DH(priv, pub_bytes):
    return priv.exchange(X25519PublicKey.from_public_bytes(pub_bytes))


class Initiator:
    """The node's side of the handshake, one rule at a time."""

    def __init__(self, machine, server_pub, version=131, ephemeral=None):
        self.machine = machine
        self.server_pub = server_pub
        self.version = version
        self.e = ephemeral or X25519PrivateKey.generate()

    def initiation(self):
        self.h = H(b"Noise_IK_25519_ChaChaPoly_BLAKE2s")
        self.ck = self.h
        self.h = H(self.h + b"Corvane Control Protocol v" + str(self.version).encode())
        self.h = H(self.h + self.server_pub)                        # <- s
        e_pub = pub(self.e)
        self.h = H(self.h + e_pub)                                  # -> e
        self.ck, k = HKDF(self.ck, DH(self.e, self.server_pub))     # es
        c_s = ChaCha20Poly1305(k).encrypt(bytes(12), pub(self.machine), self.h)
        self.h = H(self.h + c_s)                                    # s
        self.ck, k = HKDF(self.ck, DH(self.machine, self.server_pub))  # ss
        tag = ChaCha20Poly1305(k).encrypt(bytes(12), b"", self.h)
        self.h = H(self.h + tag)
        return struct.pack(">HBH", self.version, 1, 96) + e_pub + c_s + tag

    def finish(self, response):
        """Checks the 51-byte response; returns (transmit key, receive key)."""
        assert response[:3] == b"\x02\x00\x30", response[:3]
        re = response[3:35]
        self.h = H(self.h + re)                                     # <- e
        self.ck, _ = HKDF(self.ck, DH(self.e, re))                  # ee
        self.ck, k = HKDF(self.ck, DH(self.machine, re))            # se
        ChaCha20Poly1305(k).decrypt(bytes(12), response[35:51], self.h)
        self.h = H(self.h + response[35:51])
        return HKDF(self.ck, b"")


class Records:
    """Framed, encrypted records over a socket, the node's way round."""

    def __init__(self, sock, tx_key, rx_key, pending=b""):
        self.sock = sock
        self.tx, self.rx = ChaCha20Poly1305(tx_key), ChaCha20Poly1305(rx_key)
        self.txn = self.rxn = 0
        self.buf = bytearray(pending)
        self.wlock = threading.Lock()

    def _need(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed")
            self.buf += chunk

    def read(self):
        self._need(3)
        typ, n = struct.unpack(">BH", self.buf[:3])
        assert typ == 4, typ
        assert 3 + n <= 4096, n
        self._need(3 + n)
        ct = bytes(self.buf[3:3 + n])
        del self.buf[:3 + n]
        pt = self.rx.decrypt(bytes(4) + struct.pack(">Q", self.rxn), ct, None)
        self.rxn += 1
        return pt

    def write(self, data):
        with self.wlock:
            for off in range(0, len(data), 4077):
                ct = self.tx.encrypt(bytes(4) + struct.pack(">Q", self.txn), data[off:off + 4077], None)
                self.txn += 1
                self.sock.sendall(struct.pack(">BH", 4, len(ct)) + ct)

    def write_raw(self, frame):
        self.sock.sendall(frame)


def dial(addr, tls=None):
    s = socket.create_connection(addr, timeout=TIMEOUT)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return tls.wrap_socket(s, server_hostname="localhost") if tls else s


def http1(addr, raw, tls=None):
    """Sends raw bytes and returns everything the server sends until it closes."""
    with dial(addr, tls) as s:
        s.sendall(raw)
        out = bytearray()
        while True:
            try:
                chunk = s.recv(65536)
            except OSError:
                break
            if not chunk:
                break
            out += chunk
        return bytes(out)


def status_of(raw):
    return int(raw.split(b" ", 2)[1]) if raw.startswith(b"HTTP/1.1 ") else None


def body_of(raw):
    return raw.split(b"\r\n\r\n", 1)[1]


def fetch_key(addr, tls=None):
    raw = http1(addr, b"GET /key?v=131 HTTP/1.1\r\nHost: x\r\n\r\n", tls)
    assert status_of(raw) == 200, raw[:200]
    return body_of(raw)


def server_noise_key(addr, tls=None):
    text = json.loads(fetch_key(addr, tls))["publicKey"]
    assert text.startswith("mkey:")
    return bytes.fromhex(text[5:])


def upgrade_request(init):
    return (b"POST /cv2021 HTTP/1.1\r\nHost: x\r\nUpgrade: corvane-control-protocol\r\n"
            b"Connection: upgrade\r\nX-Corvane-Handshake: " + base64.b64encode(init) + b"\r\n\r\n")


def read_head(sock):
    buf = bytearray()
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(1)
        if not chunk:
            raise ConnectionError("closed in the response head")
        buf += chunk
    return bytes(buf)


class Stream:
    def __init__(self):
        self.events = queue.Queue()
        self.buf = bytearray()
        self.status = None
        self.ended = False

    def _next(self):
        kind, val = self.events.get(timeout=TIMEOUT)
        if kind == "headers":
            self.status = int(dict(val)[":status"])
        elif kind == "data":
            self.buf += val
        else:
            self.ended = True

    def wait_status(self):
        while self.status is None:
            self._next()
        return self.status

    def read_exact(self, n):
        while len(self.buf) < n:
            assert not self.ended, "stream ended early"
            self._next()
        out = bytes(self.buf[:n])
        del self.buf[:n]
        return out

    def read_all(self):
        while not self.ended:
            self._next()
        return bytes(self.buf)

    def read_map_frame(self):
        n = struct.unpack("<I", self.read_exact(4))[0]
        frame = self.read_exact(n)
        return json.loads(zstandard.ZstdDecompressor().decompress(frame))


class Node:
    """One machine talking to the server over the control channel."""

    def __init__(self, addr, machine=None, server_pub=None, tls=None):
        self.addr = addr
        self.tls = tls
        self.machine = machine or X25519PrivateKey.generate()
        self.server_pub = server_pub or server_noise_key(addr, tls)
        self.sock = None
        self.early = None

    @property
    def machine_text(self):
        return "mkey:" + pub(self.machine).hex()

    def connect(self):
        ini = Initiator(self.machine, self.server_pub)
        self.sock = dial(self.addr, self.tls)
        self.sock.sendall(upgrade_request(ini.initiation()))
        head = read_head(self.sock)
        assert head.startswith(b"HTTP/1.1 101 "), head
        assert b"\r\nUpgrade: corvane-control-protocol\r\n" in head
        resp = b""
        while len(resp) < 51:
            chunk = self.sock.recv(51 - len(resp))
            assert chunk, "closed during the handshake"
            resp += chunk
        tx, rx = ini.finish(resp)
        self.rec = Records(self.sock, tx, rx)
        first = self.rec.read()
        if first[:5] == b"\xff\xff\xffCV":
            n = struct.unpack(">I", first[5:9])[0]
            data = first[9:]
            while len(data) < n:
                data += self.rec.read()
            self.early = json.loads(data[:n])
            first = data[n:]
        self.pending = first
        self.h2 = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        self.lock = threading.Lock()
        self.window = threading.Condition(self.lock)
        self.streams = {}
        with self.lock:
            self.h2.initiate_connection()
            self.rec.write(self.h2.data_to_send())
        self.reader = threading.Thread(target=self._read_loop, daemon=True)
        self.reader.start()
        return self

    def _read_loop(self):
        data = self.pending
        try:
            while True:
                if data:
                    with self.lock:
                        events = self.h2.receive_data(data)
                        for ev in events:
                            self._dispatch(ev)
                        out = self.h2.data_to_send()
                        if out:
                            self.rec.write(out)
                data = self.rec.read()
        except (OSError, ConnectionError, AssertionError):
            for st in self.streams.values():
                st.events.put(("end", None))

    def _dispatch(self, ev):
        if isinstance(ev, (h2.events.WindowUpdated, h2.events.RemoteSettingsChanged)):
            self.window.notify_all()
        st = self.streams.get(getattr(ev, "stream_id", None))
        if isinstance(ev, h2.events.ResponseReceived) and st:
            st.events.put(("headers", ev.headers))
        elif isinstance(ev, h2.events.DataReceived) and st:
            self.h2.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            st.events.put(("data", ev.data))
        elif isinstance(ev, (h2.events.StreamEnded, h2.events.StreamReset)) and st:
            st.events.put(("end", None))

    def request(self, path, obj=None, body=None, method="POST"):
        if body is None:
            body = json.dumps(obj).encode()
        st = Stream()
        with self.lock:
            sid = self.h2.get_next_available_stream_id()
            self.streams[sid] = st
            self.h2.send_headers(sid, [(":method", method), (":path", path), (":scheme", "https"),
                                       (":authority", "control"), ("content-type", "application/json")],
                                 end_stream=not body)
            self.rec.write(self.h2.data_to_send())
        view = memoryview(body)
        while view:
            with self.window:
                n = min(self.h2.local_flow_control_window(sid), self.h2.max_outbound_frame_size, len(view))
                if n <= 0:
                    assert self.window.wait(TIMEOUT), "no flow-control window"
                    continue
                self.h2.send_data(sid, bytes(view[:n]), end_stream=n == len(view))
                self.rec.write(self.h2.data_to_send())
                view = view[n:]
        return st

    def call(self, path, obj=None, **kw):
        st = self.request(path, obj, **kw)
        status = st.wait_status()
        return status, st.read_all()

    def close(self):
        if self.sock:
            try:
                self.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.sock.close()
            self.reader.join(TIMEOUT)
