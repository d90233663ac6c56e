"""Reading the node's JSON records and writing the server's answers."""

import datetime
import json

from .keys import parse_key, KeyError_

MAX_BODY = 1 << 20
CAPABILITY_VERSION = 131


class BadRequest(Exception):
    """The request cannot be served; the text goes back to the client."""


def decode_object(body):
    if len(body) > MAX_BODY:
        raise BadRequest("request body exceeds %d bytes" % MAX_BODY)
    try:
        obj = json.loads(body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError, RecursionError):
        raise BadRequest("request body is not valid JSON") from None
    if not isinstance(obj, dict):
        raise BadRequest("request body must be a JSON object")
    return obj


def field(obj, name, default=None):
    """Looks a key up without regard to letter case, as the record format says."""
    if name in obj:
        return obj[name]
    lower = name.lower()
    for k, v in obj.items():
        if k.lower() == lower:
            return v
    return default


def typed(obj, name, kind, default):
    v = field(obj, name)
    if v is None:
        return default
    if kind is int and isinstance(v, bool) or not isinstance(v, kind):
        raise BadRequest("field %s has the wrong JSON type" % name)
    return v


def key_field(obj, name, prefix, required=False):
    """Returns the key's 32 bytes, or None when absent or zero."""
    v = field(obj, name)
    if v is None or v == "":
        if required:
            raise BadRequest("field %s is required" % name)
        return None
    try:
        raw = parse_key(v, prefix)
    except KeyError_ as exc:
        raise BadRequest("field %s: %s" % (name, exc)) from None
    if raw == bytes(32):
        if required:
            raise BadRequest("field %s must not be the zero key" % name)
        return None
    return raw


def parse_time(text):
    """RFC 3339 text to an aware datetime; None for the zero time or absence."""
    if text is None or text == "":
        return None
    if not isinstance(text, str) or len(text) > 64:
        raise BadRequest("invalid time")
    t = text.strip()
    if t.endswith(("Z", "z")):
        t = t[:-1] + "+00:00"
    # Python reads at most six fractional digits.
    if "." in t:
        head, _, rest = t.partition(".")
        digits = len(rest) - len(rest.lstrip("0123456789"))
        t = head + "." + rest[:min(digits, 6)].ljust(1, "0") + rest[digits:]
    try:
        dt = datetime.datetime.fromisoformat(t)
    except ValueError:
        raise BadRequest("invalid time %r" % text[:40]) from None
    if dt.tzinfo is None:
        raise BadRequest("time without offset")
    if dt.year <= 1:
        return None
    return dt


def format_time(epoch):
    dt = datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc)
    text = dt.strftime("%Y-%m-%dT%H:%M:%S")
    frac = "%09d" % (dt.microsecond * 1000)
    frac = frac.rstrip("0")
    return text + ("." + frac if frac else "") + "Z"


def dumps(obj):
    return json.dumps(obj, separators=(",", ":"), sort_keys=True).encode()
