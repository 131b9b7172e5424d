"""Event-stream answers as plans: the steps a server takes to answer one
request (write a chunk, pause, hold the stream open, reset the connection,
end the body). The SSE peer runs them on asyncio streams, the service
stand-in (tools/service_standin) on a blocking socket, so that both answer
the same stream modes in the same bytes:

  replay     every event, then the body ends;
  status     status C and a body that is no event stream;
  close_mid  N events, then part of an event; then the body ends or the
             connection is reset (abrupt);
  silent     N events, then nothing: the stream stays open;
  slow_done  the events D ms apart, then the stream stays open;
  late_head  no response headers for D ms (a client that goes meanwhile
             ends it), then every event and the end of the body.

A step is a tuple: ("head", status, content_type), ("write", text_or_bytes,
tag), ("sleep", seconds), ("hold", seconds), ("await", seconds) (as "hold", but the plan goes on
when the time runs out), ("abort",), ("end",). The tag of
a write is handed to the runner's `stamp` callback once the bytes are out
(None: not stamped).
"""

import asyncio
import select
import socket
import struct
import time

REASONS = {200: "OK", 206: "Partial Content", 404: "Not Found",
           416: "Range Not Satisfiable", 500: "Internal Server Error"}


def head_bytes(status, headers):
    out = "HTTP/1.1 %d %s\r\n" % (status, REASONS.get(status, "Status"))
    for name, value in headers:
        out += "%s: %s\r\n" % (name, value)
    return (out + "Connection: close\r\n\r\n").encode("latin-1")


def stream_head(status=200, ctype="text/event-stream", extra=()):
    return head_bytes(status, [("Content-Type", ctype),
                               ("Cache-Control", "no-cache")] + list(extra) +
                      [("Transfer-Encoding", "chunked")])


def chunk(data):
    if isinstance(data, str):
        data = data.encode("utf-8")
    return b"%x\r\n" % len(data) + data + b"\r\n"


END = b"0\r\n\r\n"


def replay_plan(events):
    return ([("head", 200, "text/event-stream")] +
            [("write", e, i) for i, e in enumerate(events)] + [("end",)])


def status_plan(code):
    return [("head", code, "text/plain"),
            ("write", "data: not an event stream\n\n", None), ("end",)]


def close_mid_plan(events, count, partial, abrupt):
    steps = [("head", 200, "text/event-stream")]
    steps += [("write", e, i) for i, e in enumerate(events[:count])]
    steps += [("write", partial, None), ("sleep", 0.05)]
    steps.append(("abort",) if abrupt else ("end",))
    return steps


def silent_plan(events, count, hold):
    return ([("head", 200, "text/event-stream")] +
            [("write", e, i) for i, e in enumerate(events[:count])] +
            [("hold", hold)])


def slow_done_plan(events, delay, hold):
    steps = [("head", 200, "text/event-stream")]
    for i, event in enumerate(events):
        steps.append(("write", event, i))
        if i + 1 < len(events):
            steps.append(("sleep", delay))
    steps.append(("hold", hold))
    return steps


def late_head_plan(events, delay):
    return [("await", delay)] + replay_plan(events)


async def run_async(plan, writer, stamp=None):
    """Runs `plan` on an asyncio stream writer."""
    for step in plan:
        kind = step[0]
        if kind == "head":
            writer.write(stream_head(step[1], step[2]))
            await writer.drain()
        elif kind == "write":
            writer.write(chunk(step[1]))
            await writer.drain()
            if stamp and step[2] is not None:
                stamp(step[2], time.time_ns())
        elif kind == "sleep":
            if step[1]:
                await asyncio.sleep(step[1])
        elif kind == "hold":
            await asyncio.sleep(step[1])
            return "held"
        elif kind == "await":
            await asyncio.sleep(step[1])
        elif kind == "abort":
            writer.transport.abort()
            return "aborted"
        elif kind == "end":
            writer.write(END)
            await writer.drain()
    return "ended"


def wait_for_close(sock, limit):
    """Waits until the peer closes `sock` or `limit` seconds pass; True when
    the peer closed it."""
    end = time.monotonic() + limit
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return False
        readable, _, _ = select.select([sock], [], [], min(left, 0.5))
        if not readable:
            continue
        try:
            if not sock.recv(4096):
                return True
        except (OSError, ValueError):
            return True


def reset(sock):
    """Closes `sock` with a reset rather than an orderly end."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                        struct.pack("ii", 1, 0))
    except OSError:
        pass
    try:
        # The raw descriptor, so that no TLS close alert goes out first.
        socket.socket(fileno=sock.detach()).close()
    except (OSError, AttributeError, ValueError):
        sock.close()


def run_sync(plan, sock, stamp=None, extra_head=()):
    """Runs `plan` on a blocking (TLS) socket. Returns how the stream ended:
    "ended", "aborted", "closed_by_client" (during a hold or a write) or
    "held" (the hold ran out)."""
    try:
        for step in plan:
            kind = step[0]
            if kind == "head":
                sock.sendall(stream_head(step[1], step[2], extra_head))
            elif kind == "write":
                sock.sendall(chunk(step[1]))
                if stamp and step[2] is not None:
                    stamp(step[2], time.time_ns())
            elif kind == "sleep":
                if step[1]:
                    time.sleep(step[1])
            elif kind == "hold":
                return "closed_by_client" if wait_for_close(sock, step[1]) \
                    else "held"
            elif kind == "await":
                if wait_for_close(sock, step[1]):
                    return "closed_by_client"
            elif kind == "abort":
                reset(sock)
                return "aborted"
            elif kind == "end":
                sock.sendall(END)
            elif kind == "call":
                step[1]()
    except OSError:
        # A reset, a broken pipe or a TLS error: the client is gone.
        return "closed_by_client"
    return "ended"
