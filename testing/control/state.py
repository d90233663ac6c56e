"""The server's durable state: keys, users, nodes, auth keys, logins, addresses.

Held in one JSON file, rewritten atomically after every change. All access goes
through a Store under its lock.
"""

import hashlib
import ipaddress
import json
import os
import secrets
import tempfile
import threading
import time

V4_RANGE = ipaddress.ip_network("100.64.0.0/10")
V4_EXCLUDED = ipaddress.ip_network("100.115.92.0/23")
V4_SERVICE = ipaddress.ip_address("100.100.100.100")
V6_PREFIX = int(ipaddress.ip_address("fd7a:115c:a1e0::"))

STATE_FILE = "state.json"
MAX_PENDING_LOGINS = 1000
LOGIN_LIFETIME = 3600.0
STATE_VERSION = 1


def hash_secret(secret):
    return hashlib.sha256(secret.encode()).hexdigest()


def _empty():
    return {
        "version": STATE_VERSION,
        "noise_private": secrets.token_hex(32),
        "legacy_private": secrets.token_hex(32),
        "next_node_id": 1,
        "next_user_id": 1,
        "next_v4": int(V4_RANGE.network_address) + 1,
        "users": {},
        "nodes": {},
        "auth_keys": {},
        "logins": {},
    }


class StateError(Exception):
    pass


class Store:
    def __init__(self, directory):
        self.dir = directory
        self.path = os.path.join(directory, STATE_FILE)
        self.lock = threading.RLock()
        os.makedirs(directory, exist_ok=True)
        if os.path.exists(self.path):
            with open(self.path, "rb") as f:
                try:
                    self.data = json.load(f)
                except ValueError as exc:
                    raise StateError("state file %s is not valid JSON: %s" % (self.path, exc)) from None
            if not isinstance(self.data, dict) or self.data.get("version") != STATE_VERSION:
                raise StateError("state file %s has an unknown format" % self.path)
        else:
            self.data = _empty()
            self.save()

    def save(self):
        """Writes the whole state to a temporary file and renames it into place."""
        with self.lock:
            fd, tmp = tempfile.mkstemp(prefix=".state-", dir=self.dir)
            try:
                with os.fdopen(fd, "w") as f:
                    json.dump(self.data, f, indent=1, sort_keys=True)
                    f.flush()
                    os.fsync(f.fileno())
                os.chmod(tmp, 0o600)
                os.replace(tmp, self.path)
            except BaseException:
                try:
                    os.unlink(tmp)
                except FileNotFoundError:
                    pass
                raise
            dfd = os.open(self.dir, os.O_RDONLY)
            try:
                os.fsync(dfd)
            finally:
                os.close(dfd)

    # --- users -----------------------------------------------------------------

    def user(self, login_name):
        """The user with this login name, created on first use."""
        with self.lock:
            for u in self.data["users"].values():
                if u["login_name"] == login_name:
                    return u
            uid = self.data["next_user_id"]
            self.data["next_user_id"] = uid + 1
            u = {"id": uid, "login_name": login_name, "display_name": login_name.split("@")[0],
                 "created": time.time()}
            self.data["users"][str(uid)] = u
            return u

    def user_by_id(self, uid):
        return self.data["users"].get(str(uid))

    # --- addresses -------------------------------------------------------------

    def _allocate_v4(self):
        n = self.data["next_v4"]
        end = int(V4_RANGE.broadcast_address)
        while n < end:
            addr = ipaddress.ip_address(n)
            n += 1
            if addr in V4_EXCLUDED or addr == V4_SERVICE or int(addr) & 0xFF in (0, 255):
                continue
            self.data["next_v4"] = n
            return addr
        raise StateError("the IPv4 mesh range is exhausted")

    # --- nodes -----------------------------------------------------------------

    def node_by_machine(self, machine_hex):
        for node in self.data["nodes"].values():
            if node["machine_key"] == machine_hex:
                return node
        return None

    def node_by_id(self, node_id):
        return self.data["nodes"].get(str(node_id))

    def nodes(self):
        return sorted(self.data["nodes"].values(), key=lambda n: n["id"])

    def node_for_machine(self, machine_hex, user_id, hostname):
        """The machine's node, created with fresh addresses when it has none."""
        with self.lock:
            node = self.node_by_machine(machine_hex)
            if node is not None:
                node["user_id"] = user_id
                return node
            nid = self.data["next_node_id"]
            self.data["next_node_id"] = nid + 1
            v4 = self._allocate_v4()
            v6 = ipaddress.ip_address(V6_PREFIX | int(v4))
            node = {
                "id": nid,
                "stable_id": "n" + secrets.token_hex(8),
                "machine_key": machine_hex,
                "node_key": "",
                "disco_key": "",
                "user_id": user_id,
                "hostname": self._unique_hostname(hostname, nid),
                "addresses": ["%s/32" % v4, "%s/128" % v6],
                "created": time.time(),
                "logged_out": True,
                "endpoints": [],
                "hostinfo": None,
            }
            self.data["nodes"][str(nid)] = node
            return node

    def _unique_hostname(self, wanted, nid):
        name = sanitize_label(wanted) or "node-%d" % nid
        taken = {n["hostname"] for n in self.data["nodes"].values()}
        return name if name not in taken else "%s-%d" % (name, nid)

    # --- auth keys -------------------------------------------------------------

    def create_auth_key(self, user_id, reusable, expires_at):
        """Returns the secret; only its hash is kept."""
        with self.lock:
            secret = "authkey-" + secrets.token_hex(24)
            kid = secrets.token_hex(4)
            self.data["auth_keys"][hash_secret(secret)] = {
                "id": kid, "user_id": user_id, "reusable": bool(reusable),
                "expires_at": expires_at, "created": time.time(), "used_by": [],
            }
            self.save()
            return kid, secret

    def auth_key(self, secret):
        return self.data["auth_keys"].get(hash_secret(secret))

    # --- interactive logins ----------------------------------------------------

    def create_login(self, machine_hex, node_key_hex, hostname, hostinfo):
        with self.lock:
            logins = self.data["logins"]
            now = time.time()
            for old in [t for t, rec in logins.items() if rec["created"] < now - LOGIN_LIFETIME]:
                del logins[old]
            while len(logins) >= MAX_PENDING_LOGINS:
                del logins[min(logins, key=lambda t: logins[t]["created"])]
            token = secrets.token_urlsafe(18)
            self.data["logins"][token] = {
                "machine_key": machine_hex, "node_key": node_key_hex,
                "hostname": hostname, "hostinfo": hostinfo or None,
                "created": time.time(), "approved_user": None,
            }
            return token

    def login(self, token):
        rec = self.data["logins"].get(token)
        if rec is not None and rec["created"] < time.time() - LOGIN_LIFETIME:
            return None
        return rec


def sanitize_label(name):
    """A DNS label from a host name: lower case letters, digits and inner dashes."""
    if not isinstance(name, str):
        return ""
    out = []
    for ch in name.lower():
        if "a" <= ch <= "z" or "0" <= ch <= "9":
            out.append(ch)
        elif out and out[-1] != "-":
            out.append("-")
    return "".join(out).strip("-")[:63].strip("-")
