#!/usr/bin/env python3
"""A small HTTP/1.1 server on 127.0.0.1 (or --bind) for the network tests.

It speaks just enough HTTP/1.1 by hand to misbehave on purpose: malformed
chunks, resets, stalls, early closes. Prints "PORT <n>" once it listens and
serves until killed. With --cert/--key it serves HTTPS.

Routes (query parameters in brackets):
  /hello                 200 "hello"
  /echo                  the request body back; X-Method: the method
  /headers               the request's header lines, one per line
  /status/<n>            status n, body "status n"
  /connections           how many TCP connections were accepted so far
  /chunked               a chunked body of three pieces
  /bad-chunk             a chunked body with a malformed chunk size
  /slow[?pieces&delay]   a chunked body, one piece every delay ms
  /big[?size]            a body of size bytes
  /stream[?size]         a body of size bytes, written 64 KiB at a time as
                         fast as the client reads
  /eof-body              a body without length, ended by closing
  /endless[?size]        zeros without length, size bytes (256 MiB when not
                         given) as fast as the client reads, then closed
  /eof-body-truncated    a body without length, ended by closing the TCP
                         connection without TLS's close_notify
  /close-early           Content-Length 100, 10 bytes, then close
  /reset                 closes the connection with a reset
  /stall                 answers nothing
  /huge-header           a header block larger than any client allows
  /redirect[?to&status]  a redirect to `to` (default /hello)
  /redirect-loop         a redirect to itself
  /interim               a 100 Continue, then 200 "after interim"
  /alt-svc[?value]       200 with an Alt-Svc field (of that value)
  /close                 200 "bye" with Connection: close
  /drop-next             200 "armed"; the next request on this connection
                         is answered by closing it
  /tally[?key]           a GET: how many other requests named this key so
                         far; any other method counts one and gets "counted"
  /files/<name>[?cut|stall]
                         the file <name> of --files, whole (a Range of
                         "bytes=N-" answered with 206 and the rest); with
                         cut, half of it under the full Content-Length and a
                         closed connection (cut_once: only the first time);
                         with stall, half of it and then nothing; 404 "not
                         found" when there is no such file; every name asked
                         for, with the Range asked, is appended to
                         --files/requests.log
"""

import argparse
import asyncio
import os
import socket
import ssl
import struct
import sys
import urllib.parse

connections = 0
tallies = {}


def response(status, body=b"", headers=None, reason="OK"):
    lines = [f"HTTP/1.1 {status} {reason}"]
    fields = {"Content-Length": str(len(body))}
    fields.update(headers or {})
    for name, value in fields.items():
        if value is not None:
            lines.append(f"{name}: {value}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


async def read_request(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    method, target, _ = lines[0].split(" ", 2)
    headers = []
    for line in lines[1:]:
        if line:
            name, value = line.split(":", 1)
            headers.append((name.strip(), value.strip()))
    length = 0
    for name, value in headers:
        if name.lower() == "content-length":
            length = int(value)
    body = await reader.readexactly(length) if length else b""
    return method, target, headers, body


def reset(writer):
    sock = writer.get_extra_info("socket")
    if sock is not None:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    writer.transport.abort()


files_dir = None
cut_done = set()


async def serve_file(writer, path, query, headers):
    """Answers a /files/ request; False when the connection must end."""
    name = urllib.parse.unquote(path[len("/files/"):])
    asked = [v for n, v in headers if n.lower() == "range"]
    with open(os.path.join(files_dir, "requests.log"), "a") as log:
        log.write(" ".join([name] + asked) + "\n")
    full = os.path.realpath(os.path.join(files_dir, name))
    if (not full.startswith(os.path.realpath(files_dir) + os.sep)
            or not os.path.isfile(full)):
        writer.write(response(404, b"not found", reason="Not Found"))
        return True
    with open(full, "rb") as f:
        body = f.read()
    cut = "cut" in query or ("cut_once" in query and name not in cut_done)
    if cut or "stall" in query:
        cut_done.add(name)
        writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body))
        writer.write(body[: len(body) // 2])
        await writer.drain()
        if "stall" in query:
            await asyncio.sleep(3600)
        writer.transport.abort()
        return False
    first = 0
    for n, v in headers:
        if n.lower() == "range" and v.startswith("bytes=") and v.endswith("-"):
            first = int(v[len("bytes="):-1])
    if 0 < first < len(body):
        writer.write(response(206, body[first:], {
            "Content-Range": f"bytes {first}-{len(body) - 1}/{len(body)}"},
            reason="Partial Content"))
    else:
        writer.write(response(200, body))
    return True


async def serve(reader, writer):
    global connections
    connections += 1
    drop_next = False
    try:
        while True:
            try:
                method, target, headers, body = await read_request(reader)
            except (asyncio.IncompleteReadError, ConnectionError, ValueError):
                return
            if drop_next:
                return
            url = urllib.parse.urlsplit(target)
            query = dict(urllib.parse.parse_qsl(url.query))
            path = url.path
            keep = not any(n.lower() == "connection" and v.lower() == "close"
                           for n, v in headers)
            if path == "/hello":
                writer.write(response(200, b"hello"))
            elif path == "/echo":
                writer.write(response(200, body, {"X-Method": method}))
            elif path == "/headers":
                text = "".join(f"{n}: {v}\n" for n, v in headers).encode()
                writer.write(response(200, text))
            elif path.startswith("/status/"):
                code = int(path.rsplit("/", 1)[1])
                writer.write(response(code, f"status {code}".encode(), reason="X"))
            elif path == "/connections":
                writer.write(response(200, str(connections).encode()))
            elif path == "/chunked":
                writer.write(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                             b"5\r\nhello\r\n1\r\n \r\n5;ext=1\r\nworld\r\n0\r\n\r\n")
            elif path == "/bad-chunk":
                writer.write(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                             b"5\r\nhello\r\nzz\r\nworld\r\n0\r\n\r\n")
                await writer.drain()
                return
            elif path == "/slow":
                pieces = int(query.get("pieces", "5"))
                delay = int(query.get("delay", "50")) / 1000
                writer.write(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
                for i in range(pieces):
                    await writer.drain()
                    await asyncio.sleep(delay)
                    piece = f"piece{i};".encode()
                    writer.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                writer.write(b"0\r\n\r\n")
            elif path == "/big":
                size = int(query.get("size", "1000000"))
                writer.write(response(200, b"x" * size))
            elif path == "/stream":
                size = int(query.get("size", "1000000"))
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % size)
                piece = b"x" * 65536
                sent = 0
                while sent < size:
                    n = min(len(piece), size - sent)
                    writer.write(piece[:n])
                    await writer.drain()
                    sent += n
            elif path == "/endless":
                size = int(query.get("size", str(256 << 20)))
                writer.write(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")
                piece = bytes(65536)
                sent = 0
                while sent < size:
                    n = min(len(piece), size - sent)
                    writer.write(piece[:n])
                    await writer.drain()
                    sent += n
                return
            elif path == "/eof-body":
                writer.write(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end")
                await writer.drain()
                return
            elif path == "/eof-body-truncated":
                writer.write(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end")
                await writer.drain()
                # Under TLS, abort() skips the shutdown alert: the peer sees a
                # bare TCP close, as when someone on the path cuts the stream.
                writer.transport.abort()
                return
            elif path == "/eof-body-reset":
                # A body that runs until the end, cut by a reset.
                writer.write(b"HTTP/1.1 200 OK\r\n\r\npartial")
                await writer.drain()
                await asyncio.sleep(0.2)
                reset(writer)
                return
            elif path == "/close-early":
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789")
                await writer.drain()
                return
            elif path == "/reset":
                reset(writer)
                return
            elif path == "/stall":
                await asyncio.sleep(3600)
                return
            elif path == "/huge-header":
                filler = "a" * 1000
                head = "HTTP/1.1 200 OK\r\n" + "".join(
                    f"X-Filler-{i}: {filler}\r\n" for i in range(400))
                writer.write(head.encode())
                await writer.drain()
                return
            elif path == "/redirect":
                to = query.get("to", "/hello")
                status = int(query.get("status", "302"))
                writer.write(response(status, b"moved", {"Location": to},
                                      reason="Found"))
            elif path == "/redirect-loop":
                writer.write(response(302, b"", {"Location": "/redirect-loop"},
                                      reason="Found"))
            elif path == "/interim":
                writer.write(b"HTTP/1.1 100 Continue\r\n\r\n")
                writer.write(response(200, b"after interim"))
            elif path == "/alt-svc":
                value = query.get("value", 'h3=":4433"; ma=3600, h3-29=":4433"')
                writer.write(response(200, b"alt", {"Alt-Svc": value}))
            elif path == "/drop-next":
                writer.write(response(200, b"armed"))
                drop_next = True
            elif path.startswith("/target/"):
                # The request target exactly as it came, escapes and all.
                writer.write(response(200, target.encode()))
            elif path == "/tally":
                key = query.get("key", "")
                if method == "GET":
                    writer.write(response(200, str(tallies.get(key, 0)).encode()))
                else:
                    tallies[key] = tallies.get(key, 0) + 1
                    writer.write(response(200, b"counted"))
            elif path == "/close":
                writer.write(response(200, b"bye", {"Connection": "close"}))
                keep = False
            elif path.startswith("/files/") and files_dir:
                if not await serve_file(writer, path, query, headers):
                    return
            else:
                writer.write(response(404, b"no such route", reason="Not Found"))
            await writer.drain()
            if not keep:
                return
    except ConnectionError:
        pass
    finally:
        if not writer.is_closing():
            writer.close()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    # Another loopback address (and a port already chosen), for a second
    # server that names the same port under another address.
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    # The folder whose files /files/ serves.
    parser.add_argument("--files")
    args = parser.parse_args()
    global files_dir
    files_dir = args.files
    context = None
    if args.cert:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)
    server = await asyncio.start_server(serve, args.bind, args.port,
                                        ssl=context)
    port = server.sockets[0].getsockname()[1]
    print(f"PORT {port}", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
