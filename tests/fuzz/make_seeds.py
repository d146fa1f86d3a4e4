#!/usr/bin/env python3
"""Writes the large and deep seeds and regression inputs of the codec fuzz
target into corpus/. The first byte picks the expected type (see
msgpack_fuzz.cpp: 0 dynamic, 1 object, 2 set of strings, 3 list of numbers,
4 map of dynamic, 5 list of lists of maps of numbers)."""
import json
import os
import struct

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def mp_str(b):
    if isinstance(b, str):
        b = b.encode()
    n = len(b)
    if n < 32:
        return bytes([0xA0 | n]) + b
    if n < 256:
        return b"\xd9" + bytes([n]) + b
    if n < 65536:
        return b"\xda" + struct.pack(">H", n) + b
    return b"\xdb" + struct.pack(">I", n) + b


def mp_bin(b):
    return b"\xc6" + struct.pack(">I", len(b)) + b


def mp_array(items):
    n = len(items)
    head = bytes([0x90 | n]) if n < 16 else (b"\xdc" + struct.pack(">H", n) if n < 65536 else b"\xdd" + struct.pack(">I", n))
    return head + b"".join(items)


def mp_map(pairs):
    n = len(pairs)
    head = bytes([0x80 | n]) if n < 16 else b"\xde" + struct.pack(">H", n)
    return head + b"".join(mp_str(k) + v for k, v in pairs)


def mp_int(i):
    return b"\xd3" + struct.pack(">q", i)


def write(name, data):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


# Regression inputs: each once crashed or tripped a sanitizer.
deep = b"[" * 100000 + b"]" * 100000
write("crash_deep_type_text", b"\x00" + deep)  # printed whole in the error
write("crash_deep_dynamic_type_json", b"\x00" + b'{"type":' + b"[" * 20000 + b"]" * 20000 + b',"value":1}')
write("crash_deep_dynamic_type_msgpack", b"\x00" + b"\x92" + mp_bin(deep) + b"\xc0")
write("crash_string_not_utf8", b"\x02" + mp_array([b"\xa1\xff"]))
write("crash_name_not_utf8", b"\x01" + mp_map([("name", b"\xa2\xc3\x28")]))
write("ub_two_to_64", b"\x03" + mp_array([b"\xcb" + struct.pack(">d", 2.0 ** 64), b"\xcb" + struct.pack(">d", -(2.0 ** 64))]))

# Large seeds (10-60 KB), so that runs start from inputs of the sizes that
# reach these paths.
rules = [mp_map([("port", mp_int(i)), ("ids", mp_array([mp_int(j) for j in range(i % 7)]))]) for i in range(900)]
write("large_object_rules", b"\x01" + mp_map([("name", mp_str("x" * 4000)), ("rule", mp_array(rules)),
                                             ("tags", mp_array([mp_str("t%d" % i) for i in range(800)]))]))
write("large_set_strings", b"\x02" + mp_array([mp_str("é" * (i % 40) + str(i)) for i in range(1200)]))
write("large_numbers", b"\x03" + mp_array([mp_str("1" * 60 + "." + str(i)) for i in range(400)] +
                                          [b"\xcb" + struct.pack(">d", 1.5 * i) for i in range(2000)]))
nested_type = "number"
nested_value = 7
for i in range(60):
    nested_type = ["list", nested_type]
    nested_value = [nested_value, nested_value] if i < 12 else [nested_value]
type_text = json.dumps(nested_type, separators=(",", ":")).encode()
write("large_dynamic_nested_json", b"\x00" + json.dumps({"type": nested_type, "value": nested_value}).encode())
write("large_dynamic_map_json", b"\x04" + json.dumps(
    {"k%d" % i: {"type": ["map", "string"], "value": {"a%d" % j: "v" * j for j in range(10)}} for i in range(150)}).encode())
write("large_deep_lists", b"\x05" + json.dumps([[{"n%d" % j: j for j in range(20)} for _ in range(15)] for _ in range(12)]).encode())

# Large seeds of the API reply target: the status text, a newline, the body.
API = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "api", "fuzz", "corpus")


def write_api(name, status, body):
    with open(os.path.join(API, name), "wb") as f:
        f.write(status.encode() + b"\n" + body)


objects = [{"uid": "%08d-0000" % i, "name": "net-%d" % i, "type": "network", "subnet4": "10.%d.0.0" % (i % 256),
            "mask-length4": 16, "tags": [{"name": "t%d" % j} for j in range(i % 4)], "comments": None}
           for i in range(300)]
write_api("large_page", "200 OK", json.dumps({"objects": objects, "from": 1, "to": 300, "total": 300}).encode())
write_api("large_failure", "400 Bad Request", json.dumps({
    "code": "generic_err_invalid_parameter", "message": "m" * 12000,
    "errors": [{"message": "e%d " % i * 20} for i in range(200)],
    "warnings": [{"message": "w"}] * 50}).encode())
write_api("deep_within_bound", "200 OK", b'{"a":' + b"[" * 250 + b"]" * 250 + b',"pad":"' + b"p" * 20000 + b'"}')
write_api("deep_beyond_bound", "500 Internal Server Error", b'{"a":' + b"[" * 30000 + b"]" * 30000 + b"}")
