#!/usr/bin/env python3
"""What a call needs before it can listen, asked by a plain client: the
channel's authorisation, a call id and the agent's call configuration over
one HTTPS connection (kept alive, one request after the other), then the
voice service's WebSocket handshake on a TLS connection of its own.

  plain_call_client.py --port N --ca CA.pem [--agent chat]

Prints one JSON line of milliseconds from the first connection's start:
{"ok", "auth_ms", "call_id_ms", "config_ms", "handshake_ms", "total_ms"},
each the end of its step, and "error" when a step failed. The interpreter's
start and the imports come before the clock starts; the TLS contexts are
made inside the timed part, as a client that starts a call makes them.
"""

import argparse
import base64
import hashlib
import http.client
import json
import os
import socket
import ssl
import struct
import sys
import time

AUTH = "/api/user/vomrex/getAuthInfo"
GENERATE_ID = "/api/voicecall/generateId"
CALL_CONFIG = "/api/voicecall/getCallConfig"
VOICE_PATH = "/v1/channel"
SUBPROTOCOL = "vomrex.v1"
WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
HEAD_LIMIT = 16 * 1024
# The stand-in asks for a login token only; these name a user of the run.
HEADERS = {"Content-Type": "application/json", "X-Token": "plain-client",
           "X-ID": "plain-client-user"}


def post(connection, path, body):
    connection.request("POST", path, body=json.dumps(body).encode(),
                       headers=HEADERS)
    reply = connection.getresponse()
    data = reply.read()
    if reply.status != 200:
        raise RuntimeError("%s answered %d" % (path, reply.status))
    return json.loads(data)


def handshake(port, context):
    raw = socket.create_connection(("127.0.0.1", port), timeout=10)
    raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sock = context.wrap_socket(raw, server_hostname="127.0.0.1")
    try:
        key = base64.b64encode(os.urandom(16)).decode()
        sock.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                      "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n"
                      "Sec-WebSocket-Protocol: %s\r\n\r\n" %
                      (VOICE_PATH, port, key, SUBPROTOCOL)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            data = sock.recv(4096)
            if not data or len(head) > HEAD_LIMIT:
                raise RuntimeError("no answer to the upgrade")
            head += data
        lines = head.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
        if not lines[0].startswith("HTTP/1.1 101"):
            raise RuntimeError("upgrade answered: " + lines[0])
        fields = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            fields[name.strip().lower()] = value.strip()
        accept = base64.b64encode(
            hashlib.sha1((key + WS_GUID).encode()).digest()).decode()
        if fields.get("sec-websocket-accept") != accept or \
                fields.get("sec-websocket-protocol") != SUBPROTOCOL:
            raise RuntimeError("the upgrade's answer does not check")
        done = time.perf_counter()
        # A masked close 1000, so the service ends the connection cleanly.
        mask = os.urandom(4)
        payload = struct.pack(">H", 1000)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        sock.sendall(bytes([0x88, 0x80 | len(payload)]) + mask + masked)
        return done
    finally:
        sock.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--ca", required=True)
    parser.add_argument("--agent", default="chat")
    args = parser.parse_args()

    out = {"ok": False}
    start = time.perf_counter()

    def mark(name):
        out[name] = (time.perf_counter() - start) * 1000.0

    try:
        context = ssl.create_default_context(cafile=args.ca)
        connection = http.client.HTTPSConnection("127.0.0.1", args.port,
                                                 context=context, timeout=10)
        auth = post(connection, AUTH, {})
        if auth.get("code") != 0 or not auth.get("sign"):
            raise RuntimeError("no authorisation")
        mark("auth_ms")
        call_id = post(connection, GENERATE_ID, {"agentId": args.agent})
        if not (call_id.get("data") or {}).get("voice_call_id"):
            raise RuntimeError("no call id")
        mark("call_id_ms")
        config = post(connection, CALL_CONFIG, {"agentId": args.agent})
        if config.get("code") != 0:
            raise RuntimeError("no call configuration")
        mark("config_ms")
        connection.close()
        done = handshake(args.port, ssl.create_default_context(cafile=args.ca))
        out["handshake_ms"] = (done - start) * 1000.0
        out["total_ms"] = out["handshake_ms"]
        out["ok"] = True
    except Exception as error:  # noqa: BLE001 - reported to the benchmark
        out["error"] = repr(error)
    sys.stdout.write(json.dumps(out) + "\n")
    return 0 if out["ok"] else 1


if __name__ == "__main__":
    sys.exit(main())
