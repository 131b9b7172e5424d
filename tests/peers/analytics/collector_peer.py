#!/usr/bin/env python3
"""The analytics collection server, for tests: a TCP server on 127.0.0.1.

For each connection it reads one request frame (two bytes of big-endian
length counting the whole frame, the socket request package, CR LF), checks
the length and the final CR LF, decodes the socket package with its own
tag-length-value reader, recovers the session key from the "vqx_key" header
with `openssl pkeyutl -decrypt` under the test RSA-1024 key, decrypts the
body with `openssl enc -d -aes-128-cbc -nopad`, strips the padding,
inflates it, decodes the request package and its event, appends what it
found as one JSON line to DIR/frames.jsonl, and answers as DIR/mode says:

  accept    a response with result 0        reject   result -1
  close     closes without a byte           garbage  bytes that decode to nothing
  silence   keeps the connection, silent    reset    closes with a reset
  trickle   one byte every 50 ms, forever   flood    bytes as fast as it can

The RSA key is made once per build tree (`openssl genrsa 1024`) at the path
given by --key, with its public half beside it as <key>.pub; both are
reused by later runs. Prints "PORT <n>" once it listens and ends when its
standard input closes.

  collector_peer.py --dir DIR --key PATH
"""

import argparse
import base64
import fcntl
import gzip
import json
import os
import socket
import struct
import subprocess
import sys
import threading
import time

# Type codes of the encoding.
CHAR, SHORT, INT32, INT64, FIXED4, FIXED8 = 0, 1, 2, 3, 4, 5
STRING1, STRING4, MAP, LIST, STRUCT_BEGIN, STRUCT_END, ZERO, SIMPLE_LIST = (
    6, 7, 8, 9, 10, 11, 12, 13)


class DecodeError(Exception):
    pass


class Reader:
    """Reads fields in order; every field must be the one asked for."""

    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n):
        if n < 0 or self.pos + n > len(self.data):
            raise DecodeError("short input at %d" % self.pos)
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def at_end(self):
        return self.pos >= len(self.data)

    def peek_head(self):
        if self.pos >= len(self.data):
            raise DecodeError("no head at %d" % self.pos)
        first = self.data[self.pos]
        if first >> 4 == 15:
            if self.pos + 1 >= len(self.data):
                raise DecodeError("cut head")
            return first & 15, self.data[self.pos + 1], 2
        return first & 15, first >> 4, 1

    def head(self, tag):
        kind, got, size = self.peek_head()
        if got != tag:
            raise DecodeError("wanted tag %d, got %d" % (tag, got))
        self.pos += size
        return kind

    def integer(self, tag):
        kind = self.head(tag)
        if kind == ZERO:
            return 0
        widths = {CHAR: 1, SHORT: 2, INT32: 4, INT64: 8}
        if kind not in widths:
            raise DecodeError("not an integer: type %d" % kind)
        return int.from_bytes(self.take(widths[kind]), "big", signed=True)

    def string(self, tag):
        kind = self.head(tag)
        if kind == STRING1:
            n = self.take(1)[0]
        elif kind == STRING4:
            n = int.from_bytes(self.take(4), "big")
        else:
            raise DecodeError("not a string: type %d" % kind)
        return self.take(n)

    def string_map(self, tag):
        if self.head(tag) != MAP:
            raise DecodeError("not a map")
        count = self.integer(0)
        entries = []
        for _ in range(count):
            key = self.string(0).decode()
            value = self.string(1).decode()
            entries.append([key, value])
        return entries

    def simple_list(self, tag):
        if self.head(tag) != SIMPLE_LIST:
            raise DecodeError("not a simple list")
        if self.head(0) != CHAR:
            raise DecodeError("simple list without its char head")
        return self.take(self.integer(0))

    def list_of_structs(self, tag):
        if self.head(tag) != LIST:
            raise DecodeError("not a list")
        count = self.integer(0)
        elements = []
        for _ in range(count):
            if self.head(0) != STRUCT_BEGIN:
                raise DecodeError("list element is not a struct")
            elements.append(self.struct_body())
        return elements

    def struct_body(self):
        """The bytes up to the end head that closes the struct just begun."""
        start = self.pos
        depth = 1
        while True:
            kind, _, size = self.peek_head()
            self.pos += size
            if kind == STRUCT_BEGIN:
                depth += 1
            elif kind == STRUCT_END:
                depth -= 1
                if depth == 0:
                    return self.data[start:self.pos - size]
            else:
                self.skip(kind)

    def skip(self, kind):
        fixed = {CHAR: 1, SHORT: 2, INT32: 4, FIXED4: 4, INT64: 8, FIXED8: 8}
        if kind in fixed:
            self.take(fixed[kind])
        elif kind == STRING1:
            self.take(self.take(1)[0])
        elif kind == STRING4:
            self.take(int.from_bytes(self.take(4), "big"))
        elif kind in (ZERO, STRUCT_END):
            pass
        elif kind == SIMPLE_LIST:
            if self.head(0) != CHAR:
                raise DecodeError("bad simple list")
            self.take(self.integer(0))
        elif kind in (MAP, LIST):
            count = self.integer(0) * (2 if kind == MAP else 1)
            for _ in range(max(count, 0)):
                k, _, size = self.peek_head()
                self.pos += size
                self.skip(k)
        else:
            raise DecodeError("cannot skip type %d" % kind)


class Writer:
    def __init__(self):
        self.out = bytearray()

    def head(self, kind, tag):
        if tag >= 15:
            self.out += bytes([0xF0 | kind, tag])
        else:
            self.out.append(tag << 4 | kind)

    def integer(self, value, tag):
        if value == 0:
            self.head(ZERO, tag)
            return
        for kind, width in ((CHAR, 1), (SHORT, 2), (INT32, 4), (INT64, 8)):
            if -(1 << (8 * width - 1)) <= value < (1 << (8 * width - 1)):
                self.head(kind, tag)
                self.out += value.to_bytes(width, "big", signed=True)
                return

    def string(self, data, tag):
        if len(data) < 256:
            self.head(STRING1, tag)
            self.out.append(len(data))
        else:
            self.head(STRING4, tag)
            self.out += len(data).to_bytes(4, "big")
        self.out += data

    def simple_list(self, data, tag):
        self.head(SIMPLE_LIST, tag)
        self.head(CHAR, 0)
        self.integer(len(data), 0)
        self.out += data

    def map_head(self, count, tag):
        self.head(MAP, tag)
        self.integer(count, 0)

    def struct(self, body, tag):
        self.head(STRUCT_BEGIN, tag)
        self.out += body
        self.head(STRUCT_END, 0)


def openssl(args, data):
    done = subprocess.run(["openssl", *args], input=data, check=True,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return done.stdout


def make_key(path):
    """The test RSA-1024 key and its public half, made once per build tree."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not (os.path.exists(path) and os.path.exists(path + ".pub")):
            openssl(["genrsa", "-out", path + ".new", "1024"], b"")
            openssl(["rsa", "-in", path + ".new", "-pubout",
                     "-out", path + ".pub.new"], b"")
            os.replace(path + ".pub.new", path + ".pub")
            os.replace(path + ".new", path)


class Collector:
    def __init__(self, folder, key):
        self.folder = folder
        self.key = key
        self.lock = threading.Lock()

    def mode(self):
        try:
            with open(os.path.join(self.folder, "mode")) as f:
                return f.read().strip() or "accept"
        except OSError:
            return "accept"

    def record(self, entry):
        with self.lock:
            with open(os.path.join(self.folder, "frames.jsonl"), "a") as f:
                f.write(json.dumps(entry) + "\n")

    def read_frame(self, conn):
        data = b""
        conn.settimeout(10)
        while True:
            if len(data) >= 2 and len(data) >= struct.unpack(">H", data[:2])[0]:
                break
            piece = conn.recv(65536)
            if not piece:
                break
            data += piece
        return data

    def decode(self, frame):
        entry = {"frame_length": len(frame)}
        if len(frame) < 4:
            raise DecodeError("frame of %d bytes" % len(frame))
        stated = struct.unpack(">H", frame[:2])[0]
        entry["stated_length"] = stated
        if stated != len(frame):
            raise DecodeError("stated %d, got %d" % (stated, len(frame)))
        if frame[-2:] != b"\r\n":
            raise DecodeError("no final CR LF")
        reader = Reader(frame[2:-2])
        headers = reader.string_map(0)
        body = reader.simple_list(1)
        if not reader.at_end():
            raise DecodeError("bytes after the body")
        entry["headers"] = headers
        wrapped = dict(headers).get("vqx_key", "")
        session_key = openssl(
            ["pkeyutl", "-decrypt", "-inkey", self.key,
             "-pkeyopt", "rsa_padding_mode:pkcs1"], base64.b64decode(wrapped))
        entry["session_key"] = session_key.decode()
        hex_key = session_key.hex()
        plain = openssl(["enc", "-d", "-aes-128-cbc", "-nopad",
                         "-K", hex_key, "-iv", hex_key], body)
        pad = plain[-1]
        if not 1 <= pad <= 16 or plain[-pad:] != bytes([pad]) * pad:
            raise DecodeError("bad padding")
        entry["padding"] = pad
        package = gzip.decompress(plain[:-pad])
        r = Reader(package)
        entry["platformCode"] = r.integer(0)
        entry["appKey"] = r.string(1).decode()
        entry["appVersion"] = r.string(2).decode()
        entry["sdkVersion"] = r.string(3).decode()
        events = r.list_of_structs(4)
        r.string(5)
        r.string_map(6)
        entry["osName"] = r.string(7).decode()
        entry["osVersion"] = r.string(8).decode()
        r.string(9)
        entry["platformName"] = r.string(10).decode()
        entry["events"] = []
        for body_bytes in events:
            e = Reader(body_bytes)
            event = {}
            for tag in (0, 1, 2):
                e.string(tag)
            event["eventCode"] = e.string(3).decode()
            event["reserved4"] = e.integer(4)
            event["params"] = e.string_map(5)
            event["reserved6"] = e.simple_list(6).hex()
            event["eventTime"] = e.integer(7)
            event["reserved8"] = e.integer(8)
            event["reserved9"] = e.integer(9)
            e.string(10)
            entry["events"].append(event)
        entry["ok"] = True
        return entry, session_key

    def answer(self, session_key, result):
        verdict = Writer()
        verdict.integer(result, 0)
        verdict.string(b"", 1)
        verdict.integer(0, 2)
        verdict.string(b"", 3)
        detail = Writer()
        detail.struct(bytes(verdict.out), 0)
        payload = Writer()
        payload.map_head(1, 0)
        payload.string(b"detail", 0)
        payload.simple_list(bytes(detail.out), 1)
        envelope = Writer()
        envelope.integer(2, 1)
        envelope.integer(0, 4)
        envelope.string(b"", 5)
        envelope.string(b"", 6)
        envelope.simple_list(bytes(payload.out), 7)
        packet = struct.pack(">I", len(envelope.out) + 4) + bytes(envelope.out)
        compressed = gzip.compress(packet)
        pad = 16 - len(compressed) % 16
        compressed += bytes([pad]) * pad
        hex_key = session_key.hex()
        body = openssl(["enc", "-aes-128-cbc", "-nopad",
                        "-K", hex_key, "-iv", hex_key], compressed)
        package = Writer()
        package.integer(0, 0)
        package.map_head(0, 1)
        package.simple_list(body, 2)
        return (struct.pack(">H", len(package.out) + 4) + bytes(package.out)
                + b"\r\n")

    def serve_one(self, conn):
        mode = self.mode()
        try:
            frame = self.read_frame(conn)
            session_key = None
            try:
                entry, session_key = self.decode(frame)
            except (DecodeError, subprocess.CalledProcessError, OSError,
                    ValueError, UnicodeDecodeError, EOFError) as error:
                entry = {"ok": False, "error": str(error),
                         "frame_length": len(frame)}
            entry["mode"] = mode
            self.record(entry)
            if mode in ("accept", "reject") and session_key:
                conn.sendall(self.answer(session_key,
                                         0 if mode == "accept" else -1))
            elif mode == "garbage":
                conn.sendall(b"\x00\x14not an answer at all\r\n")
            elif mode == "reset":
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                struct.pack("ii", 1, 0))
            elif mode == "silence":
                # The client has shut its sending side: the connection is
                # held open, unanswered, until the client gives up.
                time.sleep(30)
            elif mode == "trickle":
                while True:
                    conn.sendall(b"x")
                    time.sleep(0.05)
            elif mode == "flood":
                chunk = b"y" * 4096
                while True:
                    conn.sendall(chunk)
        except OSError:
            pass
        finally:
            conn.close()

    def serve(self, listener):
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=self.serve_one, args=(conn,),
                             daemon=True).start()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--key", required=True)
    args = parser.parse_args()
    make_key(args.key)
    collector = Collector(args.dir, args.key)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    threading.Thread(target=collector.serve, args=(listener,),
                     daemon=True).start()
    sys.stdout.write("PORT %d\n" % listener.getsockname()[1])
    sys.stdout.flush()
    try:
        sys.stdin.read()
    except (OSError, KeyboardInterrupt):
        pass


if __name__ == "__main__":
    main()
