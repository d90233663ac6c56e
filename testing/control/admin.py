"""The admin interface: JSON over HTTP on a loopback port, for tests and the demo.

It has no authentication of its own, so it only listens on loopback addresses.

  GET  /nodes           all nodes (keys are public keys; no secrets)
  GET  /auth-keys       auth keys without their secrets
  POST /auth-keys       {"reusable": bool, "expires_in": seconds, "user": login name} -> {"key": ...}
  GET  /logins          pending login URLs
  POST /logins/approve  {"url": login URL, "user": login name}
  GET  /modes           the failure modes
  POST /modes           {"error_text": str, "node_key_expired": bool, "legacy_key_only": bool,
                         "upgrade_status_200": bool, "early_payload": bool}
  POST /map/push        {"node_id": id or absent for all, "response": map message} -> {"streams": n}
  GET  /dns-records     records published through set-dns
"""

import ipaddress
import json
import socket
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from .records import BadRequest

MAX_ADMIN_BODY = 1 << 20


class AdminServer(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, server):
        host = address[0]
        if host != "localhost" and not ipaddress.ip_address(host).is_loopback:
            raise ValueError("the admin interface only listens on loopback, not %s" % host)
        self.address_family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.server = server
        super().__init__(address, _Handler)


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # one line per request is written in _reply
        pass

    def do_GET(self):
        self._dispatch("GET")

    def do_POST(self):
        self._dispatch("POST")

    def _dispatch(self, method):
        srv = self.server.server
        try:
            body = self._body() if method == "POST" else {}
            route = ROUTES.get((method, self.path.split("?", 1)[0]))
            if route is None:
                return self._reply(404, {"error": "not found"})
            self._reply(200, route(srv, body))
        except BadRequest as exc:
            self._reply(400, {"error": str(exc)})

    def _body(self):
        try:
            n = int(self.headers.get("Content-Length", "0"))
        except ValueError:
            raise BadRequest("invalid Content-Length") from None
        if n < 0 or n > MAX_ADMIN_BODY:
            raise BadRequest("body too large")
        raw = self.rfile.read(n) if n else b"{}"
        try:
            obj = json.loads(raw)
        except ValueError:
            raise BadRequest("body is not JSON") from None
        if not isinstance(obj, dict):
            raise BadRequest("body must be a JSON object")
        return obj

    def _reply(self, status, obj):
        data = (json.dumps(obj, indent=1, sort_keys=True) + "\n").encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        self.server.server.log("admin", self.command, self.path.split("?", 1)[0], status)


def _opt(body, name, kind, default=None):
    v = body.get(name, default)
    if v is not None and (not isinstance(v, kind) or kind is int and isinstance(v, bool)):
        raise BadRequest("%s has the wrong type" % name)
    return v


def list_nodes(srv, _):
    with srv.store.lock:
        return {"nodes": [srv.control.node_summary(n) for n in srv.store.nodes()]}


def create_auth_key(srv, body):
    reusable = _opt(body, "reusable", bool, False)
    expires_in = _opt(body, "expires_in", (int, float))
    user = _opt(body, "user", str) or "owner@mesh.test"
    with srv.store.lock:
        uid = srv.store.user(user)["id"]
        expires_at = None if expires_in is None else time.time() + expires_in
        kid, secret = srv.store.create_auth_key(uid, reusable, expires_at)
    return {"id": kid, "key": secret, "reusable": reusable, "expires_at": expires_at}


def list_auth_keys(srv, _):
    with srv.store.lock:
        return {"auth_keys": [{k: v for k, v in rec.items() if k != "used_by"} | {"uses": len(rec["used_by"])}
                              for rec in srv.store.data["auth_keys"].values()]}


def list_logins(srv, _):
    with srv.store.lock:
        return {"logins": [{"url": srv.control.login_url(t), "approved": rec["approved_user"] is not None,
                            "machine_key": "mkey:" + rec["machine_key"], "hostname": rec["hostname"]}
                           for t, rec in srv.store.data["logins"].items()]}


def approve_login(srv, body):
    url = _opt(body, "url", str)
    if not url:
        raise BadRequest("url is required")
    srv.control.approve(url, _opt(body, "user", str))
    return {"approved": url}


def get_modes(srv, _):
    return srv.control.modes.as_dict()


def set_modes(srv, body):
    srv.control.modes.update(body)
    return srv.control.modes.as_dict()


def push_map(srv, body):
    node_id = _opt(body, "node_id", int)
    msg = _opt(body, "response", dict)
    if msg is None:
        raise BadRequest("response is required")
    return {"streams": srv.push(node_id, msg)}


def list_dns_records(srv, _):
    with srv.store.lock:
        return {"records": list(srv.control.dns_records)}


ROUTES = {
    ("GET", "/nodes"): list_nodes,
    ("GET", "/auth-keys"): list_auth_keys,
    ("POST", "/auth-keys"): create_auth_key,
    ("GET", "/logins"): list_logins,
    ("POST", "/logins/approve"): approve_login,
    ("GET", "/modes"): get_modes,
    ("POST", "/modes"): set_modes,
    ("POST", "/map/push"): push_map,
    ("GET", "/dns-records"): list_dns_records,
}
