#!/usr/bin/python3
"""Independent ETag of a small warning state, for the health tracker's test.

The ETag is the lowercase hex SHA-256 of the state's JSON form (ETag itself left out), as the
JSON writer puts it: compact, object keys in field order, map keys sorted, the usual escapes of
<, > and & as \\u003c, \\u003e and \\u0026, followed by one newline.

Run: /usr/bin/python3 src/health/testdata/etag.py   (prints the JSON line and the ETag)
It printed a5db3696b4b34bda9c0c8006d1de191e198f4d4e1404f61b10687459ee7aeba4, the constant that
state_test.cpp compares against.
"""
import hashlib
import json


def go_json(value):
    text = json.dumps(value, separators=(",", ":"), ensure_ascii=False)
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


# Field order of the record; Args is a map, so its keys are sorted.
state = {
    "WarnableCode": "derp-timed-out",
    "Severity": "medium",
    "Title": "Relay server timed out",
    "Text": "Corvane hasn't heard from the 'Frankfurt <fra>' relay server in 2m6s. & more",
    "BrokenSince": "2023-11-14T22:13:20.5Z",
    "Args": dict(sorted({
        "duration": "2m6s",
        "derp-region-name": "Frankfurt <fra>",
        "derp-region-id": "7",
    }.items())),
    "DependsOn": ["network-status", "warming-up"],
    "ImpactsConnectivity": True,
}

data = (go_json(state) + "\n").encode("utf-8")
print(data.decode("utf-8"), end="")
print(hashlib.sha256(data).hexdigest())
