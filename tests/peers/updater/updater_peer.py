#!/usr/bin/env python3
"""A static file server on 127.0.0.1 for the updater tests.

Serves the files of --root by name; prints "PORT <n>" once it listens and
serves until killed. Besides the files:
  /status/<n>        status n with a short body (204 without one)
  /redirect?to=<u>   a 302 to u
A file <name>.status beside <name> holds the status <name> answers with
instead (204 without a body, others with a short one).
"""

import argparse
import http.server
import os
import sys
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    root = "."

    def log_message(self, *args):
        pass

    def send(self, status, body=b"", headers=None):
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        if status != 204:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if status != 204:
            self.wfile.write(body)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        path = url.path
        if path.startswith("/status/"):
            code = int(path.rsplit("/", 1)[1])
            self.send(code, f"status {code}".encode())
            return
        if path == "/redirect":
            to = dict(urllib.parse.parse_qsl(url.query)).get("to", "/")
            self.send(302, b"moved", {"Location": to})
            return
        name = os.path.basename(path)
        file = os.path.join(self.root, name)
        status_file = file + ".status" if name else ""
        if status_file and os.path.isfile(status_file):
            with open(status_file) as f:
                code = int(f.read().strip())
            self.send(code, f"status {code}".encode())
            return
        if not name or not os.path.isfile(file):
            self.send(404, b"not found")
            return
        with open(file, "rb") as f:
            self.send(200, f.read(), {"Content-Type": "application/octet-stream"})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    args = parser.parse_args()
    Handler.root = args.root
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(f"PORT {server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        sys.exit(0)


if __name__ == "__main__":
    main()
