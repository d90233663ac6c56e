"""Starts the test coordination server (testing/control) for the client's tests.

    control_server.py CONTROL_PORT SOURCE_ROOT STATE_DIR

Connects to 127.0.0.1:CONTROL_PORT and writes one line, "PORT AUTHKEY": the server's control
port and a reusable auth key. Serves until that connection closes.
"""

import socket
import sys


def main():
    control_port, root, state = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    sys.path.insert(0, root)
    from testing.control.admin import create_auth_key  # pylint: disable=import-outside-toplevel
    from testing.control.server import Server  # pylint: disable=import-outside-toplevel

    server = Server(state, listen=("127.0.0.1", 0), keepalive=60.0)
    server.start()
    key = create_auth_key(server, {"reusable": True})["key"]
    control = socket.create_connection(("127.0.0.1", control_port))
    control.sendall(b"%d %s\n" % (server.address[1], key.encode()))
    while control.recv(1):
        pass
    server.stop()


if __name__ == "__main__":
    main()
