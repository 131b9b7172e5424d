"""The wire of the test voice service (voice_peer.py): the constants its
legs share, the record, the scheduler of delayed packets, loss and delay,
the join's authentication check, the control leg's data frames and audio
chunks, and the protobuf wire rules the data-stream conversations' `Frame`
messages are read and written with."""

import base64
import hashlib
import heapq
import hmac
import json
import random
import struct
import sys
import threading
import time


SUBPROTOCOL = "vomrex.v1"
WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
SUITE = "AES_CM_128_HMAC_SHA1_80"
VERSION = 1
TEXT_LIMIT = 64 * 1024
PAYLOAD_LIMIT = 1 << 20
ID_LIMIT = 255
FRAME_HEAD = 1 + 1 + 2 + 4
BINARY_LIMIT = FRAME_HEAD + ID_LIMIT + PAYLOAD_LIMIT
STREAM_LIMIT = 16
UDP_LIMIT = 1500
HEADER_LIMIT = 16 * 1024
OPUS_PT = 111
AUDIO, VIDEO, DATA = 1, 2, 3
# What a video stream's announcement names (PROTOCOL.md "Video").
VIDEO_CODEC = "VP8"
VP8_PT = 96
# RTCP payload-specific feedback, and its picture loss indication.
RTCP_PSFB, PLI_FMT = 206, 1
STARTING, RUNNING, STOPPED = 1, 2, 3
# What a report measures of a client's audio stream: its latest second.
RECENT_FRAMES = 50
CLOSE_GRACE_S = 2.0
BYE_GRACE_S = 5.0
# Drops of one kind past this many a session are counted, not recorded.
RECORDED_DROPS = 100
CNAME = b"voice-peer@127.0.0.1"
NTP_EPOCH = 2208988800
# Audio chunks on a reliable stream.
CHUNK_VERSION = 1
CHUNK_END = 0x01
CHUNK_PACKETS = 50
RECEIVE_ONLY = 2  # `direct` of a stream the client only receives on
# Removed video streams a session still reports (with their files).
REMOVED_VIDEO = 8


class WsError(Exception):
    """Ends the connection with a WebSocket close code."""

    def __init__(self, code, reason):
        super().__init__(reason)
        self.code = code
        self.reason = reason


class Recorder:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()

    def __call__(self, event, **fields):
        entry = {"t_ns": time.time_ns(), "event": event}
        entry.update(fields)
        line = json.dumps(entry, sort_keys=True) + "\n"
        with self.lock:
            with open(self.path, "a") as f:
                f.write(line)


class Scheduler:
    """Runs calls at a later monotonic time, for delayed packets."""

    def __init__(self):
        self.heap = []
        self.count = 0
        self.cv = threading.Condition()
        threading.Thread(target=self.run, daemon=True).start()

    def at(self, due, fn, *args):
        with self.cv:
            self.count += 1
            heapq.heappush(self.heap, (due, self.count, fn, args))
            self.cv.notify()

    def run(self):
        while True:
            with self.cv:
                while not self.heap or self.heap[0][0] > time.monotonic():
                    timeout = self.heap[0][0] - time.monotonic() \
                        if self.heap else None
                    self.cv.wait(timeout)
                _, _, fn, args = heapq.heappop(self.heap)
            try:
                fn(*args)
            except Exception as error:  # noqa: BLE001 - one packet's fault
                sys.stderr.write("scheduled call: %r\n" % error)


class Loss:
    """Every Nth packet, or a seeded random P %."""

    def __init__(self, every=0, percent=0.0, seed=0):
        self.every = int(every or 0)
        self.percent = float(percent or 0.0)
        self.rng = random.Random(seed)
        self.count = 0

    def drop(self):
        self.count += 1
        if self.every > 0 and self.count % self.every == 0:
            return True
        return self.percent > 0 and self.rng.random() * 100 < self.percent


class Delay:
    def __init__(self, ms=0, jitter_ms=0, seed=0):
        self.ms = float(ms or 0)
        self.jitter_ms = float(jitter_ms or 0)
        self.rng = random.Random(seed)

    def seconds(self):
        return (self.ms + self.rng.uniform(0, self.jitter_ms)) / 1000.0


def check_auth(key, buffer, identifier, now=None):
    """True when `buffer` is "v1.<identifier>.<expiry>.<hex HMAC-SHA256 of
    "v1.<identifier>.<expiry>">" for the join's own identifier, unexpired."""
    try:
        text = buffer.decode("utf-8")
    except UnicodeDecodeError:
        return False
    parts = text.split(".")
    if len(parts) != 4 or parts[0] != "v1" or parts[1] != str(identifier):
        return False
    try:
        expiry = int(parts[2])
        mac = bytes.fromhex(parts[3])
    except ValueError:
        return False
    if expiry <= (time.time() if now is None else now):
        return False
    signed = ".".join(parts[:3]).encode()
    return hmac.compare_digest(hmac.new(key, signed, hashlib.sha256).digest(),
                               mac)


def uint(value, bits):
    """An unsigned integer member, as a number or a decimal string."""
    if isinstance(value, bool):
        return None
    if isinstance(value, str) and value.isdigit():
        value = int(value)
    if isinstance(value, int) and 0 <= value < (1 << bits):
        return value
    return None


def id_ok(stream_id):
    return isinstance(stream_id, str) and \
        1 <= len(stream_id.encode("utf-8", "surrogatepass")) <= ID_LIMIT


def sanitized(message):
    """The message as the record keeps it: the authentication buffer and the
    SRTP keys only as their lengths."""
    entry = dict(message)
    auth = entry.get("auth")
    if isinstance(auth, dict):
        auth = dict(auth)
        buffer = auth.pop("buffer", None)
        auth["buffer_len"] = len(buffer) if isinstance(buffer, str) else None
        entry["auth"] = auth
    keys = entry.get("srtp")
    if isinstance(keys, dict):
        keys = dict(keys)
        key = keys.pop("key", None)
        try:
            keys["key_len"] = len(base64.b64decode(key, validate=True))
        except (TypeError, ValueError):
            keys["key_len"] = None
        entry["srtp"] = keys
    return entry


def video_announcement(message):
    """(the SSRC, None) of a video stream's `stream.add`, or (None, why it
    is refused): it names its own SSRC (a receiver takes the one announced
    and does not work it out), codec "VP8" and payload type 96."""
    ssrc = uint(message.get("ssrc"), 32)
    if ssrc is None:
        return None, "video without ssrc"
    if message.get("codec") != VIDEO_CODEC:
        return None, "video codec not VP8"
    if message.get("payload_type") != VP8_PT:
        return None, "video payload type not 96"
    return ssrc, None


def data_frame(stream_id, seq, payload):
    sid = stream_id.encode("utf-8")
    return struct.pack(">BBH", VERSION, 1, len(sid)) + sid + \
        struct.pack(">I", seq & 0xFFFFFFFF) + payload


def audio_chunk(dialogue, number, packets, end=False):
    """One chunk: version, flags, dialogue number, chunk number, then each
    Opus packet after its 2-byte length."""
    head = struct.pack(">BBHI", CHUNK_VERSION, CHUNK_END if end else 0,
                       dialogue & 0xFFFF, number & 0xFFFFFFFF)
    return head + b"".join(struct.pack(">H", len(p)) + p for p in packets)


def parse_audio_chunk(payload):
    """(dialogue, number, end, packets); ValueError when it does not read."""
    if len(payload) < 8:
        raise ValueError("shorter than its header")
    version, flags, dialogue, number = struct.unpack_from(">BBHI", payload)
    if version != CHUNK_VERSION:
        raise ValueError("chunk version %d" % version)
    packets, at = [], 8
    while at < len(payload):
        if len(payload) - at < 2:
            raise ValueError("packet length cut short")
        (n,) = struct.unpack_from(">H", payload, at)
        at += 2
        if not 1 <= n <= 1275 or at + n > len(payload):
            raise ValueError("packet length %d" % n)
        packets.append(payload[at:at + n])
        at += n
    if len(packets) > CHUNK_PACKETS:
        raise ValueError("more than %d packets" % CHUNK_PACKETS)
    return dialogue, number, bool(flags & CHUNK_END), packets


def parse_data_frame(message):
    """(stream id, sequence number, payload); WsError when the header does
    not parse or the payload is over its limit."""
    if len(message) < FRAME_HEAD:
        raise WsError(1007, "data frame header too short")
    version, kind, length = struct.unpack_from(">BBH", message, 0)
    if version != VERSION:
        raise WsError(4400, "data frame version %d" % version)
    if kind != 1:
        raise WsError(1007, "data frame kind %d" % kind)
    if not 1 <= length <= ID_LIMIT or len(message) < FRAME_HEAD + length:
        raise WsError(1007, "data frame stream id length %d" % length)
    try:
        stream_id = message[4:4 + length].decode("utf-8")
    except UnicodeDecodeError:
        raise WsError(1007, "data frame stream id not UTF-8")
    seq = struct.unpack_from(">I", message, 4 + length)[0]
    payload = message[FRAME_HEAD + length:]
    if len(payload) > PAYLOAD_LIMIT:
        raise WsError(1009, "data frame payload over 1 MiB")
    return stream_id, seq, payload


# The protobuf wire rules alone: every conversation's `Frame` messages are
# read and written with them.

def pb_varint(value):
    value &= (1 << 64) - 1
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def pb_read_varint(data, at):
    value = shift = 0
    for i in range(10):
        if at + i >= len(data):
            raise ValueError("varint cut short")
        byte = data[at + i]
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return value & ((1 << 64) - 1), at + i + 1
    raise ValueError("varint over 10 bytes")


def pb_fields(data):
    """[(number, wire type, value)] of a message; ValueError when it does
    not parse (a cut field, a wire type of none of the four, field 0) or is
    no length-delimited field at all (a sub-message sent as a number)."""
    if not isinstance(data, (bytes, bytearray)):
        raise ValueError("a sub-message that is not length-delimited")
    fields, at = [], 0
    while at < len(data):
        key, at = pb_read_varint(data, at)
        number, wire = key >> 3, key & 7
        if number == 0:
            raise ValueError("field number 0")
        if wire == 0:
            value, at = pb_read_varint(data, at)
        elif wire in (1, 5):
            size = 8 if wire == 1 else 4
            if at + size > len(data):
                raise ValueError("fixed field cut short")
            value, at = data[at:at + size], at + size
        elif wire == 2:
            size, at = pb_read_varint(data, at)
            if at + size > len(data):
                raise ValueError("length-delimited field cut short")
            value, at = data[at:at + size], at + size
        else:
            raise ValueError("wire type %d" % wire)
        fields.append((number, wire, value))
    return fields


def pb_message(fields):
    """{number: value}: the last of a scalar, the concatenation (a merge) of
    a length-delimited field, as a parser reads them."""
    out = {}
    for number, wire, value in fields:
        if wire == 2 and number in out and isinstance(out[number], bytes):
            out[number] += value
        else:
            out[number] = value
    return out


def pb_int32(value):
    value &= 0xFFFFFFFF
    return value - (1 << 32) if value >> 31 else value


def frame_type(frame):
    """A Frame's `uint32_type` (0 when absent), of pb_message's reading;
    ValueError when it is not a varint."""
    kind = frame.get(1, 0)
    if not isinstance(kind, int):
        raise ValueError("frame type not a varint")
    return kind & 0xFFFFFFFF


def pb_bytes(number, value):
    return pb_varint(number << 3 | 2) + pb_varint(len(value)) + value
