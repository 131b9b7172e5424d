#!/usr/bin/env python3
"""Loopback MCP server over HTTP with server-sent events, for the MCP tests.

Listens on 127.0.0.1 on a free port and on a second one (the decoy, which
only records), prints "PORT <n> DECOY <m>" and serves until its standard
input closes, or for ten minutes at most.

The first path segment names the scenario; the event stream is
GET /<scenario>/sse[?name=N&tools=T&list_delay_ms=D&flood=F&same=1&hold_ms=H
&before=K&refuse_over=B&refuse_status=S&refuse_text=X]. It opens with an
"endpoint" event, and every JSON-RPC message posted to that endpoint is
answered 202, its reply following as a "message" event. "name" is the server
name of the initialize reply (default "alpha"); "tools" picks the tool list
("first", default, "second", or "pair": "echo" and "sum"); "list_delay_ms"
delays the "tools/list" reply; "hold_ms" holds every post that long before it
is answered; a post of more than "refuse_over" bytes is read, recorded as
{"refused_bytes": n} and answered "refuse_status" (default 400) with the text
"refuse_text" (default "request entity too large", a second line after it);
"before" names a message sent
right before the "tools/list" reply (below). With "flood" the stream sends
F endpoint events in all, each naming a path of its own ("...&n=<i>"), or
with same=1 the first one F times. A scenario name not listed below behaves
as "ok", so a case may use its own name to tell its requests apart.

Scenarios:
  ok              endpoint "messages?session=S" (relative to the stream)
  abs_path        endpoint "/abs_path/messages?session=S"
  abs_url         endpoint "http://127.0.0.1:<port>/abs_url/messages?..."
  other_host      endpoint on host "localhost" (the same server under
                  another name); with then_good=1 the relative one follows
                  once GET /then_good is asked (below)
  other_port      endpoint on the decoy port; with then_good=1 likewise
  odd_names       events "Endpoint" and "messages" first, then the endpoint
  second_endpoint after "notifications/initialized", a second endpoint
  no_endpoint     the stream stays silent
  non_json        the initialize reply is not JSON
  string_id       the initialize reply's id is the string "abc"
  string_id_num   the initialize reply's id is the request's number as text
  init_error      the initialize reply is an error (-32602, "bad init")
  list_error      the "tools/list" reply is an error (-32000, "list failed")
  post_500        every post is answered 500 and nothing else
  big_post_reply  every post is answered 202 with a body of 1 MiB
  silent          posts answered 202, never a reply
  close_200       the stream ends at once with status 200
  close_404       the stream is answered 404

"tools/call" by tool name: "echo" and "quiet" answer one text item with the
arguments as sorted JSON; "fail_text" isError with items "" and "boom";
"fail_empty_text" isError with one empty item; "fail_no_content" isError
with no item; "no_content" no item; "error_reply" a JSON-RPC error (-32001,
"tool failed"); "slow" never answers. Any other method with an id is
answered the result {"method": <the method>}; a posted message without a
method (the client's answer to a request of the server's) is answered
nothing.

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

GET /requests (main port) gives every request seen, this one excluded, as a
JSON list of {port, method, path, headers (lower-case names), body}, in
the order they arrived. GET /sent (main port) gives every event the peer
wrote to a stream, as {scenario, event, data, sent} in the order written,
"sent" false when the client had gone: a delayed reply's moment, which
nothing the client does marks. GET /then_good (main port) sends the
relative endpoint on every stream that holds one back (then_good=1) and
answers how many it released: the case, not a clock, says when the good
endpoint follows the foreign one. GET /stats (main port) gives
{"max_concurrent_posts": n}: the most posts that were open at once.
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
SENT = []
SESSIONS = {}
# Streams holding their relative endpoint back until GET /then_good:
# (session, endpoint).
HELD_ENDPOINTS = []
NEXT_SESSION = [1]
PORTS = {}
OPEN_POSTS = [0]
MAX_OPEN_POSTS = [0]
STOP = threading.Event()

SCHEMA_TEXT = {
    "type": "object",
    "properties": {"text": {"type": "string", "description": "What to echo"}},
    "required": ["text", "missing", 5, ""],
}

FIRST_TOOLS = [
    {"name": "echo", "description": "Echo the arguments",
     "inputSchema": SCHEMA_TEXT},
    {"name": "quiet", "description": "", "inputSchema": {"type": "object"}},
    {"name": "untyped", "description": "Has an untyped property",
     "inputSchema": {"type": "object", "properties": {
         "a": {"description": "no type"}}, "required": ["a"]}},
    {"description": "a tool without a name", "inputSchema": {"type": "object"}},
    {"name": "bad_schema", "description": "not an object",
     "inputSchema": {"type": "string"}},
    {"name": "no_schema", "description": "no input schema"},
] + [
    {"name": name, "description": "Fails: " + name,
     "inputSchema": {"type": "object"}}
    for name in ("fail_text", "fail_empty_text", "fail_no_content",
                 "no_content", "error_reply", "slow")
]

SECOND_TOOLS = [
    {"name": "second_only", "description": "From the second server",
     "inputSchema": {"type": "object", "properties": {
         "n": {"type": "number", "description": "A number"}},
         "required": ["n"]}},
]


PAIR_TOOLS = [
    {"name": "echo", "description": "Echo the arguments",
     "inputSchema": {"type": "object"}},
    {"name": "sum", "description": "Add numbers",
     "inputSchema": {"type": "object", "properties": {
         "a": {"type": "number", "description": "A number"}}}},
]

TOOL_LISTS = {"second": SECOND_TOOLS, "pair": PAIR_TOOLS}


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
    def __init__(self, scenario, params):
        self.scenario = scenario
        self.params = params
        self.events = queue.Queue()
        self.initialized = 0

    def push(self, event, data):
        self.events.put((event, data))

    def reply(self, message, delay_ms=0):
        text = json.dumps(message)
        if delay_ms:
            threading.Timer(delay_ms / 1000.0, self.push,
                            ("message", text)).start()
        else:
            self.push("message", text)


def param(params, key, default=""):
    return params.get(key, [default])[0]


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
        if url.path == "/requests" and self.server is MAIN:
            with LOCK:
                body = json.dumps(RECORDS).encode()
            self.plain(200, body)
            return
        if url.path == "/sent" and self.server is MAIN:
            with LOCK:
                body = json.dumps(SENT).encode()
            self.plain(200, body)
            return
        if url.path == "/then_good" and self.server is MAIN:
            with LOCK:
                held = HELD_ENDPOINTS[:]
                HELD_ENDPOINTS.clear()
            for session, endpoint in held:
                session.push("endpoint", endpoint)
            self.plain(200, str(len(held)).encode())
            return
        if url.path == "/stats" and self.server is MAIN:
            with LOCK:
                body = json.dumps(
                    {"max_concurrent_posts": MAX_OPEN_POSTS[0]}).encode()
            self.plain(200, body)
            return
        self.record("")
        parts = url.path.strip("/").split("/")
        if self.server is not MAIN or len(parts) != 2 or parts[1] != "sse":
            self.plain(404)
            return
        scenario = parts[0]
        params = urllib.parse.parse_qs(url.query)
        if scenario == "close_404":
            self.plain(404, b"gone")
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        if scenario == "close_200":
            self.wfile.write(b"0\r\n\r\n")
            return
        with LOCK:
            sid = NEXT_SESSION[0]
            NEXT_SESSION[0] += 1
            session = Session(scenario, params)
            SESSIONS[sid] = session
        self.announce(session, sid)
        self.stream(session)

    def announce(self, session, sid):
        port = PORTS["main"]
        scenario = session.scenario
        relative = "messages?session=%d" % sid
        if scenario == "no_endpoint":
            return
        if scenario == "abs_path":
            session.push("endpoint", "/abs_path/" + relative)
        elif scenario == "abs_url":
            session.push("endpoint",
                         "http://127.0.0.1:%d/abs_url/%s" % (port, relative))
        elif scenario in ("other_host", "other_port"):
            host = ("localhost:%d" % port if scenario == "other_host"
                    else "127.0.0.1:%d" % PORTS["decoy"])
            session.push("endpoint",
                         "http://%s/%s/%s" % (host, scenario, relative))
            if param(session.params, "then_good") == "1":
                with LOCK:
                    HELD_ENDPOINTS.append((session, relative))
        elif scenario == "odd_names":
            session.push("Endpoint", "http://127.0.0.1:1/x")
            session.push("messages", "{}")
            session.push("endpoint", relative)
        else:
            session.push("endpoint", relative)
            flood = int(param(session.params, "flood", "1"))
            same = param(session.params, "same") == "1"
            for i in range(1, flood):
                session.push("endpoint", relative if same
                             else "%s&n=%d" % (relative, i))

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
            written = {"scenario": session.scenario, "event": event,
                       "data": data, "sent": True}
            try:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(payload), payload))
                self.wfile.flush()
            except OSError:
                written["sent"] = False
                return
            finally:
                with LOCK:
                    SENT.append(written)

    def do_POST(self):
        with LOCK:
            OPEN_POSTS[0] += 1
            MAX_OPEN_POSTS[0] = max(MAX_OPEN_POSTS[0], OPEN_POSTS[0])
        self.post_open = True
        try:
            self.post()
        finally:
            self.close_post()

    def close_post(self):
        # A post stops counting as open before its answer goes out: the
        # client may send its next post as soon as it reads the answer,
        # before this thread would otherwise get to count this one closed.
        if getattr(self, "post_open", False):
            self.post_open = False
            with LOCK:
                OPEN_POSTS[0] -= 1

    def send_response(self, *args, **kwargs):
        self.close_post()
        super().send_response(*args, **kwargs)

    def post(self):
        length = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(length)
        url = urllib.parse.urlsplit(self.path)
        sid = param(urllib.parse.parse_qs(url.query), "session")
        with LOCK:
            session = SESSIONS.get(int(sid)) if sid.isdigit() else None
        refuse_over = (int(param(session.params, "refuse_over", "0"))
                       if session else 0)
        if refuse_over and length > refuse_over:
            # Recorded without the body, which may be megabytes.
            self.record(json.dumps({"refused_bytes": length}))
            status = int(param(session.params, "refuse_status", "400"))
            text = param(session.params, "refuse_text",
                         "request entity too large\nat most %d bytes" %
                         refuse_over)
            self.plain(status, text.encode())
            return
        body = raw.decode("utf-8", "replace")
        self.record(body)
        if self.server is not MAIN or session is None:
            self.plain(404)
            return
        if session.scenario == "post_500":
            self.plain(500, b"broken")
            return
        if session.scenario == "big_post_reply":
            self.plain(202, b"x" * (1 << 20))
            return
        hold_ms = int(param(session.params, "hold_ms", "0"))
        if hold_ms:
            time.sleep(hold_ms / 1000.0)
        self.plain(202, b"Accepted")
        try:
            message = json.loads(body)
        except ValueError:
            return
        self.answer(session, message)

    def answer(self, session, message):
        scenario = session.scenario
        method = message.get("method")
        mid = message.get("id")
        if scenario == "silent":
            return
        if method == "notifications/initialized":
            session.initialized += 1
            if scenario == "second_endpoint" and session.initialized == 1:
                session.push("endpoint", "messages?session=%s&second=1" %
                             [k for k, v in SESSIONS.items()
                              if v is session][0])
            return
        if method == "initialize":
            if scenario == "non_json":
                session.push("message", "this is not json")
                return
            if scenario == "init_error":
                session.reply({"jsonrpc": "2.0", "id": mid, "error": {
                    "code": -32602, "message": "bad init"}})
                return
            if scenario == "string_id":
                mid = "abc"
            elif scenario == "string_id_num":
                mid = str(mid)
            session.reply({"jsonrpc": "2.0", "id": mid, "result": {
                "protocolVersion": "2024-11-05", "capabilities": {},
                "serverInfo": {"name": param(session.params, "name", "alpha"),
                               "version": "0.1"}}})
            return
        if method == "tools/list":
            if scenario == "list_error":
                session.reply({"jsonrpc": "2.0", "id": mid, "error": {
                    "code": -32000, "message": "list failed"}})
                return
            before = before_message(param(session.params, "before"), mid)
            if before is not None:
                session.reply(before)
            tools = TOOL_LISTS.get(param(session.params, "tools"), FIRST_TOOLS)
            delay = int(param(session.params, "list_delay_ms", "0"))
            session.reply({"jsonrpc": "2.0", "id": mid,
                           "result": {"tools": tools}}, delay)
            return
        if method == "tools/call":
            params = message.get("params") or {}
            name = params.get("name")
            arguments = params.get("arguments")
            if session_fault_tool(session, name, arguments, mid):
                return
            result = None
            if name in ("echo", "quiet", "second_only"):
                result = {"content": [{"type": "text", "text": json.dumps(
                    arguments, sort_keys=True)}]}
            elif name == "fail_text":
                result = {"isError": True, "content": [
                    {"type": "text", "text": ""},
                    {"type": "text", "text": "boom"}]}
            elif name == "fail_empty_text":
                result = {"isError": True,
                          "content": [{"type": "text", "text": ""}]}
            elif name == "fail_no_content":
                result = {"isError": True, "content": []}
            elif name == "no_content":
                result = {"content": []}
            elif name == "error_reply":
                session.reply({"jsonrpc": "2.0", "id": mid, "error": {
                    "code": -32001, "message": "tool failed"}})
                return
            elif name == "slow":
                return
            if result is not None:
                session.reply({"jsonrpc": "2.0", "id": mid, "result": result})
            return
        if method is not None and mid is not None:
            session.reply({"jsonrpc": "2.0", "id": mid,
                           "result": {"method": method}})


# --- Session faults: tools that test how a session holds up -----------------
#
# "tools/call" by tool name, arguments in parentheses:
#   late (delay_ms)    answers like "echo" after delay_ms, the stream silent
#                      meanwhile
#   big (bytes)        answers one text item of that many "x"
#   break_stream (delay_ms)
#                      never answers; after delay_ms the stream sends a
#                      "message" event that is not JSON


def session_fault_tool(session, name, arguments, mid):
    arguments = arguments if isinstance(arguments, dict) else {}
    if name == "late":
        text = json.dumps(arguments, sort_keys=True)
        session.reply({"jsonrpc": "2.0", "id": mid, "result": {
            "content": [{"type": "text", "text": text}]}},
            int(arguments.get("delay_ms", 0)))
        return True
    if name == "big":
        session.reply({"jsonrpc": "2.0", "id": mid, "result": {
            "content": [{"type": "text",
                         "text": "x" * int(arguments.get("bytes", 0))}]}})
        return True
    if name == "break_stream":
        threading.Timer(int(arguments.get("delay_ms", 0)) / 1000.0,
                        session.push, ("message", "not json")).start()
        return True
    return False


class Server(ThreadingHTTPServer):
    daemon_threads = True
    # Bursts of posts (a client without a bound on them) may outrun the
    # accepting thread.
    request_queue_size = 1024


def serve(server):
    server.serve_forever(poll_interval=0.1)


MAIN = Server(("127.0.0.1", 0), Handler)
DECOY = Server(("127.0.0.1", 0), Handler)


def main():
    PORTS["main"] = MAIN.server_address[1]
    PORTS["decoy"] = DECOY.server_address[1]
    for server in (MAIN, DECOY):
        threading.Thread(target=serve, args=(server,), daemon=True).start()
    print("PORT %d DECOY %d" % (PORTS["main"], PORTS["decoy"]), flush=True)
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
