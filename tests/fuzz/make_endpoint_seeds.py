#!/usr/bin/env python3
"""Writes the endpoint fuzz target's seeds into tests/fuzz/endpoint_corpus:
HTTP/2 frame sequences (after the client preface, which the target adds)
that reach the endpoint's paths: calls served inline and on workers, held
streams, refusals on headers and on the length prefix, resets, trailers,
CONTINUATION, GOAWAY. Headers are HPACK literals without indexing, so a
mutation that changes a name or value keeps the block decodable."""
import os
import struct
import sys

def frame(ftype, flags, sid, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack(">I", sid) + payload

def lit(name, value):
    n, v = name.encode(), value.encode()
    assert len(n) < 127 and len(v) < 127
    return b"\x00" + bytes([len(n)]) + n + bytes([len(v)]) + v

def headers(path, extra=(), ctype="application/grpc"):
    h = [(":method", "POST"), (":scheme", "http"), (":path", path), (":authority", "x"), ("content-type", ctype), ("te", "trailers")]
    return b"".join(lit(k, v) for k, v in list(h) + list(extra))

def grpc(msg, flag=0):
    return bytes([flag]) + struct.pack(">I", len(msg)) + msg

SETTINGS = frame(4, 0, 0)
END_HEADERS, END_STREAM = 4, 1

def call(sid, path, msg=b"", extra=(), ctype="application/grpc", flag=0):
    return frame(1, END_HEADERS, sid, headers(path, extra, ctype)) + frame(0, END_STREAM, sid, grpc(msg, flag))

# Messages as protobuf: field 1 (type_name / service) a string.
def pb_str(field, s):
    b = s.encode()
    return bytes([(field << 3) | 2, len(b)]) + b

seeds = {
    "check": SETTINGS + call(1, "/grpc.health.v1.Health/Check", pb_str(1, "plugin")),
    "schema": SETTINGS + call(1, "/tfplugin5.Provider/GetSchema"),
    "configure_worker": SETTINGS + call(1, "/tfplugin5.Provider/Configure"),
    "plan_and_read": SETTINGS + call(1, "/tfplugin5.Provider/PlanResourceChange", pb_str(1, "fz_thing"))
        + call(3, "/tfplugin5.Provider/ReadResource", pb_str(1, "fz_thing")),
    "held_streams": SETTINGS + frame(1, END_HEADERS, 1, headers("/plugin.GRPCStdio/StreamStdio")) + frame(0, END_STREAM, 1, grpc(b""))
        + frame(1, END_HEADERS, 3, headers("/grpc.health.v1.Health/Watch")) + frame(0, END_STREAM, 3, grpc(b"")),
    "broker": SETTINGS + frame(1, END_HEADERS, 1, headers("/plugin.GRPCBroker/StartStream")) + frame(0, 0, 1, grpc(b"x"))
        + frame(0, END_STREAM, 1) + frame(1, END_HEADERS | END_STREAM, 3, headers("/plugin.GRPCBroker/StartStream")),
    "refusals": SETTINGS + call(1, "/x/unknown") + call(3, "/grpc.health.v1.Health/Check", ctype="text/plain")
        + call(5, "/grpc.health.v1.Health/Check", extra=[("grpc-encoding", "gzip")])
        + call(7, "/grpc.health.v1.Health/Check", flag=1)
        + call(9, "/tfplugin5.Provider/Configure", extra=[("grpc-timeout", "1n")])
        + call(11, "/tfplugin5.Provider/Configure", extra=[("grpc-timeout", "bad")]),
    "prefix_too_large": SETTINGS + frame(1, END_HEADERS, 1, headers("/tfplugin5.Provider/PlanResourceChange"))
        + frame(0, 0, 1, b"\x00\xff\xff\xff\xff") + frame(0, END_STREAM, 1, b"tail"),
    "reset_and_goaway": SETTINGS + frame(1, END_HEADERS, 1, headers("/tfplugin5.Provider/ApplyResourceChange"))
        + frame(3, 0, 1, struct.pack(">I", 8)) + call(3, "/tfplugin5.Provider/Stop")
        + frame(7, 0, 0, struct.pack(">II", 3, 0)),
    "continuation_trailers": SETTINGS + frame(1, 0, 1, headers("/tfplugin5.Provider/GetSchema")[:40])
        + frame(9, END_HEADERS, 1, headers("/tfplugin5.Provider/GetSchema")[40:]) + frame(0, 0, 1, grpc(b""))
        + frame(1, END_HEADERS | END_STREAM, 1, lit("x-trailer", "1")),
    "two_messages_window_ping": SETTINGS + frame(8, 0, 0, struct.pack(">I", 1 << 20)) + frame(6, 0, 0, b"12345678")
        + frame(1, END_HEADERS, 1, headers("/tfplugin5.Provider/GetSchema")) + frame(0, END_STREAM, 1, grpc(b"") + grpc(b"")),
}

out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "endpoint_corpus")
os.makedirs(out, exist_ok=True)
for name, body in seeds.items():
    # The first byte sets the read size: 0 reads one byte at a time, the
    # rest 1 + 16 * b bytes.
    for prefix, tag in ((b"\xff", ""), (b"\x00", "_bytewise")):
        if tag and name not in ("check", "continuation_trailers", "prefix_too_large"):
            continue
        with open(os.path.join(out, name + tag), "wb") as f:
            f.write(prefix + body)
print(len(os.listdir(out)), "seeds in", out, file=sys.stderr)
