#!/usr/bin/env python3
"""Loopback MCP server over HTTP with server-sent events that misbehaves, for
the MCP client's tests.

Listens on 127.0.0.1 on a free port, prints "PORT <n>" and serves until its
standard input closes, or for ten minutes at most.

The event stream is GET /<name>/sse[?flood=N&same=1&hold_ms=H&before=K]; the
name only tells the cases' requests apart. The stream opens with the
"endpoint" event "messages?session=S"; with flood=N, N endpoint events in
all, each naming a path of its own ("...&n=<i>"), or with same=1 the first
one N times. Every post is answered 202, after H ms with hold_ms; what a
request asks follows as a "message" event:
  initialize    the handshake's result
  tools/list    first the message K of before= (below, with the listing's
                id where it takes one), then the listing of "echo" and "sum"
  notifications nothing
  other methods with an id: the result {"method": <the method>}
A posted message without a method (the client's answer to a request of the
server's) is answered nothing.

Messages before the listing (before=K):
  request_same_id           request "sampling/createMessage", the listing's id
  request_same_id_as_text   request "roots/list", the listing's id as text
  request_with_result       request "roots/list" that also carries a result
                            with no tools, the listing's id
  request_string_id         request "elicitation/create", id "srv-1"
  request_method_not_string "method": 5, the listing's id, a result
  ping                      request "ping", the listing's id
  notification              notification "notifications/message"
  notification_with_result  notification "notifications/tools/list_changed"
                            that also carries a result with no tools

GET /requests gives every request seen, this one excluded, in the order they
arrived, as a JSON list of {port, method, path, headers (lower-case names),
body}. GET /stats gives {"max_concurrent_posts": n}: the most posts that
were open at once.
"""

import json
import queue
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
RECORDS = []
SESSIONS = {}
NEXT_SESSION = [1]
OPEN_POSTS = [0]
MAX_OPEN_POSTS = [0]
STOP = threading.Event()

TOOLS = [
    {"name": "echo", "description": "Echo the arguments",
     "inputSchema": {"type": "object"}},
    {"name": "sum", "description": "Add numbers",
     "inputSchema": {"type": "object", "properties": {
         "a": {"type": "number", "description": "A number"}}}},
]


def before_message(kind, mid):
    if kind == "request_same_id":
        return {"jsonrpc": "2.0", "id": mid,
                "method": "sampling/createMessage",
                "params": {"messages": [], "maxTokens": 1}}
    if kind == "request_same_id_as_text":
        return {"jsonrpc": "2.0", "id": str(mid), "method": "roots/list"}
    if kind == "request_with_result":
        return {"jsonrpc": "2.0", "id": mid, "method": "roots/list",
                "result": {"tools": []}}
    if kind == "request_string_id":
        return {"jsonrpc": "2.0", "id": "srv-1",
                "method": "elicitation/create", "params": {}}
    if kind == "request_method_not_string":
        return {"jsonrpc": "2.0", "id": mid, "method": 5,
                "result": {"tools": []}}
    if kind == "ping":
        return {"jsonrpc": "2.0", "id": mid, "method": "ping"}
    if kind == "notification":
        return {"jsonrpc": "2.0", "method": "notifications/message",
                "params": {"level": "info", "data": "hello"}}
    if kind == "notification_with_result":
        return {"jsonrpc": "2.0", "method": "notifications/tools/list_changed",
                "result": {"tools": []}}
    return None


class Session:
    def __init__(self, params):
        self.params = params
        self.events = queue.Queue()

    def param(self, key, default=""):
        return self.params.get(key, [default])[0]

    def push(self, event, data):
        self.events.put((event, data))

    def reply(self, message):
        self.push("message", json.dumps(message))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self, body):
        with LOCK:
            RECORDS.append({
                "port": self.server.server_address[1],
                "method": self.command,
                "path": self.path,
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "body": body,
            })

    def plain(self, status, body=b""):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/requests":
            with LOCK:
                body = json.dumps(RECORDS).encode()
            self.plain(200, body)
            return
        if url.path == "/stats":
            with LOCK:
                body = json.dumps(
                    {"max_concurrent_posts": MAX_OPEN_POSTS[0]}).encode()
            self.plain(200, body)
            return
        self.record("")
        parts = url.path.strip("/").split("/")
        if len(parts) != 2 or parts[1] != "sse":
            self.plain(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        with LOCK:
            sid = NEXT_SESSION[0]
            NEXT_SESSION[0] += 1
            session = Session(urllib.parse.parse_qs(url.query))
            SESSIONS[sid] = session
        endpoint = "messages?session=%d" % sid
        session.push("endpoint", endpoint)
        flood = int(session.param("flood", "1"))
        for i in range(1, flood):
            session.push("endpoint", endpoint if session.param("same") == "1"
                         else "%s&n=%d" % (endpoint, i))
        self.stream(session)

    def stream(self, session):
        while not STOP.is_set():
            try:
                event, data = session.events.get(timeout=0.2)
            except queue.Empty:
                continue
            lines = "event: %s\n" % event
            for line in data.split("\n"):
                lines += "data: %s\n" % line
            payload = (lines + "\n").encode()
            try:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(payload), payload))
                self.wfile.flush()
            except OSError:
                return

    def do_POST(self):
        with LOCK:
            OPEN_POSTS[0] += 1
            MAX_OPEN_POSTS[0] = max(MAX_OPEN_POSTS[0], OPEN_POSTS[0])
        try:
            self.post()
        finally:
            with LOCK:
                OPEN_POSTS[0] -= 1

    def post(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8", "replace")
        self.record(body)
        url = urllib.parse.urlsplit(self.path)
        sid = urllib.parse.parse_qs(url.query).get("session", [""])[0]
        with LOCK:
            session = SESSIONS.get(int(sid)) if sid.isdigit() else None
        if session is None:
            self.plain(404)
            return
        hold_ms = int(session.param("hold_ms", "0"))
        if hold_ms:
            time.sleep(hold_ms / 1000.0)
        self.plain(202, b"Accepted")
        try:
            message = json.loads(body)
        except ValueError:
            return
        self.answer(session, message)

    def answer(self, session, message):
        method = message.get("method")
        mid = message.get("id")
        if method is None or mid is None:
            return
        if method == "initialize":
            session.reply({"jsonrpc": "2.0", "id": mid, "result": {
                "protocolVersion": "2024-11-05", "capabilities": {},
                "serverInfo": {"name": "liar", "version": "0.1"}}})
            return
        if method == "tools/list":
            before = before_message(session.param("before"), mid)
            if before is not None:
                session.reply(before)
            session.reply({"jsonrpc": "2.0", "id": mid,
                           "result": {"tools": TOOLS}})
            return
        session.reply({"jsonrpc": "2.0", "id": mid,
                       "result": {"method": method}})


class Server(ThreadingHTTPServer):
    daemon_threads = True
    # Bursts of posts (a client without a bound on them) may outrun the
    # accepting thread.
    request_queue_size = 1024


def main():
    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, kwargs={
        "poll_interval": 0.1}, daemon=True).start()
    print("PORT %d" % server.server_address[1], flush=True)
    deadline = time.time() + 600

    def watch_stdin():
        sys.stdin.read()
        STOP.set()

    threading.Thread(target=watch_stdin, daemon=True).start()
    while not STOP.is_set() and time.time() < deadline:
        STOP.wait(0.2)
    STOP.set()


if __name__ == "__main__":
    main()
