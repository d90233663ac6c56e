"""The coordination server: the plain HTTP front door, the Noise upgrade and HTTP/2 inside it."""

import base64
import binascii
import json
import socket
import ssl
import struct
import sys
import threading
import time
import traceback

import h2.config
import h2.connection
import h2.events
import h2.exceptions
import h2.settings
import zstandard

from . import http1, noise
from .control import Control
from .keys import key_text, short
from .records import BadRequest, MAX_BODY, decode_object, dumps, field
from .state import Store

UPGRADE_PROTOCOL = "corvane-control-protocol"
HANDSHAKE_HEADER = "x-corvane-handshake"
EARLY_MAGIC = b"\xff\xff\xffCV"
MAX_CONNECTIONS = 256
MAX_STREAMS = 100
HEAD_TIMEOUT = 10.0
IO_TIMEOUT = 30.0
SEND_WAIT = 30.0


def map_frame(msg, compress):
    body = dumps(msg)
    if compress:
        body = zstandard.ZstdCompressor(write_checksum=True).compress(body)
    return struct.pack("<I", len(body)) + body


class Server:
    def __init__(self, state_dir, listen=("127.0.0.1", 0), admin=None, tls=None,
                 login_wait=30.0, keepalive=60.0, domain="mesh.corvnet", logf=None, derp_map=None):
        self.store = Store(state_dir)
        self.listen = listen
        self.admin_listen = admin
        self.tls = tls
        self.keepalive = keepalive
        self.domain = domain
        self.logf = logf or (lambda line: print(line, file=sys.stderr, flush=True))
        self.login_wait = login_wait
        self.derp_map = derp_map
        self.noise_key = noise.private_from_bytes(bytes.fromhex(self.store.data["noise_private"]))
        self.legacy_key = noise.private_from_bytes(bytes.fromhex(self.store.data["legacy_private"]))
        self._sock = None
        self._admin = None
        self._threads = []
        self._conns = set()
        self._conns_lock = threading.Lock()
        self._stopping = threading.Event()
        self._streams_lock = threading.Lock()
        self.map_streams = {}  # (session, stream id) -> (node id, compress)
        self.control = None
        self.address = None
        self.admin_address = None

    # --- lifecycle -------------------------------------------------------------------

    def start(self):
        family = socket.AF_INET6 if ":" in self.listen[0] else socket.AF_INET
        sock = socket.create_server(self.listen, family=family)
        self._sock = sock
        self.address = sock.getsockname()[:2]
        scheme = "https" if self.tls else "http"
        self.control = Control(self.store, self.domain, "%s://%s:%d" % ((scheme,) + self.address),
                               self.login_wait)
        self.control.derp_map = self.derp_map
        self.control.on_logout = self.end_map_streams
        self._spawn(self._accept_loop, "accept")
        if self.keepalive:
            self._spawn(self._keepalive_loop, "keepalive")
        if self.admin_listen is not None:
            from .admin import AdminServer
            self._admin = AdminServer(self.admin_listen, self)
            self.admin_address = self._admin.server_address[:2]
            self._spawn(self._admin.serve_forever, "admin", 0.05)
        self.logf("listening on %s:%d" % self.address + (
            " admin %s:%d" % self.admin_address if self.admin_address else ""))
        return self

    def stop(self):
        self._stopping.set()
        if self._sock is not None:
            try:
                self._sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self._sock.close()
        if self._admin is not None:
            self._admin.shutdown()
            self._admin.server_close()
        with self._conns_lock:
            conns = list(self._conns)
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for t in self._threads:
            t.join(timeout=10)

    def _spawn(self, fn, name, *args):
        t = threading.Thread(target=fn, args=args, name=name, daemon=True)
        t.start()
        self._threads.append(t)
        return t

    def log(self, remote, method, path, status, extra=""):
        """One line per request; what came from the client is escaped and cut short."""
        def clean(v):
            return str(v)[:200].encode("unicode_escape").decode("ascii")
        self.logf("%s %s %s %s%s" % (remote, clean(method), clean(path), status,
                                     " " + clean(extra) if extra else ""))

    # --- the front door ------------------------------------------------------------------

    def _accept_loop(self):
        while not self._stopping.is_set():
            try:
                conn, addr = self._sock.accept()
            except OSError:
                return
            with self._conns_lock:
                if len(self._conns) >= MAX_CONNECTIONS:
                    conn.close()
                    continue
                self._conns.add(conn)
            threading.Thread(target=self._serve_conn, args=(conn, addr), daemon=True).start()

    def _serve_conn(self, conn, addr):
        remote = "%s:%d" % addr[:2]
        sock = conn
        try:
            conn.settimeout(HEAD_TIMEOUT)
            if self.tls is not None:
                sock = self.tls.wrap_socket(conn, server_side=True)
            self._serve_http(sock, remote)
        except (OSError, ssl.SSLError, ConnectionError):
            pass
        except Exception:  # a fault of ours must not take the server down
            self.logf("%s [unexpected] %s" % (remote, traceback.format_exc().replace("\n", " | ")))
        finally:
            with self._conns_lock:
                self._conns.discard(conn)
            try:
                sock.close()
            except OSError:
                pass

    def _serve_http(self, sock, remote):
        try:
            req = http1.read_request(sock)
        except http1.HTTPError as exc:
            sock.sendall(http1.text_response(exc.status, exc.text))
            self.log(remote, "-", "-", exc.status, exc.text)
            return
        if req.path == "/key":
            status = self._serve_key(sock, req)
        elif req.path == "/cv2021":
            self._serve_upgrade(sock, req, remote)
            return
        elif req.path.startswith("/a/") and req.method == "GET":
            status = 200 if self.store.login(req.path[3:]) is not None else 404
            text = "waiting for an administrator to approve this login" if status == 200 else "no such login"
            sock.sendall(http1.text_response(status, text))
        else:
            status = 404
            sock.sendall(http1.text_response(404, "not found"))
        self.log(remote, req.method, req.path, status)

    def _serve_key(self, sock, req):
        if req.method != "GET":
            sock.sendall(http1.text_response(405, "method not allowed"))
            return 405
        legacy = noise.raw_public(self.legacy_key)
        if self.control.modes.legacy_key_only:
            body = legacy.hex().encode()
            ctype = "text/plain"
        else:
            body = dumps({"legacyPublicKey": key_text(legacy, "mkey:"),
                          "publicKey": key_text(noise.raw_public(self.noise_key), "mkey:")})
            ctype = "application/json"
        sock.sendall(http1.response(200, "OK", [("Content-Type", ctype)], body))
        return 200

    def _serve_upgrade(self, sock, req, remote):
        def refuse(status, text):
            sock.sendall(http1.text_response(status, text))
            self.log(remote, req.method, req.path, status, text)

        if self.control.modes.upgrade_status_200:
            return refuse(200, "this server does not switch protocols")
        if req.method != "POST":
            return refuse(405, "method not allowed")
        if req.header("upgrade").lower() != UPGRADE_PROTOCOL:
            return refuse(400, "missing or unknown Upgrade header")
        if req.header("content-length", "0") != "0" or req.header("transfer-encoding"):
            return refuse(400, "the upgrade request has no body")
        try:
            init = base64.b64decode(req.header(HANDSHAKE_HEADER), validate=True)
        except (binascii.Error, ValueError):
            init = b""
        if len(init) != noise.INITIATION_LEN:
            return refuse(400, "invalid %s header" % HANDSHAKE_HEADER)

        head = http1.response(101, "Switching Protocols",
                              [("Upgrade", UPGRADE_PROTOCOL), ("Connection", "upgrade")])
        try:
            resp, machine, version, (rx, tx), _ = noise.respond(init, self.noise_key)
        except noise.HandshakeError as exc:
            sock.sendall(head + noise.error_message(str(exc)))
            self.log(remote, req.method, req.path, 101, "handshake refused: %s" % exc)
            return
        sock.sendall(head + resp)
        self.log(remote, req.method, req.path, 101, "mkey=%s v=%d" % (short(machine), version))
        sock.settimeout(IO_TIMEOUT)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE, 1)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        chan = noise.Channel(sock, rx, tx, pending=req.rest)
        if self.control.modes.early_payload:
            challenge = noise.raw_public(noise.X25519PrivateKey.generate())
            early = dumps({"nodeKeyChallenge": key_text(challenge, "chalpub:")})
            chan.write(EARLY_MAGIC + struct.pack(">I", len(early)) + early)
        H2Session(self, chan, machine, remote).run()

    # --- map streams ----------------------------------------------------------------------

    def add_map_stream(self, session, sid, node_id, compress):
        with self._streams_lock:
            self.map_streams[(session, sid)] = (node_id, compress)

    def drop_map_streams(self, session, sid=None):
        with self._streams_lock:
            for k in [k for k in self.map_streams if k[0] is session and (sid is None or k[1] == sid)]:
                del self.map_streams[k]

    def push(self, node_id, msg):
        """Sends one map message on every open map stream of the node (of all nodes for None)."""
        with self._streams_lock:
            targets = [(k, v) for k, v in self.map_streams.items() if node_id is None or v[0] == node_id]
        sent = 0
        for (session, sid), (_, compress) in targets:
            if session.send_body(sid, map_frame(msg, compress), end=False):
                sent += 1
        return sent

    def end_map_streams(self, node_id):
        """Ends the node's open map polls (after it logged out)."""
        with self._streams_lock:
            targets = [k for k, v in self.map_streams.items() if v[0] == node_id]
            for k in targets:
                del self.map_streams[k]
        for session, sid in targets:
            threading.Thread(target=session.send_body, args=(sid, b"", True), daemon=True).start()

    def _keepalive_loop(self):
        while not self._stopping.wait(self.keepalive):
            self.push(None, {"KeepAlive": True})


class _Stream:
    def __init__(self, headers):
        self.headers = headers
        self.body = bytearray()
        self.refused = False
        self.closed = False
        self.send_lock = threading.Lock()


class H2Session:
    """HTTP/2 with prior knowledge over one Noise channel."""

    def __init__(self, server, chan, machine, remote):
        self.server = server
        self.chan = chan
        self.machine = machine
        self.remote = remote
        self.conn = h2.connection.H2Connection(
            h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
        self.cond = threading.Condition()
        self.streams = {}
        self.dead = False

    def run(self):
        with self.cond:
            self.conn.initiate_connection()
            self.conn.update_settings({h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: MAX_STREAMS,
                                       h2.settings.SettingCodes.MAX_HEADER_LIST_SIZE: 64 * 1024})
            self._flush()
        try:
            while not self.server._stopping.is_set():
                try:
                    data = self.chan.read_record()
                except socket.timeout:
                    continue
                with self.cond:
                    try:
                        events = self.conn.receive_data(data)
                    except (h2.exceptions.ProtocolError, UnicodeDecodeError) as exc:
                        self.server.log(self.remote, "-", "h2", "closed", "protocol error: %s" % exc)
                        self.conn.close_connection(error_code=1)
                        self._flush()
                        return
                    for ev in events:
                        self._event(ev)
                    self._flush()
                    if any(isinstance(ev, h2.events.ConnectionTerminated) for ev in events):
                        return
        except noise.ChannelError as exc:
            if str(exc) != "connection closed":
                self.server.log(self.remote, "-", "noise", "closed", str(exc))
        except OSError:
            pass
        finally:
            with self.cond:
                self.dead = True
                self.cond.notify_all()
            self.server.drop_map_streams(self)

    def _flush(self):
        out = self.conn.data_to_send()
        if out and not self.dead:
            try:
                self.chan.write(out)
            except OSError:
                self.dead = True
                self.chan.sock.close()
                self.cond.notify_all()

    def _event(self, ev):
        if isinstance(ev, h2.events.RequestReceived):
            if len(self.streams) >= MAX_STREAMS:  # also before the client has taken our settings
                self.conn.reset_stream(ev.stream_id, error_code=7)  # REFUSED_STREAM
                return
            self.streams[ev.stream_id] = _Stream(dict(ev.headers))
        elif isinstance(ev, h2.events.DataReceived):
            self.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            st = self.streams.get(ev.stream_id)
            if st is None or st.refused:
                return
            st.body += ev.data
            if len(st.body) > MAX_BODY:
                st.refused = True
                st.body = bytearray()
                # headers only: the client may have left us no window for a body
                self.conn.send_headers(ev.stream_id, [(":status", "413")], end_stream=True)
                self.streams.pop(ev.stream_id, None)
        elif isinstance(ev, h2.events.StreamEnded):
            st = self.streams.get(ev.stream_id)
            if st is not None and not st.refused:
                threading.Thread(target=self._handle, args=(ev.stream_id, st), daemon=True).start()
        elif isinstance(ev, h2.events.StreamReset):
            st = self.streams.pop(ev.stream_id, None)
            if st is not None:
                st.closed = True
            self.server.drop_map_streams(self, ev.stream_id)
            self.cond.notify_all()
        elif isinstance(ev, (h2.events.WindowUpdated, h2.events.RemoteSettingsChanged)):
            self.cond.notify_all()

    def send_headers(self, sid, status, ctype):
        with self.cond:
            if self.dead or sid not in self.streams:
                return False
            self.conn.send_headers(sid, [(":status", str(status)), ("content-type", ctype)])
            self._flush()
            return True

    def send_body(self, sid, data, end):
        """Sends data within the flow-control windows; False when the stream is gone.

        One call's data stays in one piece on the stream even when it has to wait
        for window: map messages from several senders never interleave.
        """
        with self.cond:
            st = self.streams.get(sid)
        if st is None:
            return False
        with st.send_lock:
            return self._send_locked(sid, memoryview(data), end)

    def _send_locked(self, sid, view, end):
        deadline = time.monotonic() + SEND_WAIT
        with self.cond:
            while True:
                st = self.streams.get(sid)
                if self.dead or st is None or st.closed:
                    return False
                if not view:
                    if end:
                        self.conn.end_stream(sid)
                        self.streams.pop(sid, None)
                        self._flush()
                    return True
                window = min(self.conn.local_flow_control_window(sid), self.conn.max_outbound_frame_size)
                if window <= 0:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        self.conn.reset_stream(sid, error_code=8)  # CANCEL: the peer stopped reading
                        self.streams.pop(sid, None)
                        self._flush()
                        return False
                    self.cond.wait(left)
                    continue
                n = min(window, len(view))
                self.conn.send_data(sid, bytes(view[:n]), end_stream=end and n == len(view))
                if end and n == len(view):
                    self.streams.pop(sid, None)
                view = view[n:]
                self._flush()
                if not view:
                    return True

    def respond(self, sid, status, body, ctype="application/json"):
        with self.cond:
            if self.dead or sid not in self.streams:
                return
            self.conn.send_headers(sid, [(":status", str(status)), ("content-type", ctype),
                                         ("content-length", str(len(body)))], end_stream=not body)
            if not body:
                self.streams.pop(sid, None)
            self._flush()
        if body:
            self.send_body(sid, body, end=True)

    def _handle(self, sid, st):
        method = st.headers.get(":method", "")
        path = st.headers.get(":path", "")
        ctype = "text/plain"
        poll = None
        try:
            status, body, poll = self._route(method, path, bytes(st.body))
            if status == 200:
                ctype = "application/json" if poll is None else "application/octet-stream"
        except BadRequest as exc:
            status, body = 400, str(exc).encode() + b"\n"
        except PermissionError as exc:
            status, body = 403, str(exc).encode() + b"\n"
        except Exception:
            self.server.logf("%s [unexpected] %s" % (self.remote, traceback.format_exc().replace("\n", " | ")))
            status, body = 500, b"internal error\n"
        # logged before answering, so the line is there once the client has its answer
        self.server.log(self.remote, method, path[:200], status, "mkey=%s" % short(self.machine))
        if poll is None:
            self.respond(sid, status, body, ctype)
        else:
            self._poll(sid, *poll)

    def _route(self, method, path, body):
        """Returns (status, body, map poll arguments or None)."""
        control = self.server.control
        path = path.split("?", 1)[0]
        if path not in ("/machine/register", "/machine/map", "/machine/set-dns"):
            return 404, b"not found\n", None
        if method != "POST":
            return 405, b"method not allowed\n", None
        req = decode_object(body)
        if path == "/machine/register":
            return 200, dumps(control.register(self.machine, req)), None
        if path == "/machine/set-dns":
            return 200, dumps(control.set_dns(self.machine, req)), None
        node = control.map_node(self.machine, req)
        if field(req, "OmitPeers") is True:
            return 200, b"", None
        return 200, b"", (node["id"], field(req, "Stream") is True, field(req, "Compress") == "zstd")

    def _poll(self, sid, node_id, stream, compress):
        if not self.send_headers(sid, 200, "application/octet-stream"):
            return
        # the full map goes first; only then can pushed messages and keep-alives follow it
        if self.send_body(sid, map_frame(self.server.control.full_map(node_id), compress), end=not stream) \
                and stream:
            self.server.add_map_stream(self, sid, node_id, compress)
