"""The control leg of the test voice service (voice_peer.py): one TLS
connection, its WebSocket upgrade and framing, and the join that makes a
session."""

import base64
import hashlib
import json
import socket
import ssl
import struct
import threading
import time

import srtp

from voice_wire import (BINARY_LIMIT, CLOSE_GRACE_S, HEADER_LIMIT,
                        SUBPROTOCOL, SUITE, TEXT_LIMIT, VERSION, WS_GUID,
                        WsError, check_auth, parse_data_frame, sanitized, uint)
from voice_session import Session


def valid_close_code(code):
    return code in (1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011,
                    1012, 1013, 1014) or 3000 <= code <= 4999


class Connection:
    """One TLS connection: the WebSocket upgrade, then the control leg."""

    def __init__(self, peer, sock, addr):
        self.peer = peer
        self.sock = sock
        self.addr = "%s:%d" % addr
        self.buf = bytearray()
        self.send_lock = threading.Lock()
        self.close_sent = False
        self.closed = False
        self.muted = False
        self.fragment = 0
        self.fragment_pace_s = 0.0
        self.session = None
        self.joined = threading.Event()
        self.end_reason = None
        self.fragments = None
        self.fragment_op = None

    def record(self, event, **fields):
        if self.session is not None:
            fields.setdefault("session", self.session.id)
        self.peer.record(event, connection=self.addr, **fields)

    # Bytes.

    def recv_exact(self, n):
        while len(self.buf) < n:
            data = self.sock.recv(min(max(n - len(self.buf), 4096), 1 << 20))
            if not data:
                raise EOFError()
            self.buf += data
        out = bytes(self.buf[:n])
        del self.buf[:n]
        return out

    def send_raw(self, data):
        with self.send_lock:
            if self.closed:
                return False
            try:
                self.sock.sendall(data)
                return True
            except OSError:
                return False

    def frame(self, opcode, payload, fin=True):
        n = len(payload)
        head = bytes([(0x80 if fin else 0) | opcode])
        if n < 126:
            head += bytes([n])
        elif n < 65536:
            head += bytes([126]) + struct.pack(">H", n)
        else:
            head += bytes([127]) + struct.pack(">Q", n)
        return head + payload

    def send_message(self, opcode, payload):
        if self.muted or self.close_sent:
            return
        size = self.fragment
        if not size or len(payload) <= size:
            self.send_raw(self.frame(opcode, payload))
            return
        pieces = [payload[i:i + size] for i in range(0, len(payload), size)]
        if self.fragment_pace_s:
            # One long message that keeps the connection busy: the lock is
            # held throughout, so no pong goes out between its pieces.
            with self.send_lock:
                for i, piece in enumerate(pieces):
                    if i:
                        time.sleep(self.fragment_pace_s)
                    try:
                        self.sock.sendall(self.frame(
                            opcode if i == 0 else 0, piece,
                            i == len(pieces) - 1))
                    except OSError:
                        return
            return
        data = b"".join(self.frame(opcode if i == 0 else 0, piece,
                                   i == len(pieces) - 1)
                        for i, piece in enumerate(pieces))
        self.send_raw(data)

    def send_json(self, message):
        text = json.dumps(message)
        self.send_message(1, text.encode("utf-8"))
        self.record("message", direction="out", op=message.get("op"),
                    message=sanitized(message))

    def send_binary(self, data):
        self.send_message(2, data)

    def send_close(self, code, reason=""):
        with self.send_lock:
            if self.close_sent or self.closed:
                return
            self.close_sent = True
            payload = struct.pack(">H", code) + reason.encode()[:120]
            try:
                self.sock.sendall(self.frame(8, payload))
            except OSError:
                pass
        self.record("ws_close", by="server", code=code, reason=reason)
        # The client has this long to answer before the socket goes.
        timer = threading.Timer(CLOSE_GRACE_S, self.hard_close)
        timer.daemon = True
        timer.start()

    def hard_close(self):
        with self.send_lock:
            if self.closed:
                return
            self.closed = True
            try:
                self.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            try:
                self.sock.close()
            except OSError:
                pass

    # The upgrade.

    def upgrade(self):
        while b"\r\n\r\n" not in self.buf:
            if len(self.buf) > HEADER_LIMIT:
                self.http_error(431, "Request Header Fields Too Large",
                                "request head over 16 KiB")
                return None
            data = self.sock.recv(4096)
            if not data:
                raise EOFError()
            self.buf += data
        end = self.buf.index(b"\r\n\r\n")
        head = bytes(self.buf[:end]).decode("latin-1")
        del self.buf[:end + 4]
        lines = head.split("\r\n")
        request = lines[0].split(" ")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            name = name.strip().lower()
            headers[name] = (headers[name] + ", " if name in headers
                             else "") + value.strip()
        if len(request) != 3 or request[0] != "GET" or \
                not request[2].startswith("HTTP/1.1"):
            self.http_error(400, "Bad Request", "not a GET of HTTP/1.1")
            return None
        tokens = [t.strip().lower()
                  for t in headers.get("connection", "").split(",")]
        if headers.get("upgrade", "").lower() != "websocket" or \
                "upgrade" not in tokens:
            self.http_error(400, "Bad Request", "not a WebSocket upgrade")
            return None
        if headers.get("sec-websocket-version") != "13":
            self.http_error(426, "Upgrade Required", "WebSocket version",
                            "Sec-WebSocket-Version: 13\r\n")
            return None
        key = headers.get("sec-websocket-key", "")
        try:
            if len(base64.b64decode(key, validate=True)) != 16:
                raise ValueError()
        except ValueError:
            self.http_error(400, "Bad Request", "Sec-WebSocket-Key")
            return None
        protocols = [p.strip() for p in
                     headers.get("sec-websocket-protocol", "").split(",")]
        if SUBPROTOCOL not in protocols:
            self.http_error(400, "Bad Request", "no sub-protocol " +
                            SUBPROTOCOL)
            return None
        accept = base64.b64encode(hashlib.sha1(
            (key + WS_GUID).encode()).digest()).decode()
        self.send_raw(("HTTP/1.1 101 Switching Protocols\r\n"
                       "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Accept: %s\r\n"
                       "Sec-WebSocket-Protocol: %s\r\n\r\n" %
                       (accept, SUBPROTOCOL)).encode())
        self.record("upgrade", path=request[1])
        return request[1]

    def http_error(self, status, text, why, extra=""):
        body = why.encode()
        self.send_raw(("HTTP/1.1 %d %s\r\nContent-Length: %d\r\n%s"
                       "Connection: close\r\n\r\n" %
                       (status, text, len(body), extra)).encode() + body)
        self.record("upgrade_refused", status=status, reason=why)

    # Frames.

    def read_frame(self):
        b0, b1 = self.recv_exact(2)
        fin, opcode, n = bool(b0 & 0x80), b0 & 0x0F, b1 & 0x7F
        if b0 & 0x70:
            raise WsError(1002, "reserved bits set")
        if opcode not in (0, 1, 2, 8, 9, 10):
            raise WsError(1002, "opcode %d" % opcode)
        if not b1 & 0x80:
            raise WsError(1002, "client frame not masked")
        if n == 126:
            n = struct.unpack(">H", self.recv_exact(2))[0]
            if n < 126:
                raise WsError(1002, "length not in its shortest form")
        elif n == 127:
            n = struct.unpack(">Q", self.recv_exact(8))[0]
            if n >> 63:
                raise WsError(1002, "length with its top bit set")
            if n < 65536:
                raise WsError(1002, "length not in its shortest form")
        if opcode >= 8:
            if not fin:
                raise WsError(1002, "fragmented control frame")
            if n > 125:
                raise WsError(1002, "control frame over 125 bytes")
        else:
            if opcode == 0 and self.fragments is None:
                raise WsError(1002, "continuation without a message")
            if opcode != 0 and self.fragments is not None:
                raise WsError(1002, "new message inside a fragmented one")
            kind = opcode or self.fragment_op
            total = n + (len(self.fragments) if opcode == 0 else 0)
            limit = TEXT_LIMIT if kind == 1 else BINARY_LIMIT
            # Refused from the header: a length that lies is never awaited.
            if total > limit:
                raise WsError(1009, "message over its limit")
        mask = self.recv_exact(4)
        payload = self.recv_exact(n)
        if n:
            key = (mask * (n // 4 + 1))[:n]
            payload = (int.from_bytes(payload, "big") ^
                       int.from_bytes(key, "big")).to_bytes(n, "big")
        return fin, opcode, payload

    def messages(self):
        """Complete messages, (opcode, payload); answers control frames."""
        while True:
            fin, opcode, payload = self.read_frame()
            if opcode == 9:
                self.record("ping", length=len(payload))
                if not self.muted and not self.close_sent:
                    self.send_raw(self.frame(10, payload))
                continue
            if opcode == 10:
                continue
            if opcode == 8:
                yield 8, payload
                continue
            if opcode != 0:
                self.fragments = bytearray()
                self.fragment_op = opcode
            self.fragments += payload
            if fin:
                message, kind = bytes(self.fragments), self.fragment_op
                self.fragments = self.fragment_op = None
                yield kind, message

    def run(self, head=None):
        """`head`: the request head (through its blank line) that another
        server read already from a socket it wrapped in TLS itself, when
        that server hands the upgrade over."""
        if head is not None:
            self.buf += head
        else:
            try:
                self.sock.settimeout(10)
                self.sock = self.peer.tls.wrap_socket(self.sock,
                                                      server_side=True)
            except (ssl.SSLError, OSError) as error:
                self.peer.record("tls_failed", connection=self.addr,
                                 error=str(error)[:200])
                self.sock.close()
                return
        reason = "broken"
        try:
            if self.upgrade() is None:
                self.hard_close()
                return
            self.sock.settimeout(None)
            timer = threading.Timer(self.peer.join_timeout_s,
                                    self.join_timeout)
            timer.daemon = True
            timer.start()
            for opcode, payload in self.messages():
                if opcode == 8:
                    reason = self.on_close(payload)
                    break
                if self.close_sent:
                    continue
                if opcode == 1:
                    self.on_text(payload)
                else:
                    self.on_binary(payload)
        except WsError as error:
            self.record("protocol_error", code=error.code,
                        reason=error.reason)
            self.send_close(error.code, error.reason)
            reason = "closed %d" % error.code
            self.drain()
        except (EOFError, OSError, ssl.SSLError):
            reason = self.end_reason or ("closed" if self.close_sent
                                         else "broken")
        self.hard_close()
        self.record("connection_end", reason=self.end_reason or reason)
        if self.session is not None:
            self.session.end(self.end_reason or reason)
            self.peer.forget(self.session)

    def drain(self):
        """After our close for a fault: what the client still sends is not
        trusted to be framed, so it is read and dropped until the client
        closes or the grace runs out."""
        deadline = time.monotonic() + CLOSE_GRACE_S
        try:
            while time.monotonic() < deadline:
                self.sock.settimeout(max(0.01, deadline - time.monotonic()))
                if not self.sock.recv(65536):
                    break
        except (OSError, ssl.SSLError, ValueError):
            pass

    def on_close(self, payload):
        code = None
        if len(payload) == 1:
            answer = 1002
        elif len(payload) >= 2:
            code = struct.unpack(">H", payload[:2])[0]
            try:
                payload[2:].decode("utf-8")
                answer = code if valid_close_code(code) else 1002
            except UnicodeDecodeError:
                answer = 1007
        else:
            answer = 1000
        self.record("ws_close", by="client", code=code,
                    reason=payload[2:].decode("utf-8", "replace"))
        if not self.close_sent:
            with self.send_lock:
                self.close_sent = True
                try:
                    self.sock.sendall(self.frame(8, struct.pack(">H",
                                                                answer)))
                except OSError:
                    pass
        if self.end_reason:
            return self.end_reason
        if self.session is not None and self.session.leaving:
            return "leave"
        return "closed"

    def join_timeout(self):
        if not self.joined.is_set() and not self.close_sent:
            self.record("join_timeout")
            self.send_close(4408, "join time-out")

    # Messages.

    def on_text(self, payload):
        try:
            message = json.loads(payload.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            raise WsError(1007, "text message not JSON")
        if not isinstance(message, dict):
            raise WsError(1007, "text message not a JSON object")
        op = message.get("op")
        self.record("message", direction="in", op=op,
                    message=sanitized(message))
        if op in ("join", "rejoin"):
            self.on_join(op, message)
            return
        if self.session is None:
            self.record("ignored", op=op, reason="before join")
            return
        session = self.session
        if op == "stream.add":
            session.add_client_stream(message)
        elif op == "stream.enable":
            session.enable(message)
        elif op == "stream.remove":
            session.remove(message)
        elif op == "leave":
            session.leaving = True
        elif op == "stats":
            pass
        else:
            self.record("ignored", op=op, reason="unknown op")

    def on_binary(self, payload):
        stream_id, seq, data = parse_data_frame(payload)
        if self.session is None:
            self.record("data", direction="in", stream=stream_id, seq=seq,
                        length=len(data), known=False, in_order=False,
                        sha256=hashlib.sha256(data).hexdigest())
            return
        self.session.data_in(stream_id, seq, data)

    def on_join(self, op, message):
        if self.session is not None and op == "join":
            self.record("ignored", op=op, reason="second join")
            return
        if not self.peer.joins_released.is_set():
            # Held by "hold_joins": answered once released, unless the join
            # time-out closed the connection meanwhile.
            self.record("join_held", op=op)
            self.peer.joins_released.wait()
            if self.close_sent:
                return
            self.record("join_released", op=op)
        if message.get("version") != VERSION:
            raise WsError(4400, "version %r not spoken" %
                          (message.get("version"),))
        auth = message.get("auth")
        buffer = None
        if isinstance(auth, dict) and isinstance(auth.get("buffer"), str):
            try:
                buffer = base64.b64decode(auth["buffer"], validate=True)
            except ValueError:
                buffer = None
        identifier = uint(message.get("identifier"), 64)
        ok = buffer is not None and identifier is not None and \
            check_auth(self.peer.auth_key, buffer, identifier)
        self.record("auth", op=op, ok=ok)
        if not ok:
            self.send_json({"op": "refused", "code": 401,
                            "reason": "authentication failed"})
            self.end_reason = "refused"
            self.send_close(4401, "authentication failed")
            return
        keys = message.get("srtp")
        key = None
        if isinstance(keys, dict) and keys.get("suite") == SUITE:
            try:
                key = base64.b64decode(keys.get("key", ""), validate=True)
            except ValueError:
                key = None
        if key is None or len(key) != 30 or \
                uint(message.get("ssrc"), 32) is None:
            self.send_json({"op": "refused", "code": 400,
                            "reason": "no usable srtp or ssrc"})
            self.end_reason = "refused"
            self.send_close(1008, "join without usable srtp or ssrc")
            return
        if self.session is None:
            if not self.peer.admit():
                self.end_reason = "too many sessions"
                self.send_close(4429, "too many sessions")
                return
            session = Session(self.peer, self, message, key)
            self.session = session
            self.peer.add(session)
            self.record("session", media_port=session.port,
                        ssrc_base=session.ssrc_base,
                        identifier=session.identifier)
        else:
            # Fresh authentication for the same session; a new client key
            # starts its inbound SRTP state afresh.
            session = self.session
            with session.lock:
                session.inbound = srtp.Context(key)
                session.join_ssrc = uint(message.get("ssrc"), 32)
                for stream in session.client_streams.values():
                    if stream.video is not None:
                        stream.video.restart()
        self.joined.set()
        self.send_json({"op": "joined", "session": session.id,
                        "media": {"host": "127.0.0.1", "port": session.port},
                        "srtp": {"suite": SUITE, "key": base64.b64encode(
                            session.server_key).decode()},
                        "ssrc_base": session.ssrc_base})
        if self.peer.close_joins:
            self.record("join_closed", code=self.peer.close_joins)
            self.send_close(self.peer.close_joins, "closed after join")
