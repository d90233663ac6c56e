"""A bounded HTTP/1.1 request reader for the plain front door."""

import socket
import time

MAX_HEAD = 16 * 1024
MAX_HEADERS = 100


class HTTPError(Exception):
    def __init__(self, status, text):
        super().__init__(text)
        self.status = status
        self.text = text


class Request:
    def __init__(self, method, target, headers, rest):
        self.method = method
        self.target = target
        self.headers = headers  # lower-case name -> value (last one wins)
        self.rest = rest        # bytes received after the head

    @property
    def path(self):
        return self.target.split("?", 1)[0]

    def header(self, name, default=""):
        return self.headers.get(name.lower(), default)


def read_request(sock, limit=10.0):
    """Reads one request head within limit seconds in all. Raises HTTPError or OSError."""
    buf = bytearray()
    deadline = time.monotonic() + limit
    while True:
        end = buf.find(b"\r\n\r\n")
        if end >= 0:
            break
        if len(buf) > MAX_HEAD:
            raise HTTPError(431, "request head too large")
        if time.monotonic() > deadline:
            raise HTTPError(408, "request head timed out")
        try:
            chunk = sock.recv(4096)
        except socket.timeout:
            raise HTTPError(408, "request head timed out") from None
        if not chunk:
            raise ConnectionError("closed before a full request head")
        buf += chunk
    if end > MAX_HEAD:
        raise HTTPError(431, "request head too large")
    head, rest = bytes(buf[:end]), bytes(buf[end + 4:])
    try:
        lines = head.decode("latin-1").split("\r\n")
    except UnicodeDecodeError:  # latin-1 cannot fail, kept for clarity
        raise HTTPError(400, "bad request head") from None
    parts = lines[0].split(" ")
    if len(parts) != 3 or not parts[2].startswith("HTTP/1.") or not parts[1].startswith("/"):
        raise HTTPError(400, "bad request line")
    if len(lines) - 1 > MAX_HEADERS:
        raise HTTPError(431, "too many header fields")
    headers = {}
    for line in lines[1:]:
        name, sep, value = line.partition(":")
        if not sep or not name or name != name.strip() or any(c in name for c in " \t"):
            raise HTTPError(400, "bad header line")
        headers[name.lower()] = value.strip()
    return Request(parts[0], parts[1], headers, rest)


def response(status, reason, headers=(), body=b""):
    lines = ["HTTP/1.1 %d %s" % (status, reason)]
    lines += ["%s: %s" % h for h in headers]
    if status != 101:
        lines.append("Content-Length: %d" % len(body))
        lines.append("Connection: close")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


REASONS = {200: "OK", 400: "Bad Request", 404: "Not Found", 405: "Method Not Allowed",
           408: "Request Timeout", 431: "Request Header Fields Too Large", 503: "Service Unavailable"}


def text_response(status, text):
    return response(status, REASONS.get(status, "Error"),
                    [("Content-Type", "text/plain; charset=utf-8")], (text + "\n").encode())
