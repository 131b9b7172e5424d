#!/usr/bin/env python3
"""Tests of the test voice service (voice_peer.py), driven by a small client
written here from platform/vomrex/PROTOCOL.md: a WebSocket client over TLS
for the control leg and an SRTP sender and receiver for the media leg.

  voice_peer_test.py [unittest arguments]

VOICE_CERT_CACHE names the folder of the build's test certificates
(tests/peers/test_certs.py); a temporary one otherwise.
"""

import array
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
        # Read whole and cut at the last newline: reading line by line, a
        # half-written last line is skipped and its rest read as a line.
        try:
            with open(self.records_path) as f:
                text = f.read()
        except OSError:
            return []
        return [json.loads(line)
                for line in text[:text.rfind("\n") + 1].splitlines() if line]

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
        body = bytes(b ^ key[i % 4] for i, b in enumerate(payload)) \
            if len(payload) < 4096 else self._xor(payload, key)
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


class SrtpTest(unittest.TestCase):
    """The peer's SRTP against RFC 3711 and against the RFC's formulas
    written out here."""

    def test_aes_cm_keystream_of_appendix_b2(self):
        cipher = srtp.Aes128(bytes.fromhex("2B7E151628AED2A6ABF7158809CF4F3C"))
        iv = bytes.fromhex("F0F1F2F3F4F5F6F7F8F9FAFBFCFD0000")
        stream = srtp.keystream(cipher, iv, 0xFF02 * 16)
        for block, expected in [
                (0x0000, "E03EAD0935C95E80E166B16DD92B4EB4"),
                (0x0001, "D23513162B02D0F72A43A2FE4A5F97AB"),
                (0x0002, "41E95B3BB0A2E8DD477901E4FCA894C0"),
                (0xFEFF, "EC8CDF7398607CB0F2D21675EA9EA1E4"),
                (0xFF00, "362B7C3C6773516318A077D7FC5073AE"),
                (0xFF01, "6A2CC3787889374FBEB4C81B17BA6C44")]:
            with self.subTest(block=hex(block)):
                self.assertEqual(stream[block * 16:block * 16 + 16].hex(),
                                 expected.lower())

    def test_key_derivation_of_appendix_b3(self):
        key = bytes.fromhex("E1F97A0D3E018BE0D64FA32C06DE4139")
        salt = bytes.fromhex("0EC675AD498AFEEBB6960B3AABE6")
        auth = ("CEBE321F6FF7716B6FD4AB49AF256A156D38BAA48F0A0ACF3C34E235"
                "9E6CDBCEE049646C43D9327AD175578EF72270986371C10C9A369AC2"
                "F94A8C5FBCDDDC256D6E919A48B610EF17C2041E474035766B68642C"
                "59BBFC2F34DB60DBDFB2")
        for label, length, expected in [
                (srtp.LABEL_RTP_ENCRYPTION, 16,
                 "C61E7A93744F39EE10734AFE3FF7A087"),
                (srtp.LABEL_RTP_SALT, 14, "30CBBC08863D8C85D49DB34A9AE1"),
                (srtp.LABEL_RTP_AUTH, 94, auth)]:
            with self.subTest(label=label):
                self.assertEqual(srtp.derive(key, salt, label, length).hex(),
                                 expected.lower())

    def test_rtp_packet_follows_the_rfc_formulas(self):
        # The IV and tag of RFC 3711 4.1.1 and 4.2, from the derived session
        # keys, for a packet after a sequence wrap (ROC 1).
        master = bytes(range(30))
        sender = srtp.Context(master)
        ssrc, payload = 0xCAFEBABE, b"payload bytes of a frame"
        for seq in (0xFFFF, 0x0000):
            header = struct.pack(">BBHII", 0x80, 111, seq, 1234, ssrc)
            sealed = sender.protect_rtp(header + payload)
        k_e = srtp.derive(master[:16], master[16:], 0, 16)
        k_a = srtp.derive(master[:16], master[16:], 1, 20)
        k_s = srtp.derive(master[:16], master[16:], 2, 14)
        index = (1 << 16) | 0x0000
        iv = ((int.from_bytes(k_s, "big") << 16) ^ (ssrc << 64) ^
              (index << 16)).to_bytes(16, "big")
        stream = srtp.keystream(srtp.Aes128(k_e), iv, len(payload))
        body = bytes(a ^ b for a, b in zip(payload, stream))
        self.assertEqual(sealed[12:-10], body)
        tag = hmac.new(k_a, sealed[:-10] + struct.pack(">I", 1),
                       hashlib.sha1).digest()[:10]
        self.assertEqual(sealed[-10:], tag)

    def test_receiver_drops_what_it_must(self):
        master = os.urandom(30)
        sender, receiver = srtp.Context(master), srtp.Context(master)

        def packet(seq, ssrc=7):
            return sender.protect_rtp(struct.pack(">BBHII", 0x80, 111, seq,
                                                  seq * 960, ssrc) + b"abc")

        first = packet(65530)
        self.assertEqual(receiver.unprotect_rtp(first)[1], 65530)
        # Across the wrap, out of order within the window: accepted with the
        # right index; the same again, or older than the window: replays.
        later = [packet(s) for s in (65535, 2, 1, 0)]
        self.assertEqual([receiver.unprotect_rtp(p)[1] for p in later],
                         [65535, 65538, 65537, 65536])
        receiver.unprotect_rtp(packet(100))
        # Not yet received, so that only its authentication can fail.
        new = packet(150)
        for name, data, reason in [
                ("replayed", later[1], "replay"),
                ("older than the window", first, "replay"),
                ("payload changed", new[:-11] + bytes([new[-11] ^ 1]) +
                 new[-10:], "auth"),
                ("timestamp changed", new[:4] + bytes([new[4] ^ 0x80]) +
                 new[5:], "auth"),
                ("tag cut", new[:-1], "auth"),
                ("other key", srtp.Context(os.urandom(30)).protect_rtp(
                    struct.pack(">BBHII", 0x80, 111, 200, 0, 7)), "auth")]:
            with self.subTest(name):
                with self.assertRaises(srtp.SrtpError) as caught:
                    receiver.unprotect_rtp(data)
                self.assertEqual(caught.exception.reason, reason)
        self.assertEqual(receiver.unprotect_rtp(packet(101))[0][12:], b"abc")

    def test_srtcp_index_e_flag_and_replay(self):
        master = os.urandom(30)
        sender, receiver = srtp.Context(master), srtp.Context(master)
        rr = struct.pack(">BBHI", 0x80, 201, 1, 99) + b"\x00" * 0
        sealed = [sender.protect_rtcp(rr) for _ in range(3)]
        for i, data in enumerate(sealed):
            word = struct.unpack(">I", data[-14:-10])[0]
            self.assertEqual(word, 0x80000000 | i)  # E flag, index from 0
            self.assertEqual(data[:8], rr[:8])
            self.assertEqual(receiver.unprotect_rtcp(data), (rr, i))
        clear = rr + struct.pack(">I", 5)
        clear += hmac.new(sender.rtcp_auth, clear, hashlib.sha1).digest()[:10]
        for name, data, reason in [
                ("replayed", sealed[1], "replay"),
                ("changed", sealed[2][:3] + b"\x07" + sealed[2][4:], "auth"),
                ("E flag clear", clear, "unencrypted")]:
            with self.subTest(name):
                with self.assertRaises(srtp.SrtpError) as caught:
                    receiver.unprotect_rtcp(data)
                self.assertEqual(caught.exception.reason, reason)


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


class ControlLegTest(PeerCase):
    def test_upgrade_needs_the_sub_protocol_and_version(self):
        for name, kwargs, status in [
                ("right", {}, 101),
                ("no sub-protocol", {"protocol": ""}, 400),
                ("other sub-protocol", {"protocol": "chat"}, 400),
                ("old version", {"version": "8"}, 426),
                ("no key", {"key": ""}, 400)]:
            with self.subTest(name):
                client = self.ws(upgrade=False)
                self.assertEqual(client.upgrade(**kwargs), status)

    def test_join_checks_the_signature(self):
        now = int(time.time())
        cases = [
            ("right", "4242", token("4242"), "joined"),
            ("identifier above 2^53", "18446744073709551615",
             token("18446744073709551615"), "joined"),
            ("other key", "4242", token("4242", key="not-the-key"), 401),
            ("expired", "4242", token("4242", expiry=now - 1), 401),
            ("other identifier", "4242", token("4343"), 401),
            ("other format", "4242", token("4242").replace(b"v1.", b"v2."),
             401),
            ("not text", "4242", b"\xff\xfe\x00", 401)]
        secrets_sent = []
        for name, identifier, buffer, expected in cases:
            with self.subTest(name):
                client = self.ws()
                key = os.urandom(30)
                secrets_sent += [base64.b64encode(buffer).decode(),
                                 buffer.decode("latin-1"),
                                 base64.b64encode(key).decode()]
                client.send_json(join_message(identifier, 5, key, buffer))
                answer = client.next()
                if expected == "joined":
                    self.assertEqual(answer["op"], "joined")
                    self.assertEqual(answer["srtp"]["suite"],
                                     "AES_CM_128_HMAC_SHA1_80")
                    server_key = base64.b64decode(answer["srtp"]["key"])
                    self.assertEqual(len(server_key), 30)
                    secrets_sent.append(answer["srtp"]["key"])
                    self.assertEqual(answer["media"]["host"], "127.0.0.1")
                    self.assertGreater(answer["media"]["port"], 0)
                    self.assertTrue(0 <= answer["ssrc_base"] < 1 << 32)
                else:
                    self.assertEqual(answer, {"op": "refused", "code": 401,
                                              "reason": answer["reason"]})
                    self.assertEqual(client.close_code(), 4401)
        records = self.peer.raw_records()
        for secret in secrets_sent:
            self.assertNotIn(secret, records)

    def test_version_and_join_time_out_close_the_session(self):
        client = self.ws()
        client.send_json(join_message("1", 5, os.urandom(30), version=2))
        self.assertEqual(client.close_code(), 4400)
        # A frame that says it is longer than what follows holds no join.
        quiet = self.ws()
        quiet.send_raw(quiet.frame(1, b'{"op":"jo', length=1000))
        self.assertEqual(quiet.close_code(), 4408)

    def test_a_held_join_is_answered_once_released(self):
        self.assertTrue(self.peer.command(cmd="hold_joins", on=True)["ok"])
        self.addCleanup(self.peer.command, cmd="hold_joins", on=False)
        client = self.ws()
        client.send_json(join_message("4242", 5, os.urandom(30)))
        self.peer.wait_record(event="join_held", op="join")
        # Nothing is answered while held.
        client.sock.settimeout(0.3)
        with self.assertRaises(socket.timeout):
            client.sock.recv(1)
        client.sock.settimeout(TIMEOUT)
        self.assertTrue(self.peer.command(cmd="hold_joins", on=False)["ok"])
        self.assertEqual(client.next()["op"], "joined")
        # Released, a later join is answered at once.
        self.joined(identifier="4343")
        # One held past the join time-out is closed, never answered.
        self.assertTrue(self.peer.command(cmd="hold_joins", on=True)["ok"])
        late = self.ws()
        late.send_json(join_message("4444", 6, os.urandom(30)))
        self.assertEqual(late.close_code(), 4408)
        self.assertTrue(self.peer.command(cmd="hold_joins", on=False)["ok"])
        self.peer.wait_record(event="join_timeout")
        self.assertEqual(
            [e["op"] for e in self.peer.records()
             if e.get("event") == "join_released"], ["join"])

    def test_streams_and_their_reply_streams(self):
        client = self.joined()
        base = client.answer["ssrc_base"]
        client.add("mic", 1, ssrc=client.ssrc)
        self.assertEqual(client.state_of("mic"), 1)
        reply = client.ws.next("stream.added")
        self.assertEqual(reply, {"op": "stream.added", "id": "mic-recv",
                                 "type": 1, "ssrc": base,
                                 "reply_to": "mic"})
        # The service's own streams run from their announcement on, before
        # any packet: the client learns it from the service alone.
        self.assertEqual(client.state_of("mic-recv"), 2)
        client.add("chat", 3)
        self.assertEqual(client.state_of("chat"), 2)
        self.assertEqual(client.ws.next("stream.added"),
                         {"op": "stream.added", "id": "chat-recv", "type": 3,
                          "reply_to": "chat"})
        self.assertEqual(client.state_of("chat-recv"), 2)
        client.add("log", 3, up_only=True)
        self.assertEqual(client.state_of("log"), 2)
        # Media of the audio stream makes it run.
        client.media.send(client.media.rtp(client.ssrc, 1, 0,
                                           opus_frames(440, 1)[0], True))
        self.assertEqual(client.state_of("mic"), 2)
        client.ws.send_json({"op": "stream.enable", "id": "mic",
                             "enabled": False})
        self.assertEqual(client.state_of("mic"), 3)
        client.ws.send_json({"op": "stream.enable", "id": "mic",
                             "enabled": True})
        self.assertEqual(client.state_of("mic"), 1)
        client.ws.send_json({"op": "stream.remove", "id": "chat"})
        # The reply stream stops before it goes.
        self.assertEqual(
            [client.ws.next() for _ in range(3)],
            [{"op": "stream.state", "id": "chat", "state": 3},
             {"op": "stream.state", "id": "chat-recv", "state": 3},
             {"op": "stream.removed", "id": "chat-recv"}])
        # Up to 16 streams a session; "log" had no reply stream, or it
        # would have come before the answers to these.
        for i in range(14):
            client.add("extra%d" % i, 3, up_only=True)
            self.assertEqual(client.state_of("extra%d" % i), 2)
        client.add("one-too-many", 3, up_only=True)
        self.assertEqual(client.state_of("one-too-many"), 3)
        added = [m for k, m in client.ws.pending
                 if k == 1 and m.get("op") == "stream.added"]
        self.assertEqual(added, [])

    def test_data_frames_both_ways_are_byte_equal(self):
        client = self.joined()
        client.add("chat", 3)
        self.assertEqual(client.state_of("chat"), 2)
        client.ws.next("stream.added")
        sent = [b"", b"x", os.urandom(4096), os.urandom(1 << 20)]
        for seq, payload in enumerate(sent):
            frame = struct.pack(">BBH", 1, 1, 4) + b"chat" + \
                struct.pack(">I", seq) + payload
            # The largest in 64 KiB fragments with a ping among them.
            client.ws.send_binary(frame, fragment=65536 if seq == 3 else 0,
                                  ping=b"are you there" if seq == 3 else b"")
        for seq, payload in enumerate(sent):
            entry = self.peer.wait_record(event="data", direction="in",
                                          session=client.session, seq=seq)
            self.assertEqual((entry["stream"], entry["length"],
                              entry["sha256"], entry["known"],
                              entry["in_order"]),
                             ("chat", len(payload),
                              hashlib.sha256(payload).hexdigest(), True, True))
        back = [os.urandom(1), os.urandom(70000), os.urandom(3000)]
        for i, payload in enumerate(back):
            # The last comes in 1000-byte fragments.
            if i == 2:
                self.peer.command(cmd="fragment", size=1000)
            answer = self.peer.command(
                cmd="data", stream="chat-recv",
                payload_b64=base64.b64encode(payload).decode())
            self.assertEqual(answer["seq"], i)
        for i, payload in enumerate(back):
            frame = client.ws.next(binary=True)
            self.assertEqual(frame[:4], struct.pack(">BBH", 1, 1, 9))
            self.assertEqual(frame[4:13], b"chat-recv")
            self.assertEqual(struct.unpack(">I", frame[13:17])[0], i)
            self.assertEqual(frame[17:], payload)
        self.assertEqual(client.ws.pongs, [b"are you there"])
        self.peer.command(cmd="fragment", size=0)
        # Echoed frames come back on the reply stream; an unknown stream's
        # frame is dropped without ending the connection.
        self.peer.command(cmd="echo", on=True)
        client.ws.send_binary(struct.pack(">BBH", 1, 1, 5) + b"other" +
                              struct.pack(">I", 0) + b"lost")
        client.ws.send_binary(struct.pack(">BBH", 1, 1, 4) + b"chat" +
                              struct.pack(">I", 4) + b"echo me")
        self.assertEqual(client.ws.next(binary=True)[17:], b"echo me")
        entry = self.peer.wait_record(event="data", direction="in",
                                      stream="other")
        self.assertFalse(entry["known"])

    def test_limits_and_malformed_messages_close_with_their_code(self):
        big = "x" * (64 * 1024)

        def text_of(size):
            message = {"op": "stats", "id": "mic", "pad": ""}
            message["pad"] = "y" * (size - len(json.dumps(message)))
            return json.dumps(message)
        frame_head = struct.pack(">BBH", 1, 1, 4) + b"chat" + \
            struct.pack(">I", 0)
        cases = [
            ("text one byte over 64 KiB", 1, text_of(64 * 1024 + 1), 1009),
            ("binary payload over 1 MiB", 2,
             frame_head + bytes((1 << 20) + 1), 1009),
            ("fragments over 64 KiB together", "fragments", big, 1009),
            ("text not JSON", 1, "op=join", 1007),
            ("JSON not an object", 1, "[1, 2]", 1007),
            ("text not UTF-8", 1, b'{"op": "\xff"}', 1007),
            ("empty stream id", 2,
             struct.pack(">BBH", 1, 1, 0) + struct.pack(">I", 0), 1007),
            ("unknown kind", 2, struct.pack(">BBH", 1, 2, 1) + b"a" +
             struct.pack(">I", 0), 1007),
            ("short header", 2, b"\x01\x01\x00", 1007),
            ("data frame version 2", 2, struct.pack(">BBH", 2, 1, 1) + b"a" +
             struct.pack(">I", 0), 4400)]
        for name, kind, payload, code in cases:
            with self.subTest(name):
                client = self.joined()
                if isinstance(payload, str):
                    payload = payload.encode()
                if kind == "fragments":
                    half = len(payload) // 2 + 16
                    client.ws.send_raw(client.ws.frame(1, payload[:half],
                                                       fin=False))
                    client.ws.send_raw(client.ws.frame(0, payload[half - 32:]))
                else:
                    client.ws.send_raw(client.ws.frame(kind, payload))
                self.assertEqual(client.ws.close_code(), code)
        # Right at the limit is a message like any other.
        client = self.joined()
        client.ws.send_raw(client.ws.frame(1, text_of(64 * 1024).encode()))
        client.add("after", 3, up_only=True)
        self.assertEqual(client.state_of("after"), 2)

    def test_hostile_framing_is_closed_with_a_protocol_error(self):
        ping = b"ping"
        cases = [
            ("unmasked", dict(opcode=1, payload=b"{}", mask=False), 1002),
            ("reserved bit", dict(opcode=1, payload=b"{}", rsv=4), 1002),
            ("unknown opcode", dict(opcode=3, payload=b"{}"), 1002),
            ("long ping", dict(opcode=9, payload=bytes(126)), 1002),
            ("fragmented ping", dict(opcode=9, payload=ping, fin=False),
             1002),
            ("continuation first", dict(opcode=0, payload=b"{}"), 1002),
            ("16-bit length for 5 bytes",
             dict(opcode=1, payload=b"{ }  ", long_form=126), 1002),
            ("64-bit length for 300 bytes",
             dict(opcode=1, payload=bytes(300), long_form=127), 1002),
            ("length with the top bit", dict(opcode=2, payload=b"",
                                             length=1 << 63), 1002),
            # Refused from the header alone: the terabyte is never sent.
            ("a terabyte", dict(opcode=2, payload=b"", length=1 << 40), 1009),
            # Says 2 bytes ("{}") and sends 12: the rest is read as a frame,
            # whose first byte "p" (0x70) has reserved bits set.
            ("shorter than sent", dict(opcode=1, payload=b"{}",
                                       trailing=b"pppppppppp"), 1002)]
        for name, kwargs, code in cases:
            with self.subTest(name):
                client = self.joined()
                payload = kwargs.pop("payload")
                opcode = kwargs.pop("opcode")
                trailing = kwargs.pop("trailing", b"")
                client.ws.send_raw(client.ws.frame(opcode, payload, **kwargs)
                                   + trailing)
                self.assertEqual(client.ws.close_code(), code)
        # The service is still there for a well-behaved client.
        client = self.joined()
        client.add("fine", 3, up_only=True)
        self.assertEqual(client.state_of("fine"), 2)

    def test_reconnect_rejoin_bye_drop_and_leave(self):
        client = self.joined(identifier="77")
        self.assertTrue(self.peer.command(cmd="reconnect",
                                          reason="token refresh")["ok"])
        self.assertEqual(client.ws.next("reconnect")["reason"],
                         "token refresh")
        client.ws.send_json(join_message("77", client.ssrc, client.client_key,
                                         op="rejoin"))
        again = client.ws.next("joined")
        self.assertEqual((again["session"], again["media"]),
                         (client.session, client.answer["media"]))
        # A rejoin with a bad buffer is refused as a join is.
        client.ws.send_json(join_message("77", client.ssrc, client.client_key,
                                         buffer=token("77", key="wrong"),
                                         op="rejoin"))
        self.assertEqual(client.ws.next()["op"], "refused")
        self.assertEqual(client.ws.close_code(), 4401)
        self.peer.wait_record(event="session_end", session=client.session,
                              reason="refused")

        for how, reason in [("drop", "dropped"), ("bye", "bye"),
                            ("leave", "leave")]:
            with self.subTest(how):
                client = self.joined()
                client.media.send_rr(client.ssrc)
                self.peer.wait_record(event="latched",
                                      session=client.session)
                if how == "drop":
                    self.peer.command(cmd="drop", session=client.session)
                    # Neither bye nor a close frame: the connection ends.
                    self.assertIsNone(client.ws.close_code())
                    self.assertEqual(client.ws.pending, [])
                elif how == "bye":
                    self.peer.command(cmd="bye", session=client.session,
                                      code=0, reason="done")
                    self.assertEqual(client.ws.next("bye"),
                                     {"op": "bye", "code": 0,
                                      "reason": "done"})
                    client.ws.send_close(1000)
                    self.assertEqual(client.ws.close_code(), 1000)
                else:
                    client.ws.send_json({"op": "leave",
                                         "channel": "tavelin-channel"})
                    client.ws.send_close(1000)
                    self.assertEqual(client.ws.close_code(), 1000)
                self.peer.wait_record(event="session_end",
                                      session=client.session, reason=reason)
                if how == "bye":
                    # The media leg says goodbye too.
                    while True:
                        kind, plain, _, _ = client.media.receive()
                        types = [t for t, _, _ in parse_rtcp(plain)] \
                            if kind == "rtcp" else []
                        if 203 in types:
                            break
        # A new join after all that is a new session.
        fresh = self.joined()
        self.assertNotEqual(fresh.session, client.session)


class MediaLegTest(PeerCase):
    def test_a_stream_that_falls_silent_measures_silent(self):
        client = self.joined()
        client.media.send_rr(client.ssrc)
        client.add("mic", 1, ssrc=client.ssrc)
        client.ws.next("stream.added")
        encoder = opus_audio.Encoder(1)
        tone = opus_audio.Tone(1000, 0.3)
        seq = [100]

        def send(frames, loud):
            for _ in range(frames):
                pcm = tone.frame() if loud else \
                    array.array("h", [0] * opus_audio.FRAME)
                client.media.send(client.media.rtp(
                    client.ssrc, seq[0], 960 * seq[0], encoder.encode(pcm),
                    seq[0] == 100))
                seq[0] += 1
            wait_until(lambda: self.peer.session_report(client.session)[
                "streams_in"][0]["packets"] == seq[0] - 100,
                what="%d packets" % (seq[0] - 100))
            return self.peer.session_report(client.session,
                                            frequency=True)["streams_in"][0]

        cases = [
            # (frames, loud, rms is 0, frequency)
            (60, True, False, 1000),
            # Less than a second of silence: the sound before it stands.
            (20, False, False, 1000),
            (60, False, True, None),
            (60, True, False, 1000),
        ]
        for frames, loud, silent, hz in cases:
            mic = send(frames, loud)
            self.assertEqual(mic["rms"] == 0, silent, mic)
            if hz is not None:
                self.assertLessEqual(abs(mic["frequency_hz"] - hz), 10, mic)

    def test_tones_both_ways_and_rtcp_reports(self):
        client = self.joined()
        client.media.send_rr(client.ssrc)
        client.add("mic", 1, ssrc=client.ssrc)
        client.ws.next("stream.added")
        for i, payload in enumerate(opus_frames(1000, 60)):
            client.media.send(client.media.rtp(client.ssrc, 100 + i,
                                               960 * i, payload, i == 0))
        wait_until(lambda: self.peer.session_report(client.session)[
            "streams_in"][0]["packets"] == 60, what="60 packets")
        mic = self.peer.session_report(client.session,
                                       frequency=True)["streams_in"][0]
        self.assertLessEqual(abs(mic["frequency_hz"] - 1000), 10, mic)
        self.assertEqual((mic["lost"], mic["markers"], mic["decode_errors"]),
                         (0, 1, 0))

        # The service's tone on the reply stream, measured here.
        answer = self.peer.command(cmd="tone", session=client.session,
                                   stream="mic-recv", freq=700, ms=1000)
        self.assertEqual(answer["ssrc"], client.answer["ssrc_base"])
        decoder = opus_audio.Decoder()
        pcm, seqs, markers, reports = array.array("h"), [], [], []
        while len(seqs) < 50:
            kind, plain, index, _ = client.media.receive()
            if kind == "rtcp":
                reports.append((index, parse_rtcp(plain)))
                continue
            self.assertEqual(plain[1] & 0x7F, 111)
            self.assertEqual(struct.unpack(">I", plain[8:12])[0],
                             answer["ssrc"])
            markers.append(bool(plain[1] & 0x80))
            seqs.append(index)
            pcm.extend(decoder.decode(plain[12:]))
        self.assertEqual(markers, [True] + [False] * 49)
        self.assertEqual(seqs, list(range(seqs[0], seqs[0] + 50)))
        self.assertLessEqual(abs(opus_audio.dominant_frequency(pcm) - 700),
                             10)
        # Compound reports: an SR of the sending stream with a block about
        # the client's stream, then SDES; SRTCP indexes count up.
        while not any(k == 200 for _, parts in reports for k, _, _ in parts):
            kind, plain, index, _ = client.media.receive()
            if kind == "rtcp":
                reports.append((index, parse_rtcp(plain)))
        indexes = [index for index, _ in reports]
        self.assertEqual(indexes, sorted(set(indexes)))
        for index, parts in reports:
            self.assertIn(parts[0][0], (200, 201))
            self.assertEqual(parts[-1][0], 202)
            if parts[0][0] == 200:
                kind, count, body = parts[0]
                self.assertEqual(struct.unpack(">I", body[:4])[0],
                                 answer["ssrc"])
                self.assertEqual(count, 1)
                self.assertEqual(struct.unpack(">I", body[24:28])[0],
                                 client.ssrc)

    def test_loss_on_command_both_directions(self):
        client = self.joined()
        client.media.send_rr(client.ssrc)
        client.add("mic", 1, ssrc=client.ssrc)
        client.ws.next("stream.added")
        self.peer.wait_record(event="latched", session=client.session)
        # Every 10th packet the service sends is lost on the way.
        self.peer.command(cmd="loss", session=client.session,
                          direction="out", every=10)
        self.peer.command(cmd="tone", session=client.session, freq=500,
                          ms=1000)
        self.peer.wait_record(event="tone_done", session=client.session,
                              timeout=20)
        seqs = []
        while len(seqs) < 45:
            kind, plain, index, _ = client.media.receive()
            if kind == "rtp":
                seqs.append(index)
        missing = sorted(set(range(seqs[0], seqs[0] + 50)) - set(seqs))
        self.assertEqual([m - seqs[0] for m in missing], [9, 19, 29, 39, 49])
        # Lost on the way in: the in-band FEC of the next packet fills a
        # single gap.
        self.peer.command(cmd="loss", session=client.session,
                          direction="in", every=4)
        for i, payload in enumerate(opus_frames(1000, 40)):
            client.media.send(client.media.rtp(client.ssrc, i, 960 * i,
                                               payload, i == 0))
        wait_until(lambda: self.peer.session_report(client.session)[
            "counts"]["lost_in"] == 10, what="10 packets lost")
        mic = wait_until(lambda: [
            s for s in self.peer.session_report(client.session)["streams_in"]
            if s["packets"] == 30], what="30 packets")[0]
        self.assertEqual((mic["fec"], mic["concealed"]), (9, 0))

    def test_delay_holds_packets_back(self):
        client = self.joined()
        client.media.send_rr(client.ssrc)
        client.add("mic", 1, ssrc=client.ssrc)
        client.ws.next("stream.added")
        self.peer.wait_record(event="latched", session=client.session)
        self.peer.command(cmd="delay", session=client.session,
                          direction="out", ms=300)
        start = time.monotonic()
        self.peer.command(cmd="tone", session=client.session, freq=440,
                          ms=100)
        while client.media.receive()[0] != "rtp":
            pass
        self.assertGreaterEqual(time.monotonic() - start, 0.3)

    def test_stop_media_withholds_everything_until_off(self):
        client = self.joined()
        client.media.send_rr(client.ssrc)
        client.add("mic", 1, ssrc=client.ssrc)
        client.ws.next("stream.added")
        self.peer.wait_record(event="latched", session=client.session)
        client.media.receive()  # the service's reports flow
        self.peer.command(cmd="stop_media", session=client.session, on=True)
        self.peer.wait_record(event="media_stopped", session=client.session)
        self.peer.command(cmd="tone", session=client.session, freq=500,
                          ms=200)
        # What was on its way when the command came is drained first.
        client.media.sock.settimeout(0.3)
        try:
            while True:
                client.media.sock.recvfrom(4096)
        except socket.timeout:
            pass
        # Neither the tone nor the reports (every 200 ms) come.
        with self.assertRaises(socket.timeout):
            client.media.receive(timeout=1.0)
        wait_until(lambda: self.peer.session_report(client.session)[
            "counts"].get("withheld", 0) >= 5, what="packets withheld")
        self.peer.command(cmd="stop_media", session=client.session, on=False)
        self.assertIn(client.media.receive()[0], ("rtp", "rtcp"))

    def test_latching_follows_the_newest_authenticated_source(self):
        client = self.joined()
        client.add("mic", 1, ssrc=client.ssrc)
        client.ws.next("stream.added")
        media = client.media
        other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        other.bind(("127.0.0.1", 0))
        self.addCleanup(other.close)
        first = media.send_rr(client.ssrc)
        self.peer.wait_record(event="latched", session=client.session,
                              address="127.0.0.1:%d" %
                              media.sock.getsockname()[1])
        bad = bytearray(media.rtp(client.ssrc, 1, 0, b"\xf8\xff\xfe"))
        bad[-1] ^= 1
        unknown = media.rtp(0xDEAD, 2, 0, b"\xf8\xff\xfe")
        counts = [("auth", bytes(bad)), ("replay", first),
                  ("unknown_ssrc", unknown), ("oversize", bytes(1501))]
        for reason, data in counts:
            media.send(data, sock=other)
        wait_until(lambda: all(
            self.peer.session_report(client.session)["counts"][r] == 1
            for r, _ in counts), what="each drop counted once")
        report = self.peer.session_report(client.session)
        self.assertEqual(report["latched"],
                         "127.0.0.1:%d" % media.sock.getsockname()[1])
        # An authenticated packet from the new address moves the media.
        media.send_rr(client.ssrc, sock=other)
        self.peer.wait_record(event="latched", session=client.session,
                              address="127.0.0.1:%d" %
                              other.getsockname()[1])
        self.peer.command(cmd="tone", session=client.session, freq=300,
                          ms=200)
        while True:
            kind, _, _, _ = media.receive(sock=other)
            if kind == "rtp":
                break
        # RTP moves it as well as RTCP does.
        media.send(media.rtp(client.ssrc, 3, 0, opus_frames(300, 1)[0]))
        self.peer.wait_record(event="latched", session=client.session,
                              address="127.0.0.1:%d" %
                              media.sock.getsockname()[1], media="rtp")


    def test_onset_is_the_first_loud_frame_after_a_quiet_one(self):
        client = self.joined()
        client.media.send_rr(client.ssrc)
        client.add("mic", 1, ssrc=client.ssrc)
        client.ws.next("stream.added")
        encoder = opus_audio.Encoder()
        tones = {hz: opus_audio.Tone(hz, 0.3) for hz in (600, 1000)}
        quiet = array.array("h", [0] * opus_audio.FRAME)
        sent = []  # (index, time.time_ns() just before it was sent)

        def send(kind, count):
            for _ in range(count):
                pcm = quiet if kind is None else tones[kind].frame()
                seq = len(sent)
                packet = client.media.rtp(client.ssrc, seq, 960 * seq,
                                          encoder.encode(pcm), seq == 0)
                sent.append((seq, time.time_ns()))
                client.media.send(packet)
            wait_until(lambda: self.peer.session_report(client.session)[
                "streams_in"][0]["packets"] == len(sent), what="packets")

        def onsets():
            return [r for r in self.peer.records()
                    if r["event"] == "onset" and
                    r.get("session") == client.session]

        # Armed while the tone plays: that tone is no onset, nor is a tone
        # of another frequency; the next rise at the watched one is, once.
        send(1000, 10)
        self.assertTrue(self.peer.command(cmd="onset", session=client.session,
                                          stream="mic", freq=1000)["ok"])
        send(1000, 5)
        send(None, 10)
        send(600, 10)
        send(None, 10)
        first = len(sent)
        send(1000, 10)
        send(None, 10)
        send(1000, 10)
        found = onsets()
        self.assertEqual(len(found), 1, found)
        onset = found[0]
        self.assertEqual((onset["stream"], onset["freq"]), ("mic", 1000))
        # Opus's look-ahead may leave the rise a frame late, never early.
        self.assertIn(onset["index"], (first, first + 1))
        self.assertGreater(onset["level"], 0.05)
        self.assertLessEqual(sent[onset["index"]][1], onset["arrival_ns"])
        self.assertLessEqual(onset["arrival_ns"], onset["t_ns"])

        # Watching needs an audio stream the client announced.
        self.assertFalse(self.peer.command(cmd="onset", session=client.session,
                                           stream="nobody", freq=1000)["ok"])

    def test_tone_first_packet_is_stamped_as_it_leaves(self):
        client = self.joined()
        client.media.send_rr(client.ssrc)
        client.add("mic", 1, ssrc=client.ssrc)
        client.ws.next("stream.added")
        self.peer.wait_record(event="latched", session=client.session)
        self.peer.command(cmd="tone", session=client.session,
                          stream="mic-recv", freq=600, ms=200)
        while client.media.receive()[0] != "rtp":
            pass
        received_ns = time.time_ns()
        self.peer.wait_record(event="tone_done", session=client.session)
        tone = self.peer.wait_record(event="tone", session=client.session)
        stamps = [r for r in self.peer.records()
                  if r["event"] == "tone_first_packet" and
                  r.get("session") == client.session]
        self.assertEqual(len(stamps), 1, stamps)
        self.assertEqual((stamps[0]["stream"], stamps[0]["freq"]),
                         ("mic-recv", 600))
        self.assertLessEqual(tone["t_ns"], stamps[0]["t_ns"])
        # Stamped as it was sent, not when the tone began or ended: within
        # the loopback's moment of the first packet's arrival here.
        self.assertLess(abs(received_ns - stamps[0]["t_ns"]), 50_000_000)


class LossFractionTest(PeerCase):
    # Reports only on command, so that one report covers the whole run.
    peer_args = ("--rtcp-ms", "0")

    def test_random_loss_shows_in_the_receiver_report(self):
        client = self.joined()
        client.media.send_rr(client.ssrc)
        client.add("mic", 1, ssrc=client.ssrc)
        client.ws.next("stream.added")
        self.peer.command(cmd="loss", session=client.session,
                          direction="in", percent=5, seed=11)
        frames = opus_frames(1000, 20)
        total = 1000
        for start in range(0, total, 100):
            for i in range(start, start + 100):
                client.media.send(client.media.rtp(
                    client.ssrc, i, 960 * i, frames[i % 20], i == 0))
            # In steps, so that the socket's buffer never overflows.
            wait_until(lambda: self.peer.session_report(client.session)[
                "counts"]["arrived"] >= start + 100 + 1, what="arrivals")
        self.peer.command(cmd="rtcp", session=client.session)
        while True:
            kind, plain, _, _ = client.media.receive()
            if kind == "rtcp":
                break
        kind, count, body = parse_rtcp(plain)[0]
        self.assertEqual((kind, count), (201, 1))
        ssrc, fraction = struct.unpack(">IB", body[4:9])
        lost = int.from_bytes(body[9:12], "big", signed=True)
        self.assertEqual(ssrc, client.ssrc)
        self.assertLessEqual(abs(fraction / 256 * 100 - 5), 2, fraction)
        dropped = self.peer.session_report(client.session)["counts"]["lost_in"]
        self.assertGreater(dropped, 0)
        # Packets lost at the end are not yet known as lost.
        self.assertLessEqual(lost, dropped)
        self.assertGreaterEqual(lost, dropped - 5)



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


class SpeechStreamTest(PeerCase):
    def add_receive_only(self, client, stream_id):
        client.ws.send_json({"op": "stream.add", "id": stream_id, "type": 3,
                             "source_type": 0, "direct": 2, "up_only": False,
                             "reliable": True, "fourcc": 544694642})
        self.assertEqual(client.state_of(stream_id), 2)
        # Announced back as audio on the stream itself: no reply stream.
        self.assertEqual(client.ws.next("stream.added"),
                         {"op": "stream.added", "id": stream_id, "type": 3,
                          "codec": "opus"})

    def chunks(self, client, count):
        return [read_chunk(client.ws.next(binary=True)) for _ in range(count)]

    def test_speech_arrives_as_paced_chunks_of_one_dialogue(self):
        client = self.joined()
        self.add_receive_only(client, "ai-tts-stream-in")
        answer = self.peer.command(cmd="tts", stream="ai-tts-stream-in",
                                   freq=600, ms=500, chunk_ms=100)
        self.assertEqual(answer, {"ok": True, "stream": "ai-tts-stream-in",
                                  "dialogue": 0})
        start = time.monotonic()
        received = []
        for _ in range(5):
            received.append(read_chunk(client.ws.next(binary=True)))
            received[-1] += (time.monotonic() - start,)
        self.assertEqual([(s, d, n, e, len(p)) for s, d, n, e, p, _ in
                          received],
                         [("ai-tts-stream-in", 0, n, n == 4, 5)
                          for n in range(5)])
        # Sent as it would be spoken: the last chunk 0.4 s after the first.
        self.assertGreaterEqual(received[-1][5] - received[0][5], 0.35)
        decoder = opus_audio.Decoder(1)
        pcm = array.array("h")
        for _, _, _, _, packets, _ in received:
            for packet in packets:
                frame = decoder.decode(packet)
                self.assertEqual(len(frame), 960)  # 20 ms at 48 kHz
                pcm.extend(frame)
        self.assertAlmostEqual(opus_audio.dominant_frequency(pcm), 600,
                               delta=3)
        done = self.peer.wait_record(event="tts_done",
                                     session=client.session)
        self.assertEqual((done["stream"], done["dialogue"], done["chunks"],
                          done["frames"]), ("ai-tts-stream-in", 0, 5, 25))
        self.peer.wait_record(event="tts", session=client.session,
                              dialogue=0, freq=600, ms=500, chunks=5,
                              end=True)

    def test_dialogues_count_on_and_chunks_can_be_left_out(self):
        client = self.joined()
        self.add_receive_only(client, "speech")
        cases = [
            ("whole", {"ms": 200, "chunk_ms": 60},
             [(0, 3, False), (1, 3, False), (2, 3, False), (3, 1, True)]),
            ("a gap and no end", {"ms": 300, "skip": [1], "end": False},
             [(0, 5, False), (2, 5, False)]),
            ("an end mark alone", {"ms": 0}, [(0, 0, True)]),
            ("a dialogue number given", {"ms": 40, "dialogue": 65535},
             [(0, 2, True)]),
            ("wrapped after it", {"ms": 20}, [(0, 1, True)]),
        ]
        dialogues = [0, 1, 2, 65535, 0]
        for (name, options, expected), dialogue in zip(cases, dialogues):
            with self.subTest(name):
                answer = self.peer.command(cmd="tts", stream="speech",
                                           pace=False, **options)
                self.assertEqual(answer["dialogue"], dialogue)
                got = self.chunks(client, len(expected))
                self.assertEqual([(n, len(p), e) for _, d, n, e, p in got],
                                 expected)
                self.assertEqual({d for _, d, _, _, _ in got}, {dialogue})

    def test_a_stream_of_its_own_is_announced_before_its_chunks(self):
        client = self.joined()
        answer = self.peer.command(cmd="tts", stream="announce", ms=40,
                                   pace=False)
        self.assertTrue(answer["ok"], answer)
        self.assertEqual(client.ws.next("stream.added"),
                         {"op": "stream.added", "id": "announce", "type": 3,
                          "codec": "opus"})
        self.assertEqual(self.chunks(client, 1)[0][:4],
                         ("announce", 0, 0, True))
        # An audio stream takes no chunks.
        client.add("mic", 1, ssrc=client.ssrc)
        client.ws.next("stream.added")
        self.assertFalse(self.peer.command(cmd="tts", stream="mic-recv")[
            "ok"])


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


class CallControlTest(PeerCase):
    def call(self):
        """A joined client with its call-control stream and the reply
        stream's id."""
        client = self.joined()
        client.add("ai-ctrl-stream", 3)
        self.assertEqual(client.state_of("ai-ctrl-stream"), 2)
        added = client.ws.next("stream.added")
        self.assertEqual(added["reply_to"], "ai-ctrl-stream")
        return client, added["id"]

    def send(self, client, payload, seq):
        client.ws.send_binary(struct.pack(">BBH", 1, 1, 14) +
                              b"ai-ctrl-stream" + struct.pack(">I", seq) +
                              payload)

    def receive(self, client, reply):
        """The payload of the next data frame, which is the reply
        stream's."""
        data = client.ws.next(binary=True)
        length = struct.unpack_from(">H", data, 2)[0]
        self.assertEqual(data[4:4 + length].decode(), reply)
        return data[8 + length:]

    def ctrl_in(self, client, count):
        """The first `count` frames the service recorded from the client."""
        def entries():
            found = [e for e in self.peer.records()
                     if e["event"] == "ctrl_in" and
                     e["session"] == client.session]
            return found if len(found) >= count else None
        return wait_until(entries, what="%d ctrl_in" % count)

    def test_reply_stream_hello_on_enable_and_configure_checks(self):
        client, reply = self.call()
        self.assertEqual(reply, "ai-ctrl-stream-recv-1")
        client.ws.send_json({"op": "stream.enable", "id": "ai-ctrl-stream",
                             "enabled": True})
        self.assertEqual(self.receive(client, reply), bytes.fromhex(
            "0807" "4a00"))  # type 7, field 9 present and empty
        without = dict(CONF)
        del without["callmode"]
        numbers = dict(CONF, subtitle=1)
        shuffled = dict(reversed(list(CONF.items())))
        cases = [
            ("every key as text", configure(), True,
             {"callmode": "faec_vad"}),
            ("with route env and service address",
             configure(dict(CONF, routeenv="pre", sa_ip="10.0.0.1")), True,
             {"routeenv": True, "sa_ip": True}),
            ("a key missing", configure(without), False,
             {"missing_keys": ["callmode"]}),
            ("a number where text belongs", configure(numbers), False,
             {"not_text": ["subtitle"]}),
            ("text that is no decimal", configure(dict(CONF, seq="three")),
             False, {"not_decimal": ["seq"]}),
            ("keys out of order", configure(shuffled), True,
             {"in_order": False}),
            ("no user id", configure(usr=None), False, {"usr_id": "missing"}),
            ("an empty trace id", configure(trace=b""), False,
             {"trace_id": "empty"}),
            ("no JSON", configure(text=b"{token: 1"), False,
             {"conf_json": "not json"}),
        ]
        for seq, (name, payload, ok, verdict) in enumerate(cases):
            with self.subTest(name):
                self.send(client, payload, seq)
                entry = self.ctrl_in(client, seq + 1)[seq]
                self.assertEqual((entry["type"], entry["length"]),
                                 (0, len(payload)))
                self.assertEqual(entry["verdict"]["ok"], ok)
                for key, value in verdict.items():
                    self.assertEqual(entry["verdict"][key], value, key)
                if ok:
                    # Answered at once, before anything else of the reply
                    # stream.
                    self.assertEqual(self.receive(client, reply),
                                     bytes.fromhex("0809" "5a00"))
        # No answer to a refused configure came meanwhile.
        self.assertEqual([m for k, m in client.ws.pending if k == 2], [])
        self.assertNotIn(CONF["token"], self.peer.raw_records())

    def test_scripted_frames_echo_and_the_close(self):
        client, reply = self.call()
        text = b'{"intent":"startSpeak","data":{"q":"private words"}}'
        answer = self.peer.command(cmd="ctrl_message", text=text.decode())
        self.assertEqual(answer, {"ok": True, "stream": reply})
        got = read_fields(self.receive(client, reply))
        self.assertEqual(got[1], 8)
        self.assertEqual(read_fields(got[10])[1], ctrl_data(text))
        # The document's end frame with status -4, one without its
        # FrameEOF, and a type the conversation does not know.
        for command, expected in [
                ({"cmd": "ctrl_end", "status": -4},
                 "0802220b20fcffffffffffffffff01"),
                ({"cmd": "ctrl_end", "status": 7, "errmsg": "bye"},
                 "080222072007" "2a03" + b"bye".hex()),
                ({"cmd": "ctrl_end", "bare": True}, "0802"),
                ({"cmd": "ctrl_frame", "type": 5}, "0805"),
                ({"cmd": "ctrl_configure_ok"}, "08095a00"),
                ({"cmd": "ctrl_hello"}, "08074a00")]:
            with self.subTest(command):
                self.assertTrue(self.peer.command(**command)["ok"])
                self.assertEqual(self.receive(client, reply).hex(), expected)

        self.peer.command(cmd="ctrl_options", echo=True)
        sent = frame(8, field(10, field(1, ctrl_data(text))))
        self.send(client, sent, 0)
        self.assertEqual(self.receive(client, reply), sent)
        # The close frame of the call, and the synthesis one in its place.
        self.send(client, bytes.fromhex("08035200"), 1)
        self.send(client, bytes.fromhex("08032a021200"), 2)
        # Bytes that are no frame: recorded, the connection goes on.
        self.send(client, bytes.fromhex("080a0a05"), 3)
        entries = self.ctrl_in(client, 4)
        self.assertEqual(entries[0]["data_sha256"],
                         hashlib.sha256(ctrl_data(text)).hexdigest())
        self.assertEqual(entries[0]["data_length"], len(text) + 8)
        self.assertTrue(entries[0]["header_ok"])
        self.assertEqual([(e["type"], e["verdict"]["ok"])
                          for e in entries[1:3]], [(3, True), (3, False)])
        self.assertFalse(entries[3]["parsed"])
        self.assertNotIn("private words", self.peer.raw_records())
        self.peer.command(cmd="ctrl_options", echo=False)

    def test_each_new_reply_stream_gets_the_next_number(self):
        client, reply = self.call()
        client.ws.send_json({"op": "stream.remove", "id": "ai-ctrl-stream"})
        self.assertEqual(client.ws.next("stream.removed"),
                         {"op": "stream.removed", "id": reply})
        client.add("ai-ctrl-stream", 3)
        self.assertEqual(client.ws.next("stream.added")["id"],
                         "ai-ctrl-stream-recv-2")
        # Other send streams keep the plain name.
        client.add("other-stream", 3)
        self.assertEqual(client.ws.next("stream.added")["id"],
                         "other-stream-recv")
        # Without a call-control stream there is nothing to send on.
        other = self.joined(identifier="4343")
        self.assertEqual(self.peer.command(cmd="ctrl_hello",
                                           session=other.session),
                         {"ok": False, "error": "no call-control stream"})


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


class SynthesisTest(PeerCase):
    def conversation(self, session="s1"):
        """A joined client with the send stream "tts-<session>" and its
        reply stream's id."""
        client = self.joined()
        stream = "tts-" + session
        client.add(stream, 3)
        self.assertEqual(client.state_of(stream), 2)
        added = client.ws.next("stream.added")
        self.assertEqual((added["id"], added["reply_to"]),
                         (stream + "-recv", stream))
        return client, stream

    def send(self, client, stream, payload, seq):
        sid = stream.encode()
        client.ws.send_binary(struct.pack(">BBH", 1, 1, len(sid)) + sid +
                              struct.pack(">I", seq) + payload)

    def frames(self, client, stream, until_type=2, limit=400):
        """The frames of the reply stream, as {number: value}, up to the
        first of `until_type`."""
        out = []
        reply = (stream + "-recv").encode()
        while len(out) < limit:
            data = client.ws.next(binary=True)
            length = struct.unpack_from(">H", data, 2)[0]
            self.assertEqual(data[4:4 + length], reply)
            got = read_fields(data[8 + length:])
            out.append(got)
            if got[1] == until_type:
                return out
        raise AssertionError("no frame of type %d" % until_type)

    def tts_in(self, client, count):
        def entries():
            found = [e for e in self.peer.records()
                     if e["event"] == "tts_in" and
                     e["session"] == client.session]
            return found if len(found) >= count else None
        return wait_until(entries, what="%d tts_in" % count)

    def plan(self, **plan):
        self.assertEqual(self.peer.command(cmd="tts_plan", **plan),
                         {"ok": True})
        self.addCleanup(self.peer.command, cmd="tts_plan")

    def test_configure_verdicts(self):
        client, stream = self.conversation()
        self.plan(silent=True)
        cases = [
            ("as the client writes it", tts_configure(), True, {}),
            ("no token", tts_configure(token=None), False,
             {"token": "missing"}),
            ("an empty backend host", tts_configure(backend=b""), False,
             {"backend_host": "empty"}),
            ("no backend host", tts_configure(backend=None), False,
             {"backend_host": "missing", "always_missing": ["backend_host"]}),
            ("another session's id", tts_configure(session="s2"), False,
             {"session_id": False}),
            ("a field the handler never writes",
             tts_configure(extra=field(21, b"{}")), False,
             {"unexpected": [21]}),
            ("no route env", tts_configure(drop=(28,)), False,
             {"always_missing": ["route_env"]}),
            ("a voice type with voice source 4",
             tts_configure(voice_source=4), False, {"voice_ok": False}),
            ("AAC asked for", tts_configure(codecs=b"pcm,aac"), True,
             {"codec": "aac"}),
        ]
        for seq, (name, payload, ok, verdict) in enumerate(cases):
            with self.subTest(name):
                self.send(client, stream, payload, seq)
                entry = self.tts_in(client, seq + 1)[seq]
                self.assertEqual((entry["type"], entry["length"]),
                                 (0, len(payload)))
                self.assertEqual(entry["verdict"]["ok"], ok, entry)
                for key, value in verdict.items():
                    self.assertEqual(entry["verdict"][key], value, key)
        first = self.tts_in(client, 1)[0]["verdict"]
        self.assertEqual(first["lengths"]["text"], len(TTS_TEXT))
        self.assertEqual(first["values"]["os_name"], 119)
        self.assertNotIn("text", first["values"])
        self.assertNotIn("token", first["values"])
        # A refused configure is answered with an end frame 400.
        end = self.frames(client, stream)[0]
        self.assertEqual(read_fields(end[4])[4], 400)
        records = self.peer.raw_records()
        self.assertNotIn(TTS_TEXT.decode(), records)
        self.assertNotIn("tts-secret-token", records)

    def test_the_text_is_spoken_as_pcm_then_aac(self):
        for codecs, codec in ((None, 0), (b"aac", 3)):
            with self.subTest(codec=codec):
                client, stream = self.conversation()
                self.send(client, stream, tts_configure(codecs=codecs), 0)
                got = self.frames(client, stream)
                data = [read_fields(f[3]) for f in got[:-1]]
                self.assertGreater(len(data), 3)
                self.assertEqual([f[1] for f in got[:-1]], [1] * len(data))
                self.assertEqual([d[3] for d in data],
                                 list(range(len(data))))
                self.assertEqual({(d[4], d[8], d[9], d[10]) for d in data},
                                 {(codec, 16000, 1, 2)})
                # About 200 ms a frame; the last one may be shorter.
                for d in data[:-1]:
                    self.assertTrue(180 <= d[11] <= 200, d[11])
                if codec == 0:
                    self.assertEqual([len(d[5]) for d in data[:-1]],
                                     [6400] * (len(data) - 1))
                else:
                    self.assertEqual(data[0][5][:2], b"\xff\xf1")
                end = read_fields(got[-1][4])
                self.assertEqual(end.get(4, 0), 0)
                spoken = self.peer.wait_record(event="tts_spoken",
                                               session=client.session)
                self.assertEqual((spoken["how"], spoken["data"]),
                                 ("ended", len(data)))
        self.assertNotIn(TTS_TEXT.decode(), self.peer.raw_records())

    def test_plans_and_scripted_frames(self):
        cases = [
            ("think and sensitive, a gap, end 101",
             {"think": 2, "frames": 3, "skip": [1], "sensitive": 1,
              "status": 101, "errmsg": "busy"},
             [5, 5, 1, 1, 1, 4, 2], [0, 2, 3], 101),
            ("an end with status -4", {"frames": 1, "status": -4},
             [1, 2], [0], -4),
        ]
        for name, plan, types, seqs, status in cases:
            with self.subTest(name):
                self.plan(**plan)
                client, stream = self.conversation()
                self.send(client, stream, tts_configure(), 0)
                got = self.frames(client, stream)
                self.assertEqual([f[1] for f in got], types)
                self.assertEqual([read_fields(f[3])[3] for f in got
                                  if f[1] == 1], seqs)
                self.assertEqual(pb_int32(read_fields(got[-1][4])[4]),
                                 status)
        # A stall: two frames and nothing more, then the close is answered
        # with the end frame once.
        self.plan(frames=2, end=False)
        client, stream = self.conversation()
        self.send(client, stream, tts_configure(), 0)
        self.peer.wait_record(event="tts_spoken", session=client.session,
                              how="stalled")
        self.send(client, stream, bytes.fromhex("08032a021200"), 1)
        self.send(client, stream, bytes.fromhex("08032a021200"), 2)
        got = self.frames(client, stream)
        self.assertEqual([f[1] for f in got], [1, 1, 2])
        entries = self.tts_in(client, 3)
        self.assertEqual([(e["type"], e["verdict"]["ok"])
                          for e in entries[1:]], [(3, True), (3, True)])
        self.peer.wait_record(event="tts_closed", session=client.session)
        # The reply stream leaves state 2 after one frame.
        self.plan(frames=1, reply_state=3)
        client, stream = self.conversation()
        self.send(client, stream, tts_configure(), 0)
        self.assertEqual(self.frames(client, stream, until_type=1)[0][1], 1)
        # Running from its announcement on, then stopped.
        self.assertEqual([client.state_of(stream + "-recv"),
                          client.state_of(stream + "-recv")], [2, 3])
        # Scripted frames, and silence with a close left unanswered.
        self.plan(silent=True, answer_close=False)
        client, stream = self.conversation()
        self.send(client, stream, tts_configure(), 0)
        for command, kind in [({"type": 7}, 7), ({"type": 5}, 5),
                              ({"type": 1, "seq": 9, "size": 4}, 1),
                              ({"type": 2, "status": 3}, 2)]:
            answer = self.peer.command(cmd="tts_frame", stream=stream,
                                       **command)
            self.assertEqual(answer, {"ok": True, "stream": stream + "-recv"})
            self.assertEqual(self.frames(client, stream, until_type=kind)
                             [-1][1], kind)
        self.send(client, stream, bytes.fromhex("08032a021200"), 1)
        self.peer.wait_record(event="tts_close_unanswered",
                              session=client.session)
        self.assertEqual(self.peer.command(cmd="tts_plan", speed=2)["ok"],
                         False)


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


class RecognitionTest(PeerCase):
    def recognition(self, peer=None):
        """A joined client with the stream "newasr-send-stream" and its
        reply stream."""
        client = Joined(peer or self.peer)
        self.addCleanup(client.close)
        client.add(ASR_STREAM, 3)
        self.assertEqual(client.state_of(ASR_STREAM), 2)
        added = client.ws.next("stream.added")
        self.assertEqual((added["id"], added["reply_to"]),
                         (ASR_REPLY, ASR_STREAM))
        client.asr_seq = 0
        return client

    def send(self, client, *payloads):
        sid = ASR_STREAM.encode()
        for payload in payloads:
            client.ws.send_binary(struct.pack(">BBH", 1, 1, len(sid)) + sid +
                                  struct.pack(">I", client.asr_seq) + payload)
            client.asr_seq += 1

    def send_audio(self, client, chunks, opus=False, first=0):
        """Configure, the chunks as data frames numbered from `first`, and
        the end marker."""
        make = opus_frame if opus else pcm_frame
        self.send(client, asr_configure(),
                  *[make(first + i, c) for i, c in enumerate(chunks)],
                  end_marker(first + len(chunks)))

    def replies(self, client, count=None, until_type=2, limit=400):
        """[(type, {number: value} of its sub-message)] of the reply stream:
        `count` frames, or up to the first of `until_type`."""
        out = []
        while len(out) < (count if count is not None else limit):
            data = client.ws.next(binary=True)
            length = struct.unpack_from(">H", data, 2)[0]
            self.assertEqual(data[4:4 + length].decode(), ASR_REPLY)
            got = read_fields(data[8 + length:])
            sub = read_fields(got.get(3 if got[1] == 1 else 4, b""))
            out.append((got[1], sub))
            if count is None and got[1] == until_type:
                return out
        if count is None:
            raise AssertionError("no frame of type %d" % until_type)
        return out

    def records_of(self, client, event, count=0, peer=None):
        """The records of `event` of the client's session, once there are
        at least `count`."""
        peer = peer or self.peer

        def entries():
            found = [e for e in peer.records() if e["event"] == event and
                     e.get("session") == client.session]
            return found if len(found) >= count else None
        if count == 0:
            return entries()
        return wait_until(entries, what="%d %s" % (count, event))

    def plan(self, **plan):
        self.assertEqual(self.peer.command(cmd="asr_plan", **plan),
                         {"ok": True})
        self.addCleanup(self.peer.command, cmd="asr_plan")

    def assert_fields(self, record, expected):
        for key, value in expected.items():
            self.assertEqual(record[key], value, key)

    def test_configure_verdicts(self):
        client = self.recognition()
        cases = [
            ("as the client writes it", asr_configure(), True,
             {"missing": [], "extra": []}),
            ("no conversation id", asr_configure(drop=(11,)), False,
             {"missing": ["conversation_id"], "extra": []}),
            ("a field the handler never writes",
             asr_configure(extra=field(13, b"trace-2")), False,
             {"missing": [], "extra": [13]}),
            ("the SDK version as text",
             asr_configure(drop=(4,), extra=field(4, b"0")), False,
             {"missing": ["sdk_version"]}),
            ("an empty session id", asr_configure(session=b""), False,
             {"missing": [], "extra": []}),
        ]
        for i, (name, payload, ok, verdict) in enumerate(cases):
            with self.subTest(name):
                self.send(client, payload)
                entry = self.records_of(client, "asr_in", i + 1)[i]
                self.assertEqual((entry["type"], entry["length"]),
                                 (0, len(payload)))
                self.assertEqual(entry["verdict"]["ok"], ok, entry)
                self.assert_fields(entry["verdict"], verdict)
        first = self.records_of(client, "asr_in")[0]["verdict"]
        self.assertEqual(first["values"], {"session_id": "trace-1",
                                           "sdk_version": 0, "os_name": 119,
                                           "share_voice": True})
        self.assertEqual(first["lengths"], {
            "usr_id": len(ASR_USER), "app_version": 5,
            "conversation_id": len(ASR_CONVERSATION)})
        # Each refused configure gets its end frame and nothing else; the
        # accepted one, cut off by the next configure, nothing at all.
        self.assertEqual(self.replies(client, count=4),
                         [(2, {4: 400, 5: b"configure refused"})] * 4)
        done = self.records_of(client, "asr_done", 1)
        self.assertEqual(len(done), 1)
        self.assert_fields(done[0], {"how": "replaced",
                                     "session_id": "trace-1", "frames": 0,
                                     "final": False, "status": None})
        records = self.peer.raw_records()
        self.assertNotIn(ASR_USER.decode(), records)
        self.assertNotIn(ASR_CONVERSATION.decode(), records)

    def test_a_pcm_tone_is_read_while_it_flows_and_at_its_end(self):
        client = self.recognition()
        # Audio before any configure is counted, not heard.
        silence = tone_pcm(0, 100)
        self.send(client, pcm_frame(0, silence[0]), pcm_frame(1, silence[1]))
        self.send_audio(client, silence + tone_pcm(440, 1000))
        got = self.replies(client)
        # Intermediates at 400 and 800 ms of the 1.1 s, then the final
        # (reply kind, reply number), then the end.
        self.assertEqual([kind for kind, _ in got], [1, 1, 1, 2])
        self.assertEqual([(f[4], f[3]) for _, f in got[:3]],
                         [(0, 0), (0, 1), (1, 2)])
        self.assertEqual([f[5] for _, f in got[:3]], [b"tone 440"] * 3)
        self.assertTrue(all(12 in f for _, f in got[:3]), got)
        # Each reply names the recognition's session, its configure's.
        self.assertEqual([f[16] for _, f in got[:3]], [b"trace-1"] * 3)
        self.assertEqual(got[-1][1], {4: 0, 5: b"", 6: b"trace-1"})
        done = self.records_of(client, "asr_done", 1)[0]
        self.assert_fields(done, {
            "stream": ASR_STREAM, "session_id": "trace-1", "how": "marker",
            "frames": 55, "pcm_frames": 55, "opus_frames": 0,
            "first_seq": 0, "last_seq": 55, "in_order": True, "gaps": 0,
            "codec_faults": 0, "before_configure": 2, "after_end": 0,
            "audio_ms": 1100, "intermediates": 2, "final": True,
            "status": 0, "text_length": len("tone 440"),
            "recogniser": "tone"})
        self.assertEqual(
            [(e["kind"], e.get("seq"), e.get("status"))
             for e in self.records_of(client, "asr_out")],
            [("intermediate", 0, None), ("intermediate", 1, None),
             ("final", 2, None), ("eof", None, 0)])
        self.assertNotIn("tone 440", self.peer.raw_records())

    def test_opus_at_16_khz_is_decoded_at_both_bitrates(self):
        self.plan(intermediate_ms=100)
        for bitrate in (32000, 64000):
            with self.subTest(bitrate=bitrate):
                client = self.recognition()
                encoder = opus_audio.Encoder(1, bitrate=bitrate, rate=16000)
                packets = tone_opus(0, 100, bitrate, encoder) + \
                    tone_opus(660, 800, bitrate, encoder)
                self.send_audio(client, packets, opus=True)
                got = self.replies(client)
                texts = [(f[4], f[5]) for kind, f in got if kind == 1]
                # Silence first, the tone by the end.
                self.assertEqual(len(texts), 10)
                self.assertEqual(texts[0], (0, b""))
                self.assertEqual(texts[-2:], [(0, b"tone 660"),
                                              (1, b"tone 660")])
                done = self.records_of(client, "asr_done", 1)[0]
                self.assert_fields(done, {
                    "opus_frames": 45, "pcm_frames": 0, "codec_faults": 0,
                    "audio_ms": 900, "intermediates": 9, "in_order": True})

    def test_plans(self):
        client = self.recognition()
        cases = [
            ("silent", {"silent": True}, [],
             {"intermediates": 0, "final": False, "status": None}),
            ("end 101 without a final",
             {"status": 101, "errmsg": "eof timeout"},
             [(1, {4: 0}), (2, {4: 101, 5: b"eof timeout"})],
             {"final": False, "status": 101, "text_length": None}),
            ("status 7 with a final", {"status": 7, "final": True},
             [(1, {4: 0}), (1, {4: 1, 5: b"tone 440"}), (2, {4: 7})],
             {"final": True, "status": 7}),
            ("the back end's status and a cost",
             {"backend_status": -3, "cost_ms": 77, "intermediate_ms": 0},
             [(1, {4: 1, 12: 77, 15: -3}), (2, {4: 0})],
             {"intermediates": 0, "final": True}),
            ("no end frame", {"end": False},
             [(1, {4: 0}), (1, {4: 1, 3: 1})],
             {"final": True, "status": None}),
        ]
        for i, (name, plan, frames, done) in enumerate(cases):
            with self.subTest(name):
                self.plan(**plan)
                self.send_audio(client, tone_pcm(440, 500))
                record = self.records_of(client, "asr_done", i + 1)[i]
                self.assert_fields(record, dict(done, how="marker"))
                got = self.replies(client, count=len(frames))
                for (kind, fields), (want_kind, want) in zip(got, frames):
                    self.assertEqual(kind, want_kind)
                    for number, value in want.items():
                        # The end's status and the back end's are int32.
                        signed = (kind, number) in ((2, 4), (1, 15))
                        self.assertEqual(pb_int32(fields[number]) if signed
                                         else fields[number], value, number)
        # Nothing was sent beyond what the plans asked for.
        self.assertEqual(len(self.records_of(client, "asr_out")),
                         sum(len(frames) for _, _, frames, _ in cases))
        for plan in ({"speed": 2}, {"recogniser": "words"},
                     {"intermediate_ms": -1}):
            with self.subTest(plan=plan):
                self.assertFalse(self.peer.command(cmd="asr_plan",
                                                   **plan)["ok"])

    def test_numbers_out_of_order_and_codec_faults_are_counted(self):
        self.plan(intermediate_ms=0)
        client = self.recognition()
        pcm = tone_pcm(440, 100)
        packet = tone_opus(440, 20, 32000)[0]
        self.send(client, asr_configure(),
                  pcm_frame(0, pcm[0]),
                  pcm_frame(2, pcm[1]),  # one missing
                  pcm_frame(2, pcm[2]),  # a repeat
                  pcm_frame(3, pcm[3][:-1]),  # half a sample
                  frame(1, field(3, vfield(3, 4) + vfield(4, 0) +
                                 field(5, pcm[4]))),  # PCM that says so
                  opus_frame(5, packet, codec=2),
                  opus_frame(6, packet, rate=48000),
                  opus_frame(7, packet, duration=10),
                  opus_frame(8, b"\xff"),  # no Opus packet
                  opus_frame(9, b"\x00" * 3),  # 10 ms of Opus
                  opus_frame(10, packet),
                  end_marker(11),
                  pcm_frame(12, pcm[0]))  # after the end
        first = self.records_of(client, "asr_done", 1)[0]
        self.assert_fields(first, {
            "frames": 11, "first_seq": 0, "last_seq": 11, "gaps": 2,
            "in_order": False, "pcm_frames": 3, "opus_frames": 1,
            "codec_faults": 7, "audio_ms": 80, "after_end": 0})
        # The frame after the end shows with the next recognition.
        self.send(client, asr_configure(), end_marker(0))
        second = self.records_of(client, "asr_done", 2)[1]
        self.assert_fields(second, {
            "frames": 0, "first_seq": 0, "last_seq": 0, "in_order": True,
            "after_end": 1, "before_configure": 0, "audio_ms": 0,
            "final": True, "text_length": 0})

    def test_spoken_digits_are_read_by_pocketsphinx(self):
        self.plan(recogniser="digits")
        client = self.recognition()
        pcm = spoken_pcm("three one two")
        self.send_audio(client, [pcm[i:i + 640]
                                 for i in range(0, len(pcm), 640)])
        got = self.replies(client)
        self.assertGreater(len(got), 2)
        self.assertEqual({f[5] for _, f in got[:-2]}, {b""})
        self.assertEqual((got[-2][1][4], got[-2][1][5]),
                         (1, b"three one two"))
        self.assertEqual(got[-1], (2, {4: 0, 5: b"", 6: b"trace-1"}))
        done = self.records_of(client, "asr_done", 1)[0]
        self.assert_fields(done, {"recogniser": "digits", "final": True,
                                  "text_length": len("three one two")})
        self.assertEqual([n for n in os.listdir(self.peer.dir)
                          if n.endswith(".wav")], [])
        self.assertNotIn("three one two", self.peer.raw_records())

    def test_a_recogniser_that_fails_ends_with_500(self):
        # A service whose PATH holds no pocketsphinx.
        empty = tempfile.mkdtemp(prefix="voice-path-")
        self.addCleanup(shutil.rmtree, empty, True)
        peer = Peer(*self.peer_args, env=dict(os.environ, PATH=empty))
        self.addCleanup(peer.stop)
        self.assertTrue(peer.command(cmd="asr_plan",
                                     recogniser="digits")["ok"])
        client = self.recognition(peer)
        self.send_audio(client, tone_pcm(440, 100))
        self.assertEqual(self.replies(client),
                         [(2, {4: 500, 5: b"recogniser failed",
                               6: b"trace-1"})])
        done = self.records_of(client, "asr_done", 1, peer=peer)[0]
        self.assert_fields(done, {"final": False, "status": 500})
        self.assertIn("pocketsphinx", done["error"])

    def test_an_ended_stream_or_session_cuts_the_recognition_off(self):
        for name, message in [
                ("disabled", {"op": "stream.enable", "id": ASR_STREAM,
                              "enabled": False}),
                ("removed", {"op": "stream.remove", "id": ASR_STREAM}),
                ("session closed", None)]:
            with self.subTest(name):
                client = self.recognition()
                self.send(client, asr_configure(),
                          *[pcm_frame(i, c)
                            for i, c in enumerate(tone_pcm(440, 100))])
                if message is None:
                    client.ws.send_close()
                else:
                    client.ws.send_json(message)
                done = self.records_of(client, "asr_done", 1)[0]
                self.assert_fields(done, {"how": "stream ended",
                                          "frames": 5, "final": False,
                                          "status": None})
                self.assertEqual(self.records_of(client, "asr_out"), [])

    def test_with_echo_on_the_frames_come_back_unread(self):
        client = self.recognition()
        self.assertTrue(self.peer.command(cmd="echo", on=True,
                                          session=client.session)["ok"])
        sent = [asr_configure(), pcm_frame(0, tone_pcm(440, 20)[0]),
                end_marker(1)]
        self.send(client, *sent)
        for payload in sent:
            data = client.ws.next(binary=True)
            length = struct.unpack_from(">H", data, 2)[0]
            self.assertEqual(data[4:4 + length].decode(), ASR_REPLY)
            self.assertEqual(data[8 + length:], payload)
        self.assertEqual(self.records_of(client, "asr_in"), [])
        self.assertEqual(self.records_of(client, "asr_done"), [])


class ResetTest(PeerCase):
    """One peer for many cases: "reset" gives each the peer of a fresh
    start, and only once the case before has left."""

    def test_reset_waits_for_the_last_session_then_forgets_the_script(self):
        client = self.joined(identifier="5151")
        self.assertTrue(self.peer.command(cmd="close_joins", code=1011)["ok"])
        self.assertTrue(self.peer.command(cmd="hold_joins", on=True)["ok"])
        self.assertTrue(self.peer.command(
            cmd="tts_plan", stream="tts", silent=True)["ok"])
        # A session still live: nothing is forgotten.
        answer = self.peer.command(cmd="reset", wait_ms=200)
        self.assertEqual(answer, {"ok": False, "error": "1 sessions live"})
        self.peer.wait_record(event="command", cmd="reset")
        client.close()
        self.assertEqual(self.peer.command(cmd="reset", wait_ms=10000),
                         {"ok": True})
        # The record starts afresh, the ended session is gone from the
        # report, and joins are neither held nor closed.
        self.assertEqual(self.peer.records(), [])
        self.assertEqual(self.peer.command(cmd="report")["sessions"], [])
        later = self.joined(identifier="5252")
        later.ws.sock.settimeout(0.3)
        with self.assertRaises(socket.timeout):
            later.ws.sock.recv(1)
        self.assertEqual(
            [e["event"] for e in self.peer.records()
             if e["event"] in ("join_held", "join_closed")], [])


class FramesThatDoNotReadTest(PeerCase):
    def test_each_conversation_records_them_and_goes_on(self):
        # A type that is no number, a sub-message that is a number, and
        # call-control data that is a number.
        bad = [bytes.fromhex("0a00"), bytes.fromhex("08011805"),
               bytes.fromhex("0800" "1005"), bytes.fromhex("0808" "5202"
                                                            "0805")]
        client = self.joined()
        for stream, event, good in [
                ("ai-ctrl-stream", "ctrl_in", configure()),
                ("tts-s1", "tts_in", tts_configure()),
                (ASR_STREAM, "asr_in", asr_configure())]:
            with self.subTest(stream):
                client.add(stream, 3)
                self.assertEqual(client.state_of(stream), 2)
                sid = stream.encode()
                for seq, payload in enumerate(bad + [good]):
                    client.ws.send_binary(
                        struct.pack(">BBH", 1, 1, len(sid)) + sid +
                        struct.pack(">I", seq) + payload)

                def entries():
                    found = [e for e in self.peer.records()
                             if e["event"] == event and
                             e.get("session") == client.session]
                    return found if len(found) >= len(bad) + 1 else None
                found = wait_until(entries, what=event)
                # The good configure after them was read as one.
                self.assertEqual(found[-1]["type"], 0)
                self.assertTrue(found[-1]["parsed"])
                self.assertIn("verdict", found[-1])


if __name__ == "__main__":
    unittest.main()
