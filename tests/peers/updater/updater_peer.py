#!/usr/bin/env python3
"""A static file server on 127.0.0.1 for the updater tests.

Serves the files of --root by name; prints "PORT <n>" once it listens and
serves until killed. Besides the files:
  /status/<n>        status n with a short body (204 without one)
  /redirect?to=<u>   a 302 to u
  /endless/<n>       n zero bytes without a length, ended by closing
A file <name>.status beside <name> holds the status <name> answers with
instead (204 without a body, others with a short one).
A file <name>.drop holding "<n>" or "<n> <k>" fails the next n transfers of
<name> by closing the connection: before any answer, or with k, after the
headers and the first k bytes; each failed transfer counts the number down.
While a file <name>.hold exists, answers of <name> wait (60 s at most);
a request that waits so first makes the file <name>.waiting.
With --cert and --key the peer speaks HTTPS.
"""

import argparse
import http.server
import os
import ssl
import sys
import threading
import time
import urllib.parse

# One transfer at a time counts a drop file down.
DROP_LOCK = threading.Lock()


def take_drop(file):
    """None, or how many bytes of `file` to send before closing."""
    drop = file + ".drop"
    with DROP_LOCK:
        try:
            with open(drop) as f:
                words = f.read().split()
        except OSError:
            return None
        if not words or int(words[0]) <= 0:
            return None
        left = int(words[0]) - 1
        after = int(words[1]) if len(words) > 1 else -1
        with open(drop + ".new", "w") as f:
            f.write(" ".join([str(left)] + words[1:]))
        os.replace(drop + ".new", drop)
        return after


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
        if path.startswith("/endless/"):
            left = int(path.rsplit("/", 1)[1])
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Connection", "close")
            self.end_headers()
            zeros = bytes(1 << 20)
            try:
                while left > 0:
                    self.wfile.write(zeros[:min(left, len(zeros))])
                    left -= min(left, len(zeros))
            except OSError:
                pass
            self.close_connection = True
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
        deadline = time.monotonic() + 60
        if os.path.exists(file + ".hold"):
            open(file + ".waiting", "w").close()
        while os.path.exists(file + ".hold") and time.monotonic() < deadline:
            time.sleep(0.02)
        drop = take_drop(file)
        if drop is not None and drop < 0:
            self.close_connection = True
            return
        size = os.path.getsize(file)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        left = size if drop is None else min(drop, size)
        with open(file, "rb") as f:
            while left > 0:
                chunk = f.read(min(left, 1 << 20))
                if not chunk:
                    break
                self.wfile.write(chunk)
                left -= len(chunk)
        if drop is not None:
            self.wfile.flush()
            self.close_connection = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    Handler.root = args.root
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(f"PORT {server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        sys.exit(0)


if __name__ == "__main__":
    main()
