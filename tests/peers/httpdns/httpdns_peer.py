#!/usr/bin/env python3
"""A plain-HTTP stand-in of the HTTP DNS service on 127.0.0.1.

usage: httpdns_peer.py --dir DIR

Every request is answered from DIR/reply.json, read afresh each time:

  {"status": 200,            HTTP status (default 200)
   "body": "...",            the body, sent as it is (the test encrypts it)
   "headers": {"n": "v"},    extra header fields, e.g. a Location
   "delay_ms": 0}            wait before answering

and its request target is appended as one line to DIR/requests.txt. Prints
"PORT <n>" once it listens and serves until its standard input closes.
"""

import argparse
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(os.path.join(self.server.dir, "requests.txt"), "a") as log:
            log.write(self.path + "\n")
        try:
            with open(os.path.join(self.server.dir, "reply.json")) as f:
                script = json.load(f)
        except (OSError, ValueError):
            script = {"status": 404, "body": ""}
        if script.get("delay_ms"):
            time.sleep(script["delay_ms"] / 1000.0)
        payload = script.get("body", "").encode()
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
    args = parser.parse_args()
    server = Server(("127.0.0.1", 0), Handler)
    server.dir = args.dir
    print(f"PORT {server.server_address[1]}", flush=True)
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)),
                     daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
