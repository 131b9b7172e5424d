#!/usr/bin/env python3
"""The mock backend and the mock socket server on one 127.0.0.1 port.

usage: mock_backend.py --dir DIR

A connection whose first bytes are an HTTP method is served as HTTP: POST
/mock-tools-be/client-cgi and /mock-tools-be/client-pb answer from
DIR/script.json, read afresh for every exchange: {"cgi": [...], "pb": [...]}
lists answers, the n-th exchange of a path (in the order of the records in
DIR/exchanges.jsonl) taking the n-th answer (the last one once the list runs
out; an echo with "hit_mock_rule" "-1" when the list is empty). "pb_send" and "pb_recv", when present, are the lists of the
client-pb exchanges whose "send" header is "1" and "0", each counted on its
own:

  {"status": 200,          HTTP status (default 200)
   "hit": "2",             "hit_mock_rule" (absent when null)
   "envelope": {...},      the body as JSON, or
   "text": "...",          the body as it is, or
   "size": n,              a body of n bytes of "x", or
   "none": true,           no body at all
   "echo": true,           the request's own envelope back
   "delay_ms": 0,          wait before answering
   "headers": [["n", "v"]]} more answer headers, in this order

Every exchange is appended to DIR/exchanges.jsonl: path, headers (a list of
[name, value]), body (text), envelope (the body as JSON, or null) and "at",
the peer's monotonic seconds when the request had arrived.

Any other connection speaks the 8-byte frame (little-endian type, length,
body): every frame received is appended to DIR/frames.jsonl as {"conn": n,
"type": t, "body": text}; once a connection's first frame has arrived, the
chunks listed for it in DIR/socket.json ({"connections": [["hex", ...],
...]}) are written, one write each, with "gap_ms" between them. Prints
"PORT <n>" once it listens and serves until its standard input closes.
"""

import argparse
import json
import os
import socket
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler

lock = threading.Lock()
counts = {}
connections = [0]
args = None


def read_json(name, default):
    try:
        with open(os.path.join(args.dir, name)) as f:
            return json.load(f)
    except (OSError, ValueError):
        return default


EXCHANGES = "exchanges.jsonl"


def write(name, record):
    with open(os.path.join(args.dir, name), "a") as f:
        f.write(json.dumps(record) + "\n")


def append(name, record):
    with lock:
        write(name, record)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path = self.path.split("?", 1)[0]
        try:
            envelope = json.loads(body)
        except ValueError:
            envelope = None
        record = {
            "path": path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", "replace"),
            "envelope": envelope,
            "at": time.monotonic(),
        }
        key = {"/mock-tools-be/client-cgi": "cgi",
               "/mock-tools-be/client-pb": "pb"}.get(path)
        if key is None:
            append(EXCHANGES, record)
            self.answer(404, None, b"")
            return
        script = read_json("script.json", {})
        answers = script.get(key, [])
        kind = ""
        if isinstance(envelope, dict) and isinstance(
                envelope.get("headers"), dict):
            kind = envelope["headers"].get("x-sse-res-type", "")
        by_type = script.get(key + "_by_type", {})
        if key == "pb":
            direction = "pb_send" if self.headers.get("send") == "1" \
                else "pb_recv"
            if direction in script:
                key = direction
                answers = script[direction]
        # The exchange is recorded and takes its place in the count at one
        # go: a client that saw n exchanges recorded knows their answers are
        # taken, whatever thread of this peer runs first afterwards.
        with lock:
            n = counts.get(key, 0)
            counts[key] = n + 1
            write(EXCHANGES, record)
        if kind in by_type:
            answer = by_type[kind]
        elif answers:
            answer = answers[min(n, len(answers) - 1)]
        else:
            answer = {"echo": True, "hit": "-1"}
        time.sleep(answer.get("delay_ms", 0) / 1000.0)
        if answer.get("none"):
            data = None
        elif answer.get("echo"):
            data = json.dumps(envelope).encode()
        elif "text" in answer:
            data = answer["text"].encode()
        elif "size" in answer:
            data = b"x" * answer["size"]
        else:
            data = json.dumps(answer.get("envelope", {})).encode()
        self.answer(answer.get("status", 200), answer.get("hit"), data,
                    answer.get("headers", []))

    def answer(self, status, hit, data, extra=()):
        self.send_response(status)
        if hit is not None:
            self.send_header("hit_mock_rule", hit)
        for name, value in extra:
            self.send_header(name, value)
        if data is None:
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        try:
            self.wfile.write(data)
        except OSError:
            pass


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        piece = conn.recv(n - len(data))
        if not piece:
            return None
        data += piece
    return data


def serve_frames(conn):
    with lock:
        index = connections[0]
        connections[0] += 1
    first = True
    try:
        while True:
            head = read_exact(conn, 8)
            if head is None:
                return
            kind, length = struct.unpack("<II", head)
            body = read_exact(conn, length) if length else b""
            if body is None:
                return
            append("frames.jsonl", {"conn": index, "type": kind,
                                    "body": body.decode("utf-8", "replace")})
            if first:
                first = False
                plan = read_json("socket.json", {})
                lists = plan.get("connections", [])
                for chunk in (lists[index] if index < len(lists) else []):
                    conn.sendall(bytes.fromhex(chunk))
                    time.sleep(plan.get("gap_ms", 0) / 1000.0)
    except OSError:
        return
    finally:
        conn.close()


def serve(conn, addr, server):
    try:
        start = conn.recv(4, socket.MSG_PEEK)
    except OSError:
        conn.close()
        return
    if start[:4] in (b"POST", b"GET "):
        try:
            Handler(conn, addr, server)
        except OSError:
            pass
        finally:
            conn.close()
    else:
        serve_frames(conn)


def main():
    global args
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    args = parser.parse_args()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)

    class Server:
        server_name = "127.0.0.1"
        server_port = listener.getsockname()[1]

    def accept():
        while True:
            try:
                conn, addr = listener.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(conn, addr, Server()),
                             daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    print("PORT %d" % listener.getsockname()[1], flush=True)
    sys.stdin.read()
    listener.close()


if __name__ == "__main__":
    main()
