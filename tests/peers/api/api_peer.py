#!/usr/bin/env python3
"""An HTTPS API server on 127.0.0.1 for the API client tests.

usage: api_peer.py --dir DIR --cert CERT --key KEY

Replies are scripted per path (the part before "?") in DIR/replies.json,
read afresh for every request:

  {"/api/x": {"status": 200,          HTTP status (default 200)
              "body": {...},          a JSON body, or
              "text": "...",          a body sent as it is (as
                                      text/event-stream when the request
                                      accepts that)
              "headers": {"n": "v"},  extra header fields
              "hold": "name",         wait before answering until the
                                      file DIR/released-name exists
                                      (letters, digits, "_", "-"; at
                                      most 60 s), then as delay_ms
              "delay_ms": 0,          wait before answering
              "pieces": 1,            send the body in this many pieces,
              "piece_delay_ms": 0}}   waiting between them

A script may instead choose by the request's JSON body:

  {"/api/x": {"match": "key",          the body member to look at
              "cases": {"v": {...}},  the script for each text value
                                      (a whole number by its decimal text)
              "default": {...}}}      any other body (else 404)

A path without a script gets 404. A body sent in pieces whose client goes
before the last piece (also before the head) stops there, and its path is
appended to DIR/closed.jsonl as {"path": ..., "pieces_sent": n}. Every
request is appended to DIR/requests.jsonl as one JSON object: method, path, host, headers (a list of
[name, value]), body ("gunzipped_body" too, or "gunzip_error", for a body
sent with "Content-Encoding: gzip"), and "concurrent", the number of requests of the same
Host being answered at that moment, itself included. Prints "PORT <n>" once
it listens and serves until its standard input closes.
"""

import argparse
import gzip
import json
import os
import re
import select
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

lock = threading.Lock()
active = {}
HOLD_NAME = re.compile(r"[A-Za-z0-9_-]+")
HOLD_LIMIT_S = 60.0


def choose_by_body(script, body):
    try:
        value = json.loads(body.decode("utf-8")).get(script["match"])
    except (ValueError, AttributeError):
        value = None
    cases = script.get("cases", {})
    # A whole number matches its decimal text ("offset": 20 picks "20").
    if isinstance(value, int) and not isinstance(value, bool):
        value = str(value)
    if isinstance(value, str) and value in cases:
        return cases[value]
    return script.get("default")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.serve()

    def do_POST(self):
        self.serve()

    def serve(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path = self.path.split("?", 1)[0]
        host = self.headers.get("Host", "")
        with lock:
            active[host] = active.get(host, 0) + 1
            record = {
                "method": self.command,
                "path": self.path,
                "host": host,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("utf-8", "replace"),
                "concurrent": active[host],
            }
            if (self.headers.get("Content-Encoding") or "").lower() == "gzip":
                try:
                    record["gunzipped_body"] = gzip.decompress(body).decode(
                        "utf-8", "replace")
                except (OSError, EOFError) as error:
                    record["gunzip_error"] = str(error)
            # The script is read before the request shows in the log: a test
            # that waits for a request and then scripts the next one must not
            # change the answer of the request it saw.
            try:
                with open(os.path.join(self.server.dir, "replies.json")) as f:
                    script = json.load(f).get(path)
            except (OSError, ValueError):
                script = None
            with open(os.path.join(self.server.dir, "requests.jsonl"), "a") as log:
                log.write(json.dumps(record) + "\n")
        if script is not None and "match" in script:
            script = choose_by_body(script, body)
        try:
            self.answer(script)
        finally:
            with lock:
                active[host] -= 1

    def answer(self, script):
        if script is None:
            script = {"status": 404, "text": "no script"}
        if "hold" in script:
            name = script["hold"]
            if not isinstance(name, str) or not HOLD_NAME.fullmatch(name):
                # The name becomes a file name: nothing that leaves DIR.
                script = {"status": 400, "text": "bad hold name"}
            else:
                self.wait_for_release(name)
        if script.get("delay_ms"):
            time.sleep(script["delay_ms"] / 1000.0)
        if "text" in script:
            payload = script["text"].encode()
        else:
            payload = json.dumps(script.get("body", {})).encode()
        pieces = max(1, int(script.get("pieces", 1)))
        size = (len(payload) + pieces - 1) // pieces or 1
        sent = 0
        try:
            self.send_head(script, len(payload))
            for start in range(0, len(payload), size):
                if start and self.client_left(
                        script.get("piece_delay_ms", 0) / 1000.0):
                    break
                self.wfile.write(payload[start:start + size])
                self.wfile.flush()
                sent += 1
            else:
                return
        except (OSError, ssl.SSLError):
            # A client that left before the head or a piece went out shows
            # as a failed write rather than as a closed socket: it left all
            # the same, and a test waiting for that must hear it.
            if pieces == 1:
                raise
        self.close_connection = True
        with lock:
            with open(os.path.join(self.server.dir, "closed.jsonl"), "a") as log:
                log.write(json.dumps({"path": self.path, "pieces_sent": sent}) + "\n")

    def wait_for_release(self, name):
        """Until the test releases `name`; a test that never does gets its
        answer after HOLD_LIMIT_S rather than a peer stuck for good."""
        released = os.path.join(self.server.dir, "released-" + name)
        deadline = time.monotonic() + HOLD_LIMIT_S
        while not os.path.exists(released) and time.monotonic() < deadline:
            time.sleep(0.005)

    def send_head(self, script, length):
        self.send_response(script.get("status", 200))
        # A text body asked for as an event stream is sent as one, as a
        # server honouring the Accept field would; a script's own
        # Content-Type wins.
        ctype = "application/json"
        if "text" in script and "text/event-stream" in \
                self.headers.get("Accept", ""):
            ctype = "text/event-stream"
        extra = script.get("headers", {})
        for name, value in extra.items():
            if name.lower() == "content-type":
                ctype = value
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(length))
        for name, value in extra.items():
            if name.lower() != "content-type":
                self.send_header(name, value)
        self.end_headers()

    def client_left(self, seconds):
        """Waits `seconds`; true as soon as the client closes its end."""
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            readable, _, _ = select.select([self.connection], [], [], left)
            if not readable:
                return False
            self.connection.settimeout(0.05)
            try:
                if self.connection.recv(1) == b"":
                    return True
            except (socket.timeout, ssl.SSLWantReadError):
                pass
            except (OSError, ssl.SSLError):
                return True
            finally:
                self.connection.settimeout(None)


class Server(ThreadingHTTPServer):
    daemon_threads = True

    # The handshake runs in the connection's own thread, so that a client
    # that never completes it holds up nobody else.
    def finish_request(self, request, client_address):
        # The head and the body go out as separate writes: without this the
        # body would wait for the client's delayed ACK of the head.
        request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            request = self.context.wrap_socket(request, server_side=True)
        except (OSError, ssl.SSLError):
            return
        super().finish_request(request, client_address)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    args = parser.parse_args()
    server = Server(("127.0.0.1", 0), Handler)
    server.dir = args.dir
    server.context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    server.context.load_cert_chain(args.cert, args.key)
    print(f"PORT {server.server_address[1]}", flush=True)
    # Ends when the test closes our standard input (or kills us).
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
