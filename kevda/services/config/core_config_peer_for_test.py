#!/usr/bin/env python3
"""A loopback API server for the core configuration tests.

Serves GET /api/v3/config/appCoreConfig from files in --dir, read afresh on
every request: "auth.json" when the request carries an X-Token header,
"anon.json" otherwise. Each file is {"status": <HTTP status>,
"delay_ms": <optional wait before answering>, "body": <JSON envelope>}.
Every request is appended to "requests.log" as one line: "anon" or
"auth <token>". With --cert and --key it serves HTTPS. Prints "PORT <n>"
once it listens.
"""

import argparse
import json
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path != "/api/v3/config/appCoreConfig":
            self.answer(404, b"not found")
            return
        token = self.headers.get("X-Token")
        kind = "auth" if token else "anon"
        with lock:
            with open(os.path.join(self.server.dir, "requests.log"), "a") as log:
                log.write(("auth " + token if token else "anon") + "\n")
            try:
                with open(os.path.join(self.server.dir, kind + ".json")) as f:
                    reply = json.load(f)
            except (OSError, ValueError):
                reply = {"status": 500, "body": {"code": 1}}
        if reply.get("delay_ms"):
            time.sleep(reply["delay_ms"] / 1000.0)
        self.answer(reply.get("status", 200), json.dumps(reply.get("body", {})).encode())

    def answer(self, status, body):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.dir = args.dir
    if args.cert:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    # Ends when the test closes our standard input (or kills us).
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
