#!/usr/bin/env python3
"""Loopback HTTP/1.1 peer for the event-stream client and downloader tests.

Listens on 127.0.0.1 on a free port, prints "PORT <n>" on its first line and
serves until its standard input closes (the test fixture holds the other
end, so the peer never outlives the test), or for ten minutes at most (the
seconds of TAVELIN_PEER_LIFETIME when set: a peer that many tests share
lives as long as their run). With --cert/--key it serves HTTPS.

Every response closes its connection, so each request sees a fresh one.

Event streams (chunked):
  /sse/events?n=N&delay_ms=D   N chat-like events, then "data: [DONE]".
  /sse/split                   a fixed script of events cut into many TCP
                               writes at awkward places (inside the BOM,
                               inside CR LF, inside field names).
  /sse/close_mid?abrupt=0|1    one event, then half an event; then the body
                               ends properly (0) or the connection is cut (1).
  /sse/echo[?all=1]            one event whose data describes the request:
                               method, accept, x-test, body; with all=1 also
                               "headers", every request header (names in
                               lower case).
  /sse/replay?file=F&status=C&headers=H
                               the bytes of file F as the body, with status C
                               (200) and the extra header fields of the JSON
                               object H.
      [&hold=1]                then the stream stays open (60 s at most);
      [&abort=1]               then the connection is reset.
  /sse/hold?key=K              headers and one event "held", then the stream
                               stays open until /release?key=K; then "data:
                               released" and the end.
  /sse/flood?key=K&size=S      events whose data is their number, a space
                               and S times "x" (the number also in an "id"
                               field), written as fast
                               as the client reads, until /release?key=K or
                               the client goes; /flood_stats?key=K gives JSON
                               {"written": bytes the socket took, "events": n,
                               "stalled": true while a write waits}.
  /sse/status?code=C           status C with an event-like body.
  /sse/silent                  headers, then nothing.
  /sse/huge?bytes=B            one data line of B bytes.
  /sse/slow_done?n=N&delay_ms=D  N events D ms apart, then "data: [DONE]",
                               then the stream stays open.

Downloads (Content-Length):
  /dl?key=K&size=S&seed=E      S bytes of the pattern byte i = (i*7+E) % 251,
      [&cut=N&cut_times=T]     the first T requests of key K send N bytes and
                               cut the connection;
      [&ignore_range=1]        Range is ignored (always 200 with everything);
      [&range_total=T]         T stands for the total in Content-Range;
      [&status=C]              answer with status C and a short body;
      [&piece=P&delay_ms=D]    send the body in pieces of P bytes, D ms apart.
  /stats?key=K                 JSON {"requests": n, "ranges": [...]}.
  /requests                    JSON {"count": n, "paths": [...]}: the
                               requests seen so far, this one excluded.
"""

import argparse
import asyncio
import json
import os
import socket
import ssl
import sys
import threading
import urllib.parse

from stream_plans import (close_mid_plan, head_bytes, run_async, silent_plan,
                          slow_done_plan, status_plan)

STATE = {}
RELEASE = {}
FLOOD = {}
SEEN = []


def release_event(key):
    return RELEASE.setdefault(key, asyncio.Event())


def pattern(size, seed):
    return bytes(((i * 7 + seed) % 251) for i in range(size))


async def read_request(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    method, target, _ = lines[0].split(" ", 2)
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            name, value = line.split(":", 1)
            headers[name.strip().lower()] = value.strip()
    body = b""
    length = int(headers.get("content-length", "0") or "0")
    if length:
        body = await reader.readexactly(length)
    url = urllib.parse.urlsplit(target)
    query = {k: v[0] for k, v in urllib.parse.parse_qs(url.query).items()}
    return method, url.path, query, headers, body


class Stream:
    """A chunked response body."""

    def __init__(self, writer):
        self.writer = writer

    async def start(self, status=200, ctype="text/event-stream"):
        self.writer.write(head_bytes(status, [
            ("Content-Type", ctype), ("Cache-Control", "no-cache"),
            ("Transfer-Encoding", "chunked")]))
        await self.writer.drain()

    async def send(self, data):
        if isinstance(data, str):
            data = data.encode("utf-8")
        self.writer.write(b"%x\r\n" % len(data) + data + b"\r\n")
        await self.writer.drain()

    async def send_split(self, data, cuts, pause=0.01):
        """One chunk whose bytes go out in several TCP writes."""
        if isinstance(data, str):
            data = data.encode("utf-8")
        raw = b"%x\r\n" % len(data) + data + b"\r\n"
        last = 0
        for cut in list(cuts) + [len(raw)]:
            self.writer.write(raw[last:cut])
            await self.writer.drain()
            await asyncio.sleep(pause)
            last = cut

    async def end(self):
        self.writer.write(b"0\r\n\r\n")
        await self.writer.drain()


def chat_event(i):
    text = ["Hello", " w\u00f6rld", " \u4f60\u597d", " \U0001F642", "!"][i % 5]
    return "data: " + json.dumps({"type": "text", "text": text, "seq": i},
                                 ensure_ascii=False) + "\n\n"


async def sse(path, query, method, headers, body, writer):
    s = Stream(writer)
    if path == "/sse/events":
        await s.start()
        delay = int(query.get("delay_ms", "0")) / 1000.0
        for i in range(int(query.get("n", "3"))):
            await s.send(chat_event(i))
            if delay:
                await asyncio.sleep(delay)
        await s.send("data: [DONE]\n\n")
        await s.end()
    elif path == "/sse/split":
        await s.start()
        # Mark, comment and first event, with the mark itself cut in two.
        await s.send_split(b"\xef\xbb\xbf: hi\r\nevent: one\r\ndata: a\r\n\r\n",
                           [5, 7, 16, 23])
        # CR of a CR LF at the end of one write, LF at the start of the next.
        await s.send("da")
        await s.send("ta: line1\r")
        await s.send("\ndata: line2\r")
        await s.send("\n\r")
        await s.send("\n")
        # A multi-byte character cut between writes.
        await s.send_split("data: \u4f60\u597d\n\n".encode("utf-8"), [9, 10, 12])
        await s.send("id: 7\nevent: two\ndata: {\"k\":1}\n\n")
        await s.end()
    elif path == "/sse/close_mid":
        await run_async(close_mid_plan(["data: whole\n\n"], 1, "data: partial\n",
                                       query.get("abrupt") == "1"), writer)
    elif path == "/sse/echo":
        await s.start()
        info = {"method": method, "accept": headers.get("accept", ""),
                "x-test": headers.get("x-test", ""),
                "body": body.decode("utf-8", "replace")}
        if query.get("all") == "1":
            info["headers"] = headers
        await s.send("event: echo\ndata: " + json.dumps(info) + "\n\n")
        await s.end()
    elif path == "/sse/replay":
        extra = json.loads(query.get("headers", "{}"))
        status = int(query.get("status", "200"))
        writer.write(head_bytes(status, [("Content-Type", "text/event-stream")] +
                                list(extra.items()) +
                                [("Transfer-Encoding", "chunked")]))
        await writer.drain()
        with open(query["file"], "rb") as f:
            data = f.read()
        for pos in range(0, len(data), 16384):
            await s.send(data[pos:pos + 16384])
        if query.get("hold") == "1":
            await asyncio.sleep(60)
            return
        if query.get("abort") == "1":
            await asyncio.sleep(0.05)
            writer.transport.abort()
            return
        await s.end()
    elif path == "/sse/hold":
        await s.start()
        await s.send("event: held\ndata: held\n\n")
        await release_event(query.get("key", "")).wait()
        await s.send("data: released\n\n")
        await s.end()
    elif path == "/sse/flood":
        await s.start()
        key = query.get("key", "")
        stats = FLOOD.setdefault(key, {"written": 0, "events": 0,
                                       "stalled": False})
        payload = "x" * int(query.get("size", "1024"))
        released = release_event(key)
        while not released.is_set():
            event = "id: %d\ndata: %d %s\n\n" % (stats["events"], stats["events"],
                                                 payload)
            raw = event.encode()
            writer.write(b"%x\r\n" % len(raw) + raw + b"\r\n")
            stats["stalled"] = True
            await writer.drain()
            stats["stalled"] = False
            stats["written"] += len(raw)
            if writer.transport.is_closing():
                return
            stats["events"] += 1
        await s.send("data: [DONE]\n\n")
        await s.end()
    elif path == "/sse/status":
        await run_async(status_plan(int(query.get("code", "404"))), writer)
    elif path == "/sse/silent":
        await run_async(silent_plan([], 0, 60), writer)
    elif path == "/sse/huge":
        await s.start()
        await s.send("data: " + "x" * int(query.get("bytes", "0")) + "\n\n")
        await s.end()
    elif path == "/sse/slow_done":
        delay = int(query.get("delay_ms", "0")) / 1000.0
        events = [chat_event(i) for i in range(int(query.get("n", "3")))]
        await run_async(slow_done_plan(events + ["data: [DONE]\n\n"], delay, 60),
                        writer)
    else:
        writer.write(head_bytes(404, [("Content-Length", "0")]))
        await writer.drain()


def parse_range(value, size):
    if not value or not value.startswith("bytes="):
        return None
    first, _, last = value[6:].partition("-")
    if not first.isdigit():
        return None
    start = int(first)
    end = int(last) if last.isdigit() else size - 1
    return start, min(end, size - 1)


async def download(query, headers, writer):
    key = query.get("key", "")
    state = STATE.setdefault(key, {"requests": 0, "ranges": []})
    state["requests"] += 1
    attempt = state["requests"]
    state["ranges"].append(headers.get("range"))

    if "status" in query:
        body = b"no such file"
        writer.write(head_bytes(int(query["status"]),
                                [("Content-Length", str(len(body)))]) + body)
        await writer.drain()
        return

    size = int(query.get("size", "0"))
    full = pattern(size, int(query.get("seed", "0")))
    status, body, extra = 200, full, []
    rng = None if query.get("ignore_range") == "1" else parse_range(
        headers.get("range"), size)
    if rng is not None:
        start, end = rng
        if start >= size:
            writer.write(head_bytes(416, [("Content-Range", "bytes */%d" % size),
                                          ("Content-Length", "0")]))
            await writer.drain()
            return
        status, body = 206, full[start:end + 1]
        total = query.get("range_total", str(size))
        extra = [("Content-Range", "bytes %d-%d/%s" % (start, end, total))]
    writer.write(head_bytes(status, [("Content-Type", "application/octet-stream"),
                                     ("Content-Length", str(len(body)))] + extra))
    await writer.drain()

    cut = int(query.get("cut", "-1"))
    if cut >= 0 and attempt <= int(query.get("cut_times", "1")):
        writer.write(body[:cut])
        await writer.drain()
        await asyncio.sleep(0.05)
        writer.transport.abort()
        return
    piece = int(query.get("piece", "0")) or len(body) or 1
    delay = int(query.get("delay_ms", "0")) / 1000.0
    for pos in range(0, len(body), piece):
        writer.write(body[pos:pos + piece])
        await writer.drain()
        if delay:
            await asyncio.sleep(delay)


async def handle(reader, writer):
    sock = writer.get_extra_info("socket")
    if sock is not None:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    try:
        method, path, query, headers, body = await read_request(reader)
        if path not in ("/requests", "/release", "/flood_stats"):
            SEEN.append(path)
        if path.startswith("/sse/"):
            await sse(path, query, method, headers, body, writer)
        elif path == "/dl":
            await download(query, headers, writer)
        elif path in ("/requests", "/release", "/flood_stats"):
            if path == "/release":
                release_event(query.get("key", "")).set()
                reply = {}
            elif path == "/requests":
                reply = {"count": len(SEEN), "paths": SEEN}
            else:
                reply = FLOOD.get(query.get("key", ""), {})
            data = json.dumps(reply).encode()
            writer.write(head_bytes(200, [("Content-Type", "application/json"),
                                          ("Content-Length", str(len(data)))]) + data)
            await writer.drain()
        elif path == "/stats":
            data = json.dumps(STATE.get(query.get("key", ""),
                                        {"requests": 0, "ranges": []})).encode()
            writer.write(head_bytes(200, [("Content-Type", "application/json"),
                                          ("Content-Length", str(len(data)))]) + data)
            await writer.drain()
        else:
            writer.write(head_bytes(404, [("Content-Length", "0")]))
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError, asyncio.LimitOverrunError):
        pass
    finally:
        if not writer.transport.is_closing():
            writer.close()


def exit_when_stdin_closes():
    try:
        sys.stdin.buffer.read()
    finally:
        os._exit(0)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    context = None
    if args.cert:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)
    server = await asyncio.start_server(handle, "127.0.0.1", 0, ssl=context)
    port = server.sockets[0].getsockname()[1]
    print("PORT %d" % port, flush=True)
    threading.Thread(target=exit_when_stdin_closes, daemon=True).start()
    async with server:
        await asyncio.sleep(int(os.environ.get("TAVELIN_PEER_LIFETIME", "600")))


if __name__ == "__main__":
    asyncio.run(main())
