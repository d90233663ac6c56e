"""Responder side of the Noise IK control channel and its framed transport."""

import hashlib
import hmac
import struct
import threading

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives import serialization

PROTOCOL_NAME = b"Noise_IK_25519_ChaChaPoly_BLAKE2s"
PROLOGUE_PREFIX = b"Corvane Control Protocol v"

MSG_INITIATION = 1
MSG_RESPONSE = 2
MSG_ERROR = 3
MSG_RECORD = 4

HEADER_LEN = 3
MAX_MESSAGE_SIZE = 4096
MAX_CIPHERTEXT_SIZE = MAX_MESSAGE_SIZE - HEADER_LEN
MAX_PLAINTEXT_SIZE = MAX_CIPHERTEXT_SIZE - 16
INITIATION_LEN = 101
RESPONSE_LEN = 51
MAX_ERROR_TEXT = MAX_MESSAGE_SIZE - HEADER_LEN
ZERO_NONCE = bytes(12)


class HandshakeError(Exception):
    """The initiation could not be accepted; the text is safe to send to the client."""


class ChannelError(Exception):
    """The transport broke (bad frame, failed decryption, closed stream)."""


def blake2s(data):
    return hashlib.blake2s(data).digest()


def hkdf2(ck, ikm):
    """HKDF with HMAC-BLAKE2s and empty info: the two 32-byte outputs."""
    temp = hmac.new(ck, ikm, hashlib.blake2s).digest()
    out1 = hmac.new(temp, b"\x01", hashlib.blake2s).digest()
    out2 = hmac.new(temp, out1 + b"\x02", hashlib.blake2s).digest()
    return out1, out2


def raw_private(key):
    return key.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                             serialization.NoEncryption())


def raw_public(key):
    return key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def clamp(b):
    b = bytearray(b)
    b[0] &= 248
    b[31] &= 127
    b[31] |= 64
    return bytes(b)


def private_from_bytes(b):
    return X25519PrivateKey.from_private_bytes(b)


def dh(priv, pub_bytes):
    try:
        out = priv.exchange(X25519PublicKey.from_public_bytes(pub_bytes))
    except ValueError as exc:  # low-order point gives an all-zero result
        raise HandshakeError("computing X25519: %s" % exc) from None
    if out == bytes(32):
        raise HandshakeError("computing X25519: all-zero result")
    return out


class _Symmetric:
    def __init__(self, prologue, responder_static_pub):
        self.h = blake2s(PROTOCOL_NAME)
        self.ck = self.h
        self.mix_hash(prologue)
        self.mix_hash(responder_static_pub)

    def mix_hash(self, data):
        self.h = blake2s(self.h + data)

    def mix_dh(self, priv, pub_bytes):
        self.ck, k = hkdf2(self.ck, dh(priv, pub_bytes))
        return ChaCha20Poly1305(k)

    def encrypt_and_hash(self, aead, plaintext):
        ct = aead.encrypt(ZERO_NONCE, plaintext, self.h)
        self.mix_hash(ct)
        return ct

    def decrypt_and_hash(self, aead, ciphertext):
        try:
            pt = aead.decrypt(ZERO_NONCE, ciphertext, self.h)
        except InvalidTag:
            raise HandshakeError("decrypting handshake: authentication failed") from None
        self.mix_hash(ciphertext)
        return pt


def error_message(text):
    """A type-3 answer carrying text, cut to what one message can hold."""
    data = text.encode("utf-8", "replace")[:MAX_ERROR_TEXT]
    return struct.pack(">BH", MSG_ERROR, len(data)) + data


def respond(initiation, static_priv, ephemeral_priv=None):
    """Accepts a 101-byte initiation.

    Returns (response bytes, client machine public key, version, transport keys
    (receive, transmit), handshake hash). Raises HandshakeError for anything the
    client got wrong.
    """
    if len(initiation) != INITIATION_LEN:
        raise HandshakeError("initiation has %d bytes, want %d" % (len(initiation), INITIATION_LEN))
    version, mtype, length = struct.unpack(">HBH", initiation[:5])
    if mtype != MSG_INITIATION:
        raise HandshakeError("unexpected message type %d, want %d" % (mtype, MSG_INITIATION))
    if length != INITIATION_LEN - 5:
        raise HandshakeError("wrong length %d for initiation" % length)
    e_pub = initiation[5:37]
    machine_ct = initiation[37:85]
    tag = initiation[85:101]

    s = _Symmetric(PROLOGUE_PREFIX + str(version).encode(), raw_public(static_priv))
    s.mix_hash(e_pub)
    machine_pub = s.decrypt_and_hash(s.mix_dh(static_priv, e_pub), machine_ct)
    s.decrypt_and_hash(s.mix_dh(static_priv, machine_pub), tag)

    if ephemeral_priv is None:
        ephemeral_priv = X25519PrivateKey.generate()
    re_pub = raw_public(ephemeral_priv)
    s.mix_hash(re_pub)
    s.mix_dh(ephemeral_priv, e_pub)  # ee
    resp_tag = s.encrypt_and_hash(s.mix_dh(ephemeral_priv, machine_pub), b"")  # se
    k1, k2 = hkdf2(s.ck, b"")
    response = struct.pack(">BH", MSG_RESPONSE, 48) + re_pub + resp_tag
    # The initiator sends with k1 and receives with k2.
    return response, machine_pub, version, (k1, k2), s.h


class _CipherState:
    def __init__(self, key):
        self.aead = ChaCha20Poly1305(key)
        self.n = 0

    def nonce(self):
        if self.n >= 2 ** 64 - 1:
            raise ChannelError("cipher exhausted, no more nonces available for current key")
        nonce = bytes(4) + struct.pack(">Q", self.n)
        self.n += 1
        return nonce


class Channel:
    """An established channel over a socket-like object (recv/sendall/close)."""

    def __init__(self, sock, rx_key, tx_key, pending=b""):
        self.sock = sock
        self._rx = _CipherState(rx_key)
        self._tx = _CipherState(tx_key)
        self._rbuf = bytearray(pending)
        self._rlock = threading.Lock()
        self._wlock = threading.Lock()
        self._broken_rx = False

    def _fill(self, n):
        while len(self._rbuf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ChannelError("connection closed")
            self._rbuf += chunk

    def read_record(self):
        """Returns the plaintext of the next non-empty record."""
        with self._rlock:
            while True:
                if self._broken_rx:
                    raise ChannelError("channel unreadable after a failed decryption")
                self._fill(HEADER_LEN)
                mtype, length = struct.unpack(">BH", self._rbuf[:HEADER_LEN])
                if HEADER_LEN + length > MAX_MESSAGE_SIZE:
                    raise ChannelError("frame of %d bytes exceeds the maximum" % (HEADER_LEN + length))
                if mtype != MSG_RECORD:
                    raise ChannelError("received message with unexpected type %d, want %d" % (mtype, MSG_RECORD))
                self._fill(HEADER_LEN + length)
                ct = bytes(self._rbuf[HEADER_LEN:HEADER_LEN + length])
                del self._rbuf[:HEADER_LEN + length]
                try:
                    pt = self._rx.aead.decrypt(self._rx.nonce(), ct, None)
                except InvalidTag:
                    self._broken_rx = True
                    raise ChannelError("record failed authentication") from None
                if pt:
                    return pt

    def write(self, data):
        with self._wlock:
            view = memoryview(data)
            for off in range(0, len(view), MAX_PLAINTEXT_SIZE):
                chunk = bytes(view[off:off + MAX_PLAINTEXT_SIZE])
                ct = self._tx.aead.encrypt(self._tx.nonce(), chunk, None)
                self.sock.sendall(struct.pack(">BH", MSG_RECORD, len(ct)) + ct)
