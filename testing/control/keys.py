"""Text forms of the 32-byte keys carried in the control protocol's JSON."""

import re

_HEX64 = re.compile(r"[0-9a-fA-F]{64}")


class KeyError_(ValueError):
    pass


def parse_key(text, prefix):
    """Parses prefix + 64 hex digits; returns the 32 bytes."""
    if not isinstance(text, str) or not text.startswith(prefix):
        raise KeyError_("key must begin with %r" % prefix)
    rest = text[len(prefix):]
    if not _HEX64.fullmatch(rest):
        raise KeyError_("key after %r must be 64 hexadecimal digits" % prefix)
    return bytes.fromhex(rest)


def key_text(raw, prefix):
    return prefix + raw.hex()


def short(raw):
    """Log form of a public key: enough to tell keys apart, never a secret."""
    return raw.hex()[:8] if raw else "-"
