"""The server's end of the control channel for controlbase's tests, built on the Python test
coordination server's independent responder (testing/control/noise.py).

Usage: noise_peer.py REPO_ROOT PORT SERVER_PRIVATE_HEX MODE [ERROR_TEXT]

Connects to 127.0.0.1:PORT, reads the 101-byte initiation and then, by MODE:
  echo   answers the handshake, reads records until 10000 bytes have arrived, writes them back
         reversed, and prints one line: the client's machine key, the version, the handshake
         hash (hex) and the plaintext size of each record received;
  error  answers with a type-3 message carrying ERROR_TEXT.
"""

import socket
import sys

sys.path.insert(0, sys.argv[1])
from testing.control import noise  # noqa: E402

WANT = 10000


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise SystemExit("connection closed after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


def main():
    port, priv_hex, mode = int(sys.argv[2]), sys.argv[3], sys.argv[4]
    static = noise.private_from_bytes(bytes.fromhex(priv_hex))
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    init = recv_exact(sock, noise.INITIATION_LEN)
    if mode == "error":
        sock.sendall(noise.error_message(sys.argv[5]))
        sock.recv(1)  # until the client closes
        return
    response, machine_pub, version, (k1, k2), h = noise.respond(init, static)
    sock.sendall(response)
    ch = noise.Channel(sock, k1, k2)  # the initiator sends with k1
    got, sizes = b"", []
    while len(got) < WANT:
        record = ch.read_record()
        sizes.append(len(record))
        got += record
    ch.write(got[::-1])
    print("machine=%s version=%d hash=%s sizes=%s"
          % (machine_pub.hex(), version, h.hex(), ",".join(str(n) for n in sizes)))
    sys.stdout.flush()
    sock.recv(1)


if __name__ == "__main__":
    main()
