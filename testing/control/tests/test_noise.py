import socket
import struct

import pytest
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey

from control_client import Initiator, Records, pub
from testing.control import noise

SERVER_STATIC = X25519PrivateKey.from_private_bytes(bytes(range(32)))
SERVER_EPHEMERAL = X25519PrivateKey.from_private_bytes(bytes(range(32, 64)))
MACHINE = X25519PrivateKey.from_private_bytes(bytes(range(64, 96)))
CLIENT_EPHEMERAL = X25519PrivateKey.from_private_bytes(bytes(range(96, 128)))


def fixed_initiator(version=131):
    return Initiator(MACHINE, pub(SERVER_STATIC), version=version, ephemeral=CLIENT_EPHEMERAL)


@pytest.mark.parametrize("version", [131, 1, 65535])
def test_responder_matches_the_initiator_computed_by_hand(version):
    ini = fixed_initiator(version)
    init = ini.initiation()
    assert len(init) == 101 and init[:5] == struct.pack(">HBH", version, 1, 96)

    resp, machine, got_version, (rx, tx), hhash = noise.respond(init, SERVER_STATIC, SERVER_EPHEMERAL)

    assert machine == pub(MACHINE) and got_version == version
    assert len(resp) == 51 and resp[:35] == b"\x02\x00\x30" + pub(SERVER_EPHEMERAL)
    ini_tx, ini_rx = ini.finish(resp)  # raises when the tag does not verify
    assert (rx, tx) == (ini_tx, ini_rx) and rx != tx
    assert hhash == ini.h


def test_fixed_keys_give_fixed_bytes():
    # Same inputs, same bytes: nothing random slips into the handshake once both ephemerals are fixed.
    a = noise.respond(fixed_initiator().initiation(), SERVER_STATIC, SERVER_EPHEMERAL)
    b = noise.respond(fixed_initiator().initiation(), SERVER_STATIC, SERVER_EPHEMERAL)
    assert a == b


def _tamper(offset, value=None):
    def f(msg):
        b = bytearray(msg)
        b[offset] = value if value is not None else b[offset] ^ 1
        return bytes(b)
    return f


@pytest.mark.parametrize("mutate,text", [
    (_tamper(2, 2), "unexpected message type 2"),
    (_tamper(4, 95), "wrong length 95"),
    (_tamper(40), "decrypting handshake"),     # machine key ciphertext
    (_tamper(90), "decrypting handshake"),     # payload tag
    (_tamper(0), "decrypting handshake"),      # version is in the prologue
    (lambda m: m[:5] + bytes(32) + m[37:], "X25519"),  # low-order ephemeral
    (lambda m: m[:100], "100 bytes"),
])
def test_bad_initiations_are_refused(mutate, text):
    with pytest.raises(noise.HandshakeError, match=text):
        noise.respond(mutate(fixed_initiator().initiation()), SERVER_STATIC)


def test_initiation_for_another_server_key_is_refused():
    other = X25519PrivateKey.generate()
    init = Initiator(MACHINE, pub(other)).initiation()
    with pytest.raises(noise.HandshakeError):
        noise.respond(init, SERVER_STATIC)


def test_error_message_is_bounded():
    msg = noise.error_message("x" * 10000)
    assert msg[0] == 3 and struct.unpack(">H", msg[1:3])[0] == len(msg) - 3 == 4093


@pytest.fixture
def channel_pair():
    """The server's channel and the node's records on two ends of a socket pair."""
    ini = fixed_initiator()
    resp, _, _, (rx, tx), _ = noise.respond(ini.initiation(), SERVER_STATIC)
    ini_tx, ini_rx = ini.finish(resp)
    a, b = socket.socketpair()
    a.settimeout(5)
    b.settimeout(5)
    yield noise.Channel(a, rx, tx), Records(b, ini_tx, ini_rx)
    a.close()
    b.close()


def test_records_both_ways_and_splitting(channel_pair):
    server, node = channel_pair
    node.write(b"hello")
    node.write(b"")  # nothing is sent for no bytes
    node.write(b"again")
    assert server.read_record() == b"hello"
    assert server.read_record() == b"again"

    data = bytes(range(256)) * 40  # 10240 bytes
    server.write(data)
    sizes = []
    got = b""
    while len(got) < len(data):
        part = node.read()
        sizes.append(len(part))
        got += part
    assert got == data and sizes == [4077, 4077, 2086]


def test_empty_record_is_skipped(channel_pair):
    server, node = channel_pair
    ct = node.tx.encrypt(bytes(12), b"", None)
    node.txn = 1
    node.write_raw(b"\x04" + struct.pack(">H", len(ct)) + ct)
    node.write(b"after")
    assert server.read_record() == b"after"


@pytest.mark.parametrize("frame,text", [
    (b"\x04" + struct.pack(">H", 4094) + bytes(4094), "4097 bytes exceeds"),
    (b"\x05" + struct.pack(">H", 20) + bytes(20), "unexpected type 5"),
    (b"\x04" + struct.pack(">H", 20) + bytes(20), "authentication"),
])
def test_bad_frames_fail_the_read(channel_pair, frame, text):
    server, node = channel_pair
    node.write_raw(frame)
    with pytest.raises(noise.ChannelError, match=text):
        server.read_record()


def test_failed_decryption_stops_reading_but_not_writing(channel_pair):
    server, node = channel_pair
    ct = bytearray(node.tx.encrypt(bytes(12), b"payload", None))
    ct[0] ^= 1
    node.write_raw(b"\x04" + struct.pack(">H", len(ct)) + bytes(ct))
    with pytest.raises(noise.ChannelError):
        server.read_record()
    node.txn = 1
    node.write(b"valid later")
    with pytest.raises(noise.ChannelError, match="unreadable"):
        server.read_record()
    server.write(b"still writes")
    assert node.read() == b"still writes"


def test_frame_split_across_reads_is_reassembled(channel_pair):
    server, node = channel_pair

    class Capture:
        def __init__(self):
            self.data = bytearray()

        def sendall(self, b):
            self.data += b

    real, node.sock = node.sock, Capture()
    node.write(b"x" * 5000)
    frames, node.sock = bytes(node.sock.data), real
    for i in range(0, len(frames), 1366):  # one cut falls inside the second header
        node.write_raw(frames[i:i + 1366])
    assert server.read_record() + server.read_record() == b"x" * 5000
