"""An HTTP/2 server (prior knowledge, plain TCP) for the Noise HTTP client's tests.

    h2_server.py CONTROL_PORT [--early none|payload|toolong|badjson]

Connects to 127.0.0.1:CONTROL_PORT, writes the port it listens on as one line, and serves until
that connection closes. With --early it starts every connection with the server's early payload
(a valid one, one announcing 10,485,761 bytes, or one whose JSON does not parse).

Paths:
  POST /echo          200 with the request body; x-method, x-cv-lb and x-content-type echo the
                      request's method and those fields
  GET  /big?n=N       N bytes (byte i is i % 251), sent as the client's window allows
  GET  /sent          waits until a /big stream of this connection is stalled by the client's
                      window, then answers {"sent": bytes sent on it}
  GET  /hold          headers and "hello", then nothing until the client resets the stream
  GET  /resets        waits until the client has reset at least one stream on this connection,
                      then answers {"resets": N, "codes": [...]}
  GET  /drop          closes the connection at once
  GET  /goaway        answers "bye", then announces the connection's end (GOAWAY naming this
                      stream as the last) and serves the open streams on
  GET  /conns         {"conns": connections accepted so far}
  GET  /many-headers  a response with 500 header fields
"""

import json
import select
import socket
import struct
import sys
import threading
import traceback

import h2.config
import h2.connection
import h2.events
import h2.exceptions

EARLY_MAGIC = b"\xff\xff\xffCV"
STATE = {"conns": 0}
STATE_LOCK = threading.Lock()


def pattern(start, n):
    return bytes((i % 251) for i in range(start, start + n))


class Connection:
    def __init__(self, sock, early):
        self.sock = sock
        self.early = early
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
        self.big = {}       # stream id -> [sent, total]
        self.waiters = []   # (predicate, stream id, answer function)
        self.resets = []
        self.requests = {}  # stream id -> {"headers": [...], "body": bytearray}

    def run(self):
        if self.early == "payload":
            body = json.dumps({"nodeKeyChallenge": "chalpub:" + "ab" * 32}).encode()
            self.sock.sendall(EARLY_MAGIC + struct.pack(">I", len(body)) + body)
        elif self.early == "toolong":
            self.sock.sendall(EARLY_MAGIC + struct.pack(">I", 10 * 1024 * 1024 + 1))
        elif self.early == "badjson":
            self.sock.sendall(EARLY_MAGIC + struct.pack(">I", 5) + b"{bad}")
        self.conn.initiate_connection()
        self.flush()
        while True:
            ready, _, _ = select.select([self.sock], [], [], 0.1)
            if ready:
                try:
                    data = self.sock.recv(65536)
                except OSError:
                    return
                if not data:
                    return
                try:
                    events = self.conn.receive_data(data)
                except h2.exceptions.ProtocolError as exc:
                    print("h2 protocol error: %r" % exc, file=sys.stderr)
                    self.flush()
                    return
                for ev in events:
                    action = self.event(ev)
                    if action == "drop":
                        self.sock.shutdown(socket.SHUT_RDWR)
                        self.sock.close()
                        return
                    if action is not None:  # ("goaway", last stream id)
                        self.flush()
                        # Written behind the library's back, so that it goes on serving the
                        # streams that are open, as a server ending gracefully does.
                        self.sock.sendall(struct.pack(">I", 8)[1:] + b"\x07\x00" + struct.pack(">I", 0) +
                                          struct.pack(">II", action[1], 0))
            self.pump()
            still = []
            for pred, sid, answer in self.waiters:
                if pred():
                    answer(sid)
                else:
                    still.append((pred, sid, answer))
            self.waiters = still
            self.flush()

    def flush(self):
        out = self.conn.data_to_send()
        if out:
            self.sock.sendall(out)

    def respond(self, sid, status, body=b"", headers=(), end=True):
        hs = [(":status", str(status))] + list(headers)
        self.conn.send_headers(sid, hs, end_stream=end and not body)
        step = self.conn.max_outbound_frame_size
        for i in range(0, len(body), step):
            self.conn.send_data(sid, body[i:i + step], end_stream=end and i + step >= len(body))

    def respond_json(self, sid, value):
        self.respond(sid, 200, json.dumps(value).encode(), [("content-type", "application/json")])

    def pump(self):
        for sid, st in list(self.big.items()):
            sent, total = st
            while sent < total:
                try:
                    window = self.conn.local_flow_control_window(sid)
                except h2.exceptions.StreamClosedError:
                    del self.big[sid]
                    break
                n = min(window, self.conn.max_outbound_frame_size, total - sent)
                if n <= 0:
                    break
                self.conn.send_data(sid, pattern(sent, n), end_stream=(sent + n == total))
                sent += n
                st[0] = sent
            if sent == total:
                self.big.pop(sid, None)

    def stalled(self):
        for sid, (sent, total) in self.big.items():
            try:
                if sent < total and self.conn.local_flow_control_window(sid) == 0:
                    return sid
            except h2.exceptions.StreamClosedError:
                pass
        return None

    def event(self, ev):
        if isinstance(ev, h2.events.RequestReceived):
            self.requests[ev.stream_id] = {"headers": [(k.decode(), v.decode()) for k, v in ev.headers],
                                           "body": bytearray()}
            if ev.stream_ended:
                return self.handle(ev.stream_id)
        elif isinstance(ev, h2.events.DataReceived):
            self.requests[ev.stream_id]["body"] += ev.data
            self.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            if ev.stream_ended:
                return self.handle(ev.stream_id)
        elif isinstance(ev, h2.events.StreamEnded):
            if ev.stream_id in self.requests and "handled" not in self.requests[ev.stream_id]:
                return self.handle(ev.stream_id)
        elif isinstance(ev, h2.events.StreamReset):
            self.resets.append(ev.error_code)
            self.big.pop(ev.stream_id, None)
        return None

    def handle(self, sid):
        req = self.requests[sid]
        req["handled"] = True
        headers = dict(req["headers"])
        path = headers.get(":path", "")
        if path == "/echo":
            lb = ",".join(v for k, v in req["headers"] if k == "cv-lb")
            self.respond(sid, 200, bytes(req["body"]),
                         [("x-method", headers.get(":method", "")), ("x-cv-lb", lb),
                          ("x-content-type", headers.get("content-type", ""))])
        elif path.startswith("/big?n="):
            self.conn.send_headers(sid, [(":status", "200")])
            self.big[sid] = [0, int(path[len("/big?n="):])]
        elif path == "/sent":
            def answer(s):
                self.respond_json(s, {"sent": self.big[self.stalled()][0]})
            self.waiters.append((lambda: self.stalled() is not None, sid, answer))
        elif path == "/hold":
            self.conn.send_headers(sid, [(":status", "200")])
            self.conn.send_data(sid, b"hello")
        elif path == "/resets":
            self.waiters.append((lambda: len(self.resets) > 0, sid,
                                 lambda s: self.respond_json(s, {"resets": len(self.resets),
                                                                 "codes": self.resets})))
        elif path == "/drop":
            return "drop"
        elif path == "/goaway":
            self.respond(sid, 200, b"bye")
            return ("goaway", sid)
        elif path == "/conns":
            with STATE_LOCK:
                n = STATE["conns"]
            self.respond_json(sid, {"conns": n})
        elif path == "/many-headers":
            self.respond(sid, 200, b"x", [("x-h%d" % i, "v") for i in range(500)])
        else:
            self.respond(sid, 404, b"not found")
        return None


def serve(sock, early):
    try:
        Connection(sock, early).run()
    except OSError:
        pass
    except Exception:  # pylint: disable=broad-except
        traceback.print_exc()
    finally:
        try:
            sock.close()
        except OSError:
            pass


def main():
    control_port = int(sys.argv[1])
    early = "none"
    if len(sys.argv) > 3 and sys.argv[2] == "--early":
        early = sys.argv[3]
    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(16)
    control = socket.create_connection(("127.0.0.1", control_port))
    control.sendall(b"%d\n" % lsock.getsockname()[1])
    while True:
        ready, _, _ = select.select([lsock, control], [], [])
        if control in ready:
            if not control.recv(1):
                return
        if lsock in ready:
            sock, _ = lsock.accept()
            with STATE_LOCK:
                STATE["conns"] += 1
            threading.Thread(target=serve, args=(sock, early), daemon=True).start()


if __name__ == "__main__":
    main()
