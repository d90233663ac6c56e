"""Command line: python3 -m testing.control --listen HOST:PORT --state DIR [...]"""

import argparse
import json
import signal
import ssl
import sys
import threading

from .server import Server
from .state import StateError


def host_port(text):
    host, sep, port = text.rpartition(":")
    if not sep or not host or not port.isdigit() or int(port) > 65535:
        raise argparse.ArgumentTypeError("want HOST:PORT, got %r" % text)
    return host.strip("[]"), int(port)


def main(argv=None):
    p = argparse.ArgumentParser(prog="python3 -m testing.control",
                                description="Coordination server for tests and the local demo mesh.")
    p.add_argument("--listen", type=host_port, required=True, help="HOST:PORT of the control port")
    p.add_argument("--state", required=True, help="directory of the persistent state")
    p.add_argument("--tls-cert", help="PEM certificate chain; with --tls-key the control port speaks TLS")
    p.add_argument("--tls-key", help="PEM private key of the certificate")
    p.add_argument("--admin", type=host_port, help="HOST:PORT of the admin interface (keep it on loopback)")
    p.add_argument("--domain", default="mesh.corvnet", help="DNS domain of the mesh")
    p.add_argument("--login-wait", type=float, default=30.0,
                   help="seconds a login follow-up waits for approval before answering again")
    p.add_argument("--keepalive", type=float, default=60.0, help="seconds between map keep-alives")
    p.add_argument("--derp-map", help="JSON file of the relay map to put in every first map")
    args = p.parse_args(argv)
    if bool(args.tls_cert) != bool(args.tls_key):
        p.error("--tls-cert and --tls-key go together")
    derp_map = None
    if args.derp_map:
        try:
            with open(args.derp_map, "rb") as f:
                derp_map = json.load(f)
        except (OSError, ValueError) as exc:
            p.error("--derp-map: %s" % exc)
        if not isinstance(derp_map, dict) or not isinstance(derp_map.get("Regions"), dict):
            p.error("--derp-map: want a JSON object with a Regions object")
    tls = None
    if args.tls_cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.tls_cert, args.tls_key)
    try:
        server = Server(args.state, listen=args.listen, admin=args.admin, tls=tls,
                        login_wait=args.login_wait, keepalive=args.keepalive, domain=args.domain,
                        derp_map=derp_map)
        server.start()
    except (StateError, OSError, ValueError) as exc:
        print("control: %s" % exc, file=sys.stderr)
        return 1
    done = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: done.set())
    done.wait()
    server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
