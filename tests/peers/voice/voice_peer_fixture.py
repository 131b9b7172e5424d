"""The fixture the tests of the test voice service (voice_peer.py) share:
the service as a child process with its control connection, and a small
client written here from platform/vomrex/PROTOCOL.md: a WebSocket client
over TLS for the control leg, an SRTP sender and receiver for the media
leg, and the frames of each conversation on the data streams.

VOICE_CERT_CACHE names the folder of the build's test certificates
(tests/peers/test_certs.py); a temporary one otherwise.
"""

import base64
import hashlib
import hmac
import json
import os
import select
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.dirname(HERE))

import opus_audio  # noqa: E402
import srtp  # noqa: E402
import test_certs  # noqa: E402


AUTH_KEY = "voice-peer-test-key"
SUBPROTOCOL = "vomrex.v1"
WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
# Sanitizer builds run their tests with a longer bound (the build's factor).
TIMEOUT = 10.0 * float(os.environ.get("TAVELIN_TEST_TIME_FACTOR") or 1)
CERTS = None


def setUpModule():
    global CERTS, _cert_cache
    _cert_cache = None
    cache = os.environ.get("VOICE_CERT_CACHE")
    if not cache:
        cache = _cert_cache = tempfile.mkdtemp(prefix="voice-certs-")
    CERTS = test_certs.ensure(cache, "voice", "127.0.0.1")


def tearDownModule():
    if _cert_cache:
        shutil.rmtree(_cert_cache, ignore_errors=True)


def token(identifier, expiry=None, key=AUTH_KEY):
    """The authentication buffer the test service accepts."""
    expiry = int(time.time()) + 600 if expiry is None else expiry
    signed = "v1.%s.%d" % (identifier, expiry)
    mac = hmac.new(key.encode(), signed.encode(), hashlib.sha256).hexdigest()
    return (signed + "." + mac).encode()


class JsonLines:
    """The entries of a JSON-lines record that its writer only appends to
    or empties, parsed on from where the last read stopped: the waits poll
    a record a hundred times a second, and parsing it whole each time was
    most of a waiting test's own CPU. Only whole lines count: a half-written
    last line is read once its newline came. A file that was emptied or
    replaced (its first line changed) is read again from its start.
    Missing, it holds no entries."""

    def __init__(self, path):
        self.path = path
        self._first = b""
        self._offset = 0
        self._entries = []
        self._lock = threading.Lock()

    def __call__(self):
        with self._lock:
            return self._read()

    def _read(self):
        try:
            f = open(self.path, "rb")
        except OSError:
            return []
        with f:
            if self._offset and f.read(len(self._first)) != self._first:
                self._first, self._offset, self._entries = b"", 0, []
            f.seek(self._offset)
            data = f.read()
        end = data.rfind(b"\n") + 1
        if end:
            if not self._offset:
                self._first = data[:data.find(b"\n") + 1]
            self._entries.extend(
                json.loads(line)
                for line in data[:end].decode("utf-8").splitlines() if line)
            self._offset += end
        return list(self._entries)


def wait_until(predicate, timeout=TIMEOUT, what="condition"):
    """Polls `predicate` (a record line, an answer) until it holds."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.01)


class Peer:
    """voice_peer.py as a child process, with its control connection."""

    def __init__(self, *extra, env=None):
        self.dir = tempfile.mkdtemp(prefix="voice-peer-")
        self.records_path = os.path.join(self.dir, "voice.jsonl")
        self.record_lines = JsonLines(self.records_path)
        self.stderr = open(os.path.join(self.dir, "stderr.txt"), "w")
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "voice_peer.py"),
             "--dir", self.dir,
             "--cert", os.path.join(CERTS, "voice_cert.pem"),
             "--key", os.path.join(CERTS, "voice_key.pem"),
             "--auth-key", AUTH_KEY, *extra],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr,
            env=env)
        ready, _, _ = select.select([self.proc.stdout], [], [], 30)
        line = self.proc.stdout.readline().decode() if ready else ""
        words = line.split()
        if len(words) != 4 or words[0] != "PORT":
            self.stop()
            raise AssertionError("peer did not start: %r" % line)
        self.port, self.control_port = int(words[1]), int(words[3])
        self.control = socket.create_connection(("127.0.0.1",
                                                 self.control_port))
        self.control.settimeout(30)
        self.control_file = self.control.makefile("rw")

    def stop(self):
        if getattr(self, "control", None):
            self.control_file.close()
            self.control.close()
        if self.proc.stdin:
            self.proc.stdin.close()
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def command(self, **command):
        self.control_file.write(json.dumps(command) + "\n")
        self.control_file.flush()
        return json.loads(self.control_file.readline())

    def session_report(self, session_id, frequency=False):
        answer = self.command(cmd="report", session=session_id,
                              frequency=frequency)
        return answer["sessions"][0]

    def records(self):
        return self.record_lines()

    def raw_records(self):
        with open(self.records_path) as f:
            return f.read()

    def wait_record(self, timeout=TIMEOUT, **fields):
        def match():
            for entry in self.records():
                if all(entry.get(k) == v for k, v in fields.items()):
                    return entry
            return None
        return wait_until(match, timeout, "record %r" % (fields,))


class WsClient:
    """A WebSocket client over TLS with control over what it puts on the
    wire, the misbehaving parts included."""

    def __init__(self, port, protocol=SUBPROTOCOL, upgrade=True):
        context = ssl.create_default_context(
            cafile=os.path.join(CERTS, "voice_ca.pem"))
        raw = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.sock = context.wrap_socket(raw, server_hostname="127.0.0.1")
        self.buf = b""
        self.pending = []
        self.pongs = []
        if upgrade:
            status = self.upgrade(protocol)
            assert status == 101, status

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def upgrade(self, protocol=SUBPROTOCOL, version="13", key=None):
        key = base64.b64encode(os.urandom(16)).decode() if key is None else key
        lines = ["GET /voice HTTP/1.1", "Host: 127.0.0.1",
                 "Upgrade: websocket", "Connection: Upgrade",
                 "Sec-WebSocket-Version: " + version]
        if key:
            lines.append("Sec-WebSocket-Key: " + key)
        if protocol:
            lines.append("Sec-WebSocket-Protocol: " + protocol)
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        while b"\r\n\r\n" not in self.buf:
            data = self.sock.recv(4096)
            if not data:
                break
            self.buf += data
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1])
        headers = {n.strip().lower(): v.strip() for n, _, v in
                   (line.partition(":") for line in lines[1:])}
        if status == 101:
            accept = base64.b64encode(hashlib.sha1(
                key.encode() + WS_GUID).digest()).decode()
            assert headers.get("sec-websocket-accept") == accept, headers
            assert headers.get("sec-websocket-protocol") == SUBPROTOCOL
        return status

    # Sending.

    def frame(self, opcode, payload, fin=True, mask=True, rsv=0, length=None,
              long_form=None):
        """One frame; `length` overrides the length written (a header that
        lies), `long_form` forces the 16-bit (126) or 64-bit (127) form."""
        n = len(payload) if length is None else length
        head = bytes([(0x80 if fin else 0) | rsv << 4 | opcode])
        bit = 0x80 if mask else 0
        if long_form == 127 or (long_form is None and n >= 65536):
            head += bytes([bit | 127]) + struct.pack(">Q", n)
        elif long_form == 126 or n >= 126:
            head += bytes([bit | 126]) + struct.pack(">H", n)
        else:
            head += bytes([bit | n])
        if not mask:
            return head + payload
        key = os.urandom(4)
        body = self._xor(payload, key)
        return head + key + body

    @staticmethod
    def _xor(payload, key):
        n = len(payload)
        stream = (key * (n // 4 + 1))[:n]
        return (int.from_bytes(payload, "big") ^
                int.from_bytes(stream, "big")).to_bytes(n, "big")

    def send_raw(self, data):
        self.sock.sendall(data)

    def send_json(self, message):
        self.send_raw(self.frame(1, json.dumps(message).encode()))

    def send_binary(self, data, fragment=0, ping=b""):
        """A binary message, in `fragment`-byte pieces with a ping after the
        first piece when asked."""
        if not fragment or len(data) <= fragment:
            self.send_raw(self.frame(2, data))
            return
        pieces = [data[i:i + fragment] for i in range(0, len(data), fragment)]
        for i, piece in enumerate(pieces):
            self.send_raw(self.frame(2 if i == 0 else 0, piece,
                                     fin=i == len(pieces) - 1))
            if i == 0 and ping:
                self.send_raw(self.frame(9, ping))

    def send_close(self, code=1000):
        self.send_raw(self.frame(8, struct.pack(">H", code)))

    # Receiving.

    def _read(self, n):
        while len(self.buf) < n:
            data = self.sock.recv(1 << 20)
            if not data:
                raise EOFError()
            self.buf += data
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def read_frame(self):
        b0, b1 = self._read(2)
        assert not b1 & 0x80, "a server frame is never masked"
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack(">H", self._read(2))[0]
        elif n == 127:
            n = struct.unpack(">Q", self._read(8))[0]
        return bool(b0 & 0x80), b0 & 0x0F, self._read(n)

    def read_message(self):
        """(opcode, payload) of the next message or close; answers pings."""
        parts, kind = b"", None
        while True:
            fin, opcode, payload = self.read_frame()
            if opcode == 9:
                self.send_raw(self.frame(10, payload))
                continue
            if opcode == 10:
                self.pongs.append(payload)
                continue
            if opcode == 8:
                return 8, payload
            if opcode:
                kind = opcode
            parts += payload
            if fin:
                return kind, parts

    def next(self, op=None, binary=False):
        """The next text message (of `op` when given) or binary message;
        others that come first wait in `pending`."""
        for i, (kind, message) in enumerate(self.pending):
            if (binary and kind == 2) or (not binary and kind == 1 and
                                          op in (None, message.get("op"))):
                return self.pending.pop(i)[1]
        while True:
            kind, payload = self.read_message()
            if kind == 8:
                raise AssertionError("closed %r while waiting for %s" %
                                     (payload, op or "binary"))
            message = json.loads(payload) if kind == 1 else payload
            if (binary and kind == 2) or (not binary and kind == 1 and
                                          op in (None, message.get("op"))):
                return message
            self.pending.append((kind, message))

    def close_code(self):
        """The code of the server's close frame, answering it as a client
        does; None when the connection ends without one."""
        try:
            while True:
                kind, payload = self.read_message()
                if kind == 8:
                    code = struct.unpack(">H", payload[:2])[0] \
                        if len(payload) >= 2 else None
                    try:
                        self.send_close(code or 1000)
                    except OSError:
                        pass
                    return code
                self.pending.append((kind, json.loads(payload)
                                     if kind == 1 else payload))
        except (EOFError, OSError, ssl.SSLError):
            return None


class Media:
    """The client's end of the media leg."""

    def __init__(self, port, client_key, server_key):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(TIMEOUT)
        self.dest = ("127.0.0.1", port)
        self.out = srtp.Context(client_key)
        self.inbound = srtp.Context(server_key)

    def close(self):
        self.sock.close()

    def send_rr(self, ssrc, sock=None):
        """An RTCP receiver report (with SDES), as the client sends when
        `joined` arrives; the packet as sent."""
        rr = struct.pack(">BBHI", 0x80, 201, 1, ssrc)
        cname = b"client"
        chunk = struct.pack(">I", ssrc) + bytes([1, len(cname)]) + cname + \
            b"\0"
        chunk += b"\0" * (-len(chunk) % 4)
        sdes = struct.pack(">BBH", 0x81, 202, len(chunk) // 4) + chunk
        packet = self.out.protect_rtcp(rr + sdes)
        (sock or self.sock).sendto(packet, self.dest)
        return packet

    def rtp(self, ssrc, seq, ts, payload, marker=False):
        header = struct.pack(">BBHII", 0x80, (0x80 if marker else 0) | 111,
                             seq & 0xFFFF, ts & 0xFFFFFFFF, ssrc)
        return self.out.protect_rtp(header + payload)

    def send(self, packet, sock=None):
        (sock or self.sock).sendto(packet, self.dest)

    def receive(self, timeout=TIMEOUT, sock=None):
        """('rtp'|'rtcp', plain packet, index) of the next packet that
        passes SRTP; raises socket.timeout."""
        sock = sock or self.sock
        sock.settimeout(timeout)
        while True:
            data, _ = sock.recvfrom(4096)
            if 192 <= data[1] <= 223:
                plain, index = self.inbound.unprotect_rtcp(data)
                return "rtcp", plain, index, data
            plain, index = self.inbound.unprotect_rtp(data)
            return "rtp", plain, index, data


def parse_rtcp(packet):
    """(packet type, first word's count, body) of each part of a compound."""
    parts, offset = [], 0
    while offset < len(packet):
        first, kind, words = struct.unpack_from(">BBH", packet, offset)
        parts.append((kind, first & 0x1F,
                      packet[offset + 4:offset + 4 + 4 * words]))
        offset += 4 + 4 * words
    return parts


def opus_frames(frequency, count, channels=1):
    encoder = opus_audio.Encoder(channels)
    tone = opus_audio.Tone(frequency, 0.3, channels)
    return [encoder.encode(tone.frame()) for _ in range(count)]


class Joined:
    """A joined client: its control connection, join answer and media."""

    def __init__(self, peer, identifier="4242", ssrc=0x1000, buffer=None):
        self.ws = WsClient(peer.port)
        self.client_key = os.urandom(30)
        self.ssrc = ssrc
        self.identifier = identifier
        self.ws.send_json(join_message(identifier, ssrc, self.client_key,
                                       buffer))
        self.answer = self.ws.next()
        assert self.answer["op"] == "joined", self.answer
        self.session = self.answer["session"]
        self.server_key = base64.b64decode(self.answer["srtp"]["key"])
        self.media = Media(self.answer["media"]["port"], self.client_key,
                           self.server_key)

    def close(self):
        self.ws.close()
        self.media.close()

    def add(self, stream_id, kind, up_only=False, ssrc=None):
        message = {"op": "stream.add", "id": stream_id, "type": kind,
                   "source_type": 0, "direct": 0, "up_only": up_only,
                   "reliable": kind == 3,
                   "fourcc": 544694642 if kind == 3 else 0}
        if ssrc is not None:
            message["ssrc"] = ssrc
        self.ws.send_json(message)

    def state_of(self, stream_id):
        while True:
            message = self.ws.next("stream.state")
            if message["id"] == stream_id:
                return message["state"]


def join_message(identifier, ssrc, client_key, buffer=None, op="join",
                 version=1):
    buffer = token(identifier) if buffer is None else buffer
    return {"op": op, "version": version, "channel": "tavelin-channel",
            "role": "host", "appid": 7, "identifier": str(identifier),
            "relation_id": 1,
            "auth": {"type": 1, "bits": 0,
                     "buffer": base64.b64encode(buffer).decode()},
            "product_id": "tavelin",
            "srtp": {"suite": "AES_CM_128_HMAC_SHA1_80",
                     "key": base64.b64encode(client_key).decode()},
            "ssrc": ssrc}


class PeerCase(unittest.TestCase):
    peer_args = ("--join-timeout-ms", "1500", "--rtcp-ms", "200")

    @classmethod
    def setUpClass(cls):
        cls.peer = Peer(*cls.peer_args)

    @classmethod
    def tearDownClass(cls):
        cls.peer.stop()

    def joined(self, **kwargs):
        client = Joined(self.peer, **kwargs)
        self.addCleanup(client.close)
        return client

    def ws(self, **kwargs):
        client = WsClient(self.peer.port, **kwargs)
        self.addCleanup(client.close)
        return client


def read_chunk(frame):
    """(stream id, dialogue, number, end, packets) of a data frame whose
    payload is an audio chunk, read as the document lays both out."""
    version, kind, length = struct.unpack_from(">BBH", frame)
    assert (version, kind) == (1, 1), (version, kind)
    stream_id = frame[4:4 + length].decode()
    payload = frame[4 + length + 4:]
    chunk_version, flags, dialogue, number = struct.unpack_from(">BBHI",
                                                                payload)
    assert chunk_version == 1 and flags & ~1 == 0, (chunk_version, flags)
    packets, at = [], 8
    while at < len(payload):
        (n,) = struct.unpack_from(">H", payload, at)
        assert 1 <= n <= 1275 and at + 2 + n <= len(payload), n
        packets.append(payload[at + 2:at + 2 + n])
        at += 2 + n
    assert len(packets) <= 50
    return stream_id, dialogue, number, bool(flags & 1), packets


# The call-control conversation's frames, written from the document: the
# protobuf wire format of vosket_tavelin.proto's Frame.

def varint(value):
    value &= (1 << 64) - 1
    out = b""
    while value > 0x7F:
        out += bytes([value & 0x7F | 0x80])
        value >>= 7
    return out + bytes([value])


def field(number, payload):
    """A length-delimited field."""
    return varint(number << 3 | 2) + varint(len(payload)) + payload


def frame(kind, *fields):
    return varint(1 << 3) + varint(kind) + b"".join(fields)


def read_fields(data):
    """{number: value} of a message whose fields are varints or
    length-delimited."""
    out, at = {}, 0
    while at < len(data):
        key, n = 0, 0
        while True:
            key |= (data[at] & 0x7F) << 7 * n
            n += 1
            at += 1
            if not data[at - 1] & 0x80:
                break
        value, n = 0, 0
        while True:
            value |= (data[at] & 0x7F) << 7 * n
            n += 1
            at += 1
            if not data[at - 1] & 0x80:
                break
        if key & 7 == 2:
            value, at = data[at:at + value], at + value
        out[key >> 3] = value
    return out


CONF = {"source": "app", "agentid": "agent-7", "appversion": "9.8.7",
        "token": "secret-token-4242", "boundid": "com.test", "os": "linux",
        "toneid": "tone-1", "tonesource": "2", "voicecallid": "vc-1",
        "subtitle": "1", "voiceshare": "0", "streamsubtitle": "1",
        "istemporary": "0", "projectid": "p-1", "voiceinterrupt": "1",
        "language": "en", "scenetype": "call", "callmode": "faec_vad",
        "seq": "3", "cmdid": "4", "answersubseq": "-1"}


def configure(conf=CONF, usr=b"user-1", trace=b"trace-1", text=None):
    conf_text = text if text is not None else \
        json.dumps(conf, indent=2).encode()
    sub = b""
    if usr is not None:
        sub += field(3, usr)
    if trace is not None:
        sub += field(13, trace)
    sub += field(21, conf_text)
    return frame(0, field(2, sub))


def ctrl_data(text):
    return b"ARTC" + struct.pack(">I", len(text)) + text


def pb_int32(value):
    value &= 0xFFFFFFFF
    return value - (1 << 32) if value >> 31 else value


def vfield(number, value):
    """A varint field."""
    return varint(number << 3) + varint(value)


def tts_configure(session="s1", token=b"tts-secret-token", text=None,
                  backend=b"backend.test", extra=b"", voice_source=0,
                  codecs=None, drop=(), voice_type=3, speaker_id=None):
    """A synthesis configure frame as the client writes it; `drop` leaves
    out fields by number. The voice is `voice_type`, or `speaker_id` in its
    place when one is given."""
    text = TTS_TEXT if text is None else text
    voice = field(19, speaker_id) if speaker_id is not None else \
        vfield(10, voice_type)
    parts = [(2, field(2, session.encode())), (3, field(3, b"user-1")),
             (4, vfield(4, 0)), (6, vfield(6, 119)), (7, vfield(7, 0)),
             (8, field(8, token) if token is not None else b""),
             (10, voice), (13, field(13, b"trace-1")),
             (15, vfield(15, 0)), (16, field(16, text)),
             (17, vfield(17, voice_source)),
             (18, field(18, codecs) if codecs is not None else b""),
             (25, vfield(25, 0)), (28, field(28, b"")),
             (23, field(23, backend) if backend is not None else b"")]
    sub = b"".join(p for n, p in parts if n not in drop) + extra
    return frame(0, field(2, sub))


TTS_TEXT = b"private words to read aloud"


# The speech-recognition conversation's frames, written from its
# description in voice_peer.py.

ASR_STREAM = "newasr-send-stream"
ASR_REPLY = ASR_STREAM + "-recv"
ASR_USER, ASR_CONVERSATION = b"asr-user-77", b"asr-conversation-9"


def asr_configure(session=b"trace-1", drop=(), extra=b""):
    """A recognition configure frame as the client writes it; `drop`
    leaves out fields by number."""
    parts = [(2, field(2, session)), (3, field(3, ASR_USER)),
             (4, vfield(4, 0)), (5, field(5, b"9.8.7")), (6, vfield(6, 119)),
             (7, vfield(7, 1)), (11, field(11, ASR_CONVERSATION))]
    sub = b"".join(p for n, p in parts if n not in drop) + extra
    return frame(0, field(2, sub))


def pcm_frame(seq, pcm):
    return frame(1, field(3, vfield(3, seq) + field(5, pcm)))


def opus_frame(seq, packet, codec=1, rate=16000, channels=1, duration=20):
    return frame(1, field(3, vfield(3, seq) + vfield(4, codec) +
                          field(5, packet) + vfield(8, rate) +
                          vfield(9, channels) + vfield(11, duration)))


def end_marker(seq):
    return frame(1, field(3, vfield(3, seq) + field(5, b"")))


def tone_pcm(frequency, ms, amplitude=0.3):
    """20 ms chunks of a sine as 16 kHz 16-bit little-endian PCM; silence
    for a frequency of 0."""
    tone = opus_audio.Tone(frequency, amplitude if frequency else 0.0,
                           rate=16000)
    chunks = []
    for _ in range(ms // 20):
        samples = tone.frame()
        chunks.append(struct.pack("<%dh" % len(samples), *samples))
    return chunks


def tone_opus(frequency, ms, bitrate, encoder=None):
    """Opus packets of 20 ms at 16 kHz of a sine (silence for 0)."""
    encoder = encoder or opus_audio.Encoder(1, bitrate=bitrate, rate=16000)
    tone = opus_audio.Tone(frequency, 0.3 if frequency else 0.0, rate=16000)
    return [encoder.encode(tone.frame()) for _ in range(ms // 20)]


def spoken_pcm(text):
    """`text` spoken by espeak-ng, as 16 kHz mono 16-bit PCM (sox)."""
    with tempfile.TemporaryDirectory(prefix="voice-asr-") as temp:
        wav = os.path.join(temp, "spoken.wav")
        # Its audio library's runtime folder and cookie stay here, and no
        # sound server is reached (voice_peer.speech_tool_env).
        env = dict(os.environ,
                   PULSE_RUNTIME_PATH=os.path.join(temp, "pulse"),
                   PULSE_COOKIE=os.path.join(temp, "pulse_cookie"),
                   PULSE_SERVER="unix:" + os.path.join(temp, "no_server"))
        subprocess.run(["espeak-ng", "-v", "en-us", "-s", "150", "-w", wav,
                        text], check=True, capture_output=True, timeout=60,
                       env=env)
        done = subprocess.run(
            ["sox", wav, "-t", "raw", "-r", "16000", "-c", "1", "-b", "16",
             "-e", "signed-integer", "-L", "-"], check=True,
            capture_output=True, timeout=60)
        return done.stdout
