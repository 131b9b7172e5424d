#!/usr/bin/env python3
"""Loopback HTTP/1.1 peer that answers event-stream requests the way a
failing or lying server would, for the tests of the event-stream client and
of the chat stream.

Listens on 127.0.0.1 on a free port, prints "PORT <n>" on its first line and
serves until its standard input closes (the test holds the other end), or
for the seconds of TAVELIN_PEER_LIFETIME (120 by default) at most. Every
response closes its connection. Standard library only.

  /hostile/cut_clean     one whole event, then half an event; the chunked
                         body then ends properly.
  /hostile/reset         one whole event, then half an event; then the
                         connection is reset.
  /hostile/huge_line?mb=M  a data line of M (50) MiB without its line end,
                         written as fast as the client reads.
  /hostile/drip?every=S  a whole answer, one byte every S seconds.
  /hostile/bad_text      an event whose data is not UTF-8, one holding a
                         NUL, then a good text event and the end marker.
  /hostile/keepalive?ms=D&n=N  N comment lines D ms apart, then a text
                         event and the end marker.
  /hostile/envelope?status=C&code=K&message=T
                         the API's reply envelope {"code","message","data"}
                         as application/json with status C.
  /hostile/big_plain?kb=K  status 200, application/json, K KiB of body.
  /hostile/endless?mb=M&kb=K&ms=D  text events of K (64) KiB of answer
                         text each, D (0) ms apart, M (64) MiB of it in all,
                         then the end marker.
"""

import json
import os
import socket
import socketserver
import struct
import sys
import threading
import time
import urllib.parse

GOOD = 'data: {"type":"text","msg":"Hi"}\n\n'
DONE = "data: [DONE]\n\n"


def head(status, ctype, extra=()):
    reasons = {200: "OK", 401: "Unauthorized", 500: "Internal Server Error"}
    out = "HTTP/1.1 %d %s\r\n" % (status, reasons.get(status, "Status"))
    for name, value in [("Content-Type", ctype)] + list(extra):
        out += "%s: %s\r\n" % (name, value)
    return (out + "Connection: close\r\n\r\n").encode("latin-1")


def chunk(data):
    if isinstance(data, str):
        data = data.encode("utf-8")
    return b"%x\r\n" % len(data) + data + b"\r\n"


STREAM_HEAD = head(200, "text/event-stream",
                   [("Cache-Control", "no-cache"),
                    ("Transfer-Encoding", "chunked")])
END = b"0\r\n\r\n"


class Handler(socketserver.BaseRequestHandler):
    def read_request(self):
        data = b""
        while b"\r\n\r\n" not in data:
            piece = self.request.recv(65536)
            if not piece:
                return None
            data += piece
        head_text, _, rest = data.partition(b"\r\n\r\n")
        lines = head_text.decode("latin-1").split("\r\n")
        length = 0
        for line in lines[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "content-length":
                length = int(value.strip() or 0)
        while len(rest) < length:
            piece = self.request.recv(65536)
            if not piece:
                break
            rest += piece
        return lines[0].split(" ")[1]

    def handle(self):
        self.request.settimeout(120)
        target = self.read_request()
        if target is None:
            return
        url = urllib.parse.urlsplit(target)
        query = {k: v[0] for k, v in urllib.parse.parse_qs(url.query).items()}
        name = url.path.rsplit("/", 1)[-1]
        try:
            getattr(self, "case_" + name, self.not_found)(query)
        except (BrokenPipeError, ConnectionResetError, socket.timeout,
                OSError):
            pass

    def send(self, data):
        self.request.sendall(data)

    def not_found(self, query):
        self.send(head(404, "text/plain", [("Content-Length", "0")]))

    def case_cut_clean(self, query):
        self.send(STREAM_HEAD + chunk(GOOD) + chunk(GOOD[:12]) + END)

    def case_reset(self, query):
        self.send(STREAM_HEAD + chunk(GOOD) + chunk(GOOD[:12]))
        time.sleep(0.1)
        # A zero linger makes the close a reset.
        self.request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                struct.pack("ii", 1, 0))

    def case_huge_line(self, query):
        total = int(query.get("mb", "50")) << 20
        self.send(STREAM_HEAD + chunk("data: "))
        block = chunk(b"x" * 65536)
        sent = 0
        while sent < total:
            self.send(block)
            sent += 65536
        self.send(END)

    def case_drip(self, query):
        every = float(query.get("every", "1"))
        self.send(STREAM_HEAD)
        for byte in (GOOD + DONE).encode("utf-8"):
            self.send(chunk(bytes([byte])))
            time.sleep(every)
        self.send(END)

    def case_bad_text(self, query):
        self.send(STREAM_HEAD +
                  chunk(b'data: {"type":"text","msg":"\xff\xfe bad"}\n\n') +
                  chunk(b'data: {"type":"text","msg":"a\x00b"}\n\n') +
                  chunk(GOOD) + chunk(DONE) + END)

    def case_keepalive(self, query):
        delay = int(query.get("ms", "300")) / 1000.0
        self.send(STREAM_HEAD)
        for _ in range(int(query.get("n", "5"))):
            self.send(chunk(": keep-alive\n"))
            time.sleep(delay)
        self.send(chunk(GOOD) + chunk(DONE) + END)

    def case_envelope(self, query):
        status = int(query.get("status", "200"))
        body = json.dumps({"code": int(query.get("code", "1")),
                           "message": query.get("message", "refused"),
                           "data": None}).encode("utf-8")
        self.send(head(status, "application/json",
                       [("Content-Length", str(len(body)))]) + body)

    def case_big_plain(self, query):
        body = b'{"code":1,"message":"' + b"y" * (int(query.get("kb", "1024"))
                                                 << 10) + b'"}'
        self.send(head(200, "application/json",
                       [("Content-Length", str(len(body)))]))
        for start in range(0, len(body), 65536):
            self.send(body[start:start + 65536])

    def case_endless(self, query):
        size = int(query.get("kb", "64")) << 10
        total = int(query.get("mb", "64")) << 20
        pause = int(query.get("ms", "0")) / 1000.0
        event = chunk('data: {"type":"text","msg":"' + "x" * size + '"}\n\n')
        self.send(STREAM_HEAD)
        sent = 0
        while sent < total:
            self.send(event)
            sent += size
            if pause:
                time.sleep(pause)
        self.send(chunk(DONE) + END)


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORT %d" % server.server_address[1], flush=True)
    lifetime = float(os.environ.get("TAVELIN_PEER_LIFETIME", "120"))
    stopper = threading.Thread(target=lambda: sys.stdin.read(), daemon=True)
    stopper.start()
    stopper.join(lifetime)
    os._exit(0)


if __name__ == "__main__":
    main()
