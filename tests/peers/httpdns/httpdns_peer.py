#!/usr/bin/env python3
"""A plain-HTTP stand-in of the HTTP DNS service on 127.0.0.1.

usage: httpdns_peer.py --dir DIR [--port N] [--key-env NAME]

Every request is answered from DIR/reply.json, read afresh each time:

  {"status": 200,            HTTP status (default 200)
   "body": "...",            the body, sent as it is (the test encrypts it)
   "answer": "...",          or: the answer text, which the peer encrypts
   "headers": {"n": "v"},    extra header fields, e.g. a Location
   "delay_ms": 0,            wait before answering
   "hold": "name",           wait (at most 20 s) until DIR/name exists
   "hosts": {"host": {...}}} with a key: a reply of this form per queried
                             host, the rest above for any other host

and its request target is appended as one line to DIR/requests.txt.

With --key-env the DES key of the service (8 bytes) is read from that
environment variable: the queried host is decrypted from the "dn" parameter
with the openssl tool, as the service would, and appended as one line to
DIR/hosts.txt ("?" when it does not decrypt), and "answer" texts are sent
encrypted. Without the port (0) the system chooses one. Prints "PORT <n>"
once it listens and serves until its standard input closes.
"""

import argparse
import json
import os
import subprocess
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# DES lives in OpenSSL 3's legacy provider.
OPENSSL = ["openssl", "enc", "-des-ecb", "-provider", "legacy",
           "-provider", "default"]
HOLD_LIMIT_S = 20


def des(key, data, decrypt):
    """DES-ECB with PKCS#5 padding, as the client's cipher; None on failure."""
    command = OPENSSL + (["-d"] if decrypt else []) + ["-K", key.hex()]
    try:
        done = subprocess.run(command, input=data, capture_output=True,
                              timeout=10, check=False)
    except (OSError, subprocess.TimeoutExpired):
        return None
    return done.stdout if done.returncode == 0 else None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def queried_host(self):
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        try:
            cipher = bytes.fromhex(query.get("dn", [""])[0])
        except ValueError:
            return "?"
        plain = des(self.server.key, cipher, decrypt=True) if cipher else None
        return plain.decode(errors="replace") if plain is not None else "?"

    def do_GET(self):
        with open(os.path.join(self.server.dir, "requests.txt"), "a") as log:
            log.write(self.path + "\n")
        try:
            with open(os.path.join(self.server.dir, "reply.json")) as f:
                script = json.load(f)
        except (OSError, ValueError):
            script = {"status": 404, "body": ""}
        if self.server.key:
            host = self.queried_host()
            with open(os.path.join(self.server.dir, "hosts.txt"), "a") as log:
                log.write(host + "\n")
            script = script.get("hosts", {}).get(host, script)
        if script.get("hold"):
            gate = os.path.join(self.server.dir, script["hold"])
            deadline = time.monotonic() + HOLD_LIMIT_S
            while not os.path.exists(gate) and time.monotonic() < deadline:
                time.sleep(0.02)
        if script.get("delay_ms"):
            time.sleep(script["delay_ms"] / 1000.0)
        payload = script.get("body", "").encode()
        if "answer" in script and self.server.key:
            cipher = des(self.server.key, script["answer"].encode(),
                         decrypt=False)
            payload = cipher.hex().encode() if cipher is not None else b""
        self.send_response(script.get("status", 200))
        self.send_header("Content-Length", str(len(payload)))
        for name, value in script.get("headers", {}).items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(payload)


class Server(ThreadingHTTPServer):
    daemon_threads = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--key-env")
    args = parser.parse_args()
    key = b""
    if args.key_env:
        key = os.environ.get(args.key_env, "").encode()
        if len(key) != 8:
            sys.exit(f"{args.key_env} must hold an 8-byte key")
    server = Server(("127.0.0.1", args.port), Handler)
    server.dir = args.dir
    server.key = key
    print(f"PORT {server.server_address[1]}", flush=True)
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)),
                     daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
