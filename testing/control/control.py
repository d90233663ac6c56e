"""What the coordination server decides: registration, logins and maps."""

import datetime
import json
import threading
import time

from .keys import key_text
from .records import (BadRequest, CAPABILITY_VERSION, field, format_time, key_field,
                      parse_time, typed)

DEFAULT_USER = "owner@mesh.test"
MAX_HOSTINFO = 64 * 1024
MAX_ENDPOINTS = 64


class Modes:
    """Failure modes switched through the admin interface (not persisted)."""

    def __init__(self):
        self.error_text = ""
        self.node_key_expired = False
        self.legacy_key_only = False
        self.upgrade_status_200 = False
        self.early_payload = True

    def as_dict(self):
        return dict(vars(self))

    def update(self, changes):
        for name, value in changes.items():
            if name not in vars(self):
                raise BadRequest("unknown mode %r" % name)
            want = str if name == "error_text" else bool
            if not isinstance(value, want):
                raise BadRequest("mode %s takes a %s" % (name, want.__name__))
            setattr(self, name, value)


class Control:
    def __init__(self, store, domain, login_base, login_wait):
        self.store = store
        self.domain = domain.strip(".")
        self.login_base = login_base
        self.login_wait = login_wait
        self.modes = Modes()
        self.changed = threading.Condition(store.lock)
        self.dns_records = []
        self.on_logout = lambda node_id: None
        self.derp_map = None  # relay map given to every node in its first map

    # --- registration ------------------------------------------------------------

    def register(self, machine, req):
        """Answers one RegisterRequest from the machine proven by the channel."""
        typed(req, "Version", int, 0)
        node_key = key_field(req, "NodeKey", "nodekey:", required=True)
        old_key = key_field(req, "OldNodeKey", "nodekey:")
        followup = typed(req, "Followup", str, "")
        auth = typed(req, "Auth", dict, {})
        auth_key = typed(auth, "AuthKey", str, "")
        hostinfo = bounded_hostinfo(typed(req, "Hostinfo", dict, {}))
        hostname = typed(hostinfo, "Hostname", str, "")
        expiry = parse_time(typed(req, "Expiry", str, ""))
        m_hex, nk_hex = machine.hex(), node_key.hex()

        if self.modes.error_text:
            return self._answer(None, Error=self.modes.error_text)

        with self.store.lock:
            node = self.store.node_by_machine(m_hex)
            if expiry is not None and expiry < datetime.datetime.now(datetime.timezone.utc):
                return self._logout(node, nk_hex)
            if (self.modes.node_key_expired and node is not None and not node["logged_out"]
                    and node["node_key"] == nk_hex):
                return self._answer(node, NodeKeyExpired=True)
            if followup:
                return self._followup(m_hex, nk_hex, followup)
            if auth_key:
                return self._with_auth_key(m_hex, nk_hex, auth_key, hostname, hostinfo)
            if node is not None and not node["logged_out"] and node["node_key"] in (
                    nk_hex, old_key.hex() if old_key else None):
                self._bind(node, nk_hex, hostinfo)
                return self._answer(node, MachineAuthorized=True)
            token = self.store.create_login(m_hex, nk_hex, hostname, hostinfo)
            self.store.save()
            return self._answer(None, AuthURL=self.login_url(token))

    def _logout(self, node, nk_hex):
        if node is None or node["node_key"] != nk_hex:
            return self._answer(None, Error="node key is not registered for this machine")
        node["logged_out"] = True
        self.store.save()
        self.on_logout(node["id"])
        return self._answer(node, MachineAuthorized=False)

    def _with_auth_key(self, m_hex, nk_hex, secret, hostname, hostinfo):
        key = self.store.auth_key(secret)
        if key is None:
            return self._answer(None, Error="invalid auth key")
        # A machine that already joined with the key may present it again at every start,
        # even once the key has expired or (single-use) was spent on it.
        if m_hex not in key["used_by"]:
            if key["expires_at"] is not None and key["expires_at"] <= time.time():
                return self._answer(None, Error="auth key expired")
            if not key["reusable"] and key["used_by"]:
                return self._answer(None, Error="auth key already used")
            key["used_by"].append(m_hex)
        node = self.store.node_for_machine(m_hex, key["user_id"], hostname)
        self._bind(node, nk_hex, hostinfo)
        return self._answer(node, MachineAuthorized=True)

    def _followup(self, m_hex, nk_hex, url):
        token = self.token_of(url)
        login = self.store.login(token) if token else None
        if login is None or login["machine_key"] != m_hex:
            return self._answer(None, Error="unknown login URL")
        if login["node_key"] != nk_hex:
            return self._answer(None, Error="login URL belongs to another node key")
        deadline = time.monotonic() + self.login_wait
        while login["approved_user"] is None:
            left = deadline - time.monotonic()
            if left <= 0:
                return self._answer(None, AuthURL=url)
            self.changed.wait(left)
            login = self.store.login(token)
            if login is None:
                return self._answer(None, Error="unknown login URL")
        user = self.store.user_by_id(login["approved_user"])
        node = self.store.node_for_machine(m_hex, user["id"], login["hostname"])
        self._bind(node, login["node_key"], login["hostinfo"])
        del self.store.data["logins"][token]
        self.store.save()
        return self._answer(node, MachineAuthorized=True)

    def _bind(self, node, nk_hex, hostinfo):
        node["node_key"] = nk_hex
        node["logged_out"] = False
        if hostinfo:
            node["hostinfo"] = hostinfo
        self.store.save()

    def _answer(self, node, **extra):
        """A complete RegisterResponse; without a node its user and login are empty."""
        user = self.store.user_by_id(node["user_id"]) if node else None
        user = user or {"id": 0, "display_name": "", "login_name": ""}
        ans = {
            "User": {"ID": user["id"], "DisplayName": user["display_name"]},
            "Login": {"ID": user["id"], "Provider": "local" if node else "", "LoginName": user["login_name"],
                      "DisplayName": user["display_name"]},
            "NodeKeyExpired": False, "MachineAuthorized": False, "AuthURL": "",
            "NodeKeySignature": None, "Error": "",
        }
        ans.update(extra)
        return ans

    def login_url(self, token):
        return "%s/a/%s" % (self.login_base, token)

    def token_of(self, url):
        prefix = self.login_base + "/a/"
        if isinstance(url, str) and url.startswith(prefix):
            return url[len(prefix):]
        return None

    def approve(self, url_or_token, login_name):
        with self.store.lock:
            token = self.token_of(url_or_token) or url_or_token
            login = self.store.login(token)
            if login is None:
                raise BadRequest("no such pending login")
            login["approved_user"] = self.store.user(login_name or DEFAULT_USER)["id"]
            self.store.save()
            self.changed.notify_all()

    # --- maps ------------------------------------------------------------------------

    def map_node(self, machine, req):
        """Checks a MapRequest and records what it tells; returns the node."""
        typed(req, "Version", int, 0)
        node_key = key_field(req, "NodeKey", "nodekey:", required=True)
        disco = key_field(req, "DiscoKey", "discokey:")
        endpoints = typed(req, "Endpoints", list, [])
        hostinfo = bounded_hostinfo(typed(req, "Hostinfo", dict, None))
        if len(endpoints) > MAX_ENDPOINTS or not all(isinstance(e, str) and len(e) <= 64 for e in endpoints):
            raise BadRequest("invalid Endpoints")
        with self.store.lock:
            node = self.store.node_by_machine(machine.hex())
            if node is None or node["logged_out"] or node["node_key"] != node_key.hex():
                raise PermissionError("node key is not registered for this machine")
            node["disco_key"] = disco.hex() if disco else ""
            node["endpoints"] = list(endpoints)
            if hostinfo is not None:
                node["hostinfo"] = hostinfo
            self.store.save()
            return dict(node)

    def node_record(self, node):
        rec = {
            "ID": node["id"],
            "StableID": node["stable_id"],
            "Name": "%s.%s." % (node["hostname"] or "node-%d" % node["id"], self.domain),
            "User": node["user_id"],
            "Key": key_text(bytes.fromhex(node["node_key"] or "00" * 32), "nodekey:"),
            "Machine": key_text(bytes.fromhex(node["machine_key"]), "mkey:"),
            "Addresses": list(node["addresses"]),
            "AllowedIPs": list(node["addresses"]),
            "Created": format_time(node["created"]),
            "MachineAuthorized": True,
            "CapMap": {},
        }
        if node["disco_key"]:
            rec["DiscoKey"] = key_text(bytes.fromhex(node["disco_key"]), "discokey:")
        if node["endpoints"]:
            rec["Endpoints"] = list(node["endpoints"])
        if node["hostinfo"]:
            rec["Hostinfo"] = node["hostinfo"]
        return rec

    def full_map(self, node_id):
        with self.store.lock:
            self_node = self.store.node_by_id(node_id)
            peers = [n for n in self.store.nodes() if n["id"] != node_id and not n["logged_out"]]
            users = {n["user_id"] for n in peers} | {self_node["user_id"]}
            profiles = []
            for uid in sorted(users):
                u = self.store.user_by_id(uid)
                profiles.append({"ID": u["id"], "LoginName": u["login_name"], "DisplayName": u["display_name"]})
            full = {
                "Node": self.node_record(self_node),
                "Peers": [self.node_record(p) for p in peers],
                "Domain": self.domain,
                "UserProfiles": profiles,
                "PacketFilter": [{"SrcIPs": ["*"], "DstPorts": [{"IP": "*", "Ports": {"First": 0, "Last": 65535}}]}],
                "DNSConfig": {"Domains": [self.domain]},
                "ControlTime": format_time(time.time()),
                "CollectServices": False,
            }
            if self.derp_map is not None:
                full["DERPMap"] = self.derp_map
            return full

    def set_dns(self, machine, req):
        node_key = key_field(req, "NodeKey", "nodekey:", required=True)
        rec = {k: typed(req, k, str, "") for k in ("Name", "Type", "Value")}
        if any(len(v) > 1024 for v in rec.values()):
            raise BadRequest("DNS record too long")
        with self.store.lock:
            node = self.store.node_by_machine(machine.hex())
            if node is None or node["logged_out"] or node["node_key"] != node_key.hex():
                raise PermissionError("node key is not registered for this machine")
            rec["node_id"] = node["id"]
            self.dns_records = [r for r in self.dns_records if r["Name"] != rec["Name"]][-255:] + [rec]
        return {}

    def node_summary(self, node):
        """Admin view of a node (no secrets in it)."""
        user = self.store.user_by_id(node["user_id"])
        return {
            "id": node["id"], "stable_id": node["stable_id"], "hostname": node["hostname"],
            "machine_key": key_text(bytes.fromhex(node["machine_key"]), "mkey:"),
            "node_key": key_text(bytes.fromhex(node["node_key"]), "nodekey:") if node["node_key"] else "",
            "addresses": node["addresses"], "user": user["login_name"] if user else None,
            "logged_out": node["logged_out"], "endpoints": node["endpoints"],
        }


def bounded_hostinfo(hostinfo):
    """The host information is kept and passed on to peers, so it is bounded."""
    if hostinfo is not None and len(json.dumps(hostinfo)) > MAX_HOSTINFO:
        raise BadRequest("Hostinfo exceeds %d bytes" % MAX_HOSTINFO)
    return hostinfo
