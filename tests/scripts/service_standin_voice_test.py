#!/usr/bin/env python3
"""The stand-in's voice service as scripts/run.sh starts it: the WebSocket
of "vomrex.v1" on the stand-in's own TLS port (path "/v1/channel"), the join
checked under the stand-in's key file, and the call conversation driven by
a client written from platform/vomrex/PROTOCOL.md (the client pieces of the
test voice service's own tests): hello, configure, configure-ok, the
greeting, voice activity from the user's audio, the utterance played back
and a stopped answer, in both ways the assistant's audio travels; and the
call's voice, the configure frame's tone and then each "updateTone"'s.

  service_standin_voice_test.py [unittest arguments]

VOICE_CERT_CACHE names the folder of the build's test certificates
(tests/peers/test_certs.py); a temporary one otherwise.
"""

import array
import base64
import hashlib
import hmac
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "peers", "voice"))
sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))

import opus_audio  # noqa: E402
import voice_peer_fixture as client_pieces  # noqa: E402
from voice_peer_fixture import (CONF, TIMEOUT, Media, WsClient,  # noqa: E402
                                field, frame, join_message, read_chunk,
                                read_fields, varint, wait_until)

STANDIN = os.path.join(ROOT, "tools", "service_standin", "service_standin.py")
IDENTIFIER = "880011"
SSRC = 0x2000
TTS = "ai-tts-stream-in"
# The levels the service's voice activity works with (voice_service.py).
LOUD = 0.3  # of full scale: a tone well above its start level
FULL = 32767


def setUpModule():
    # The test voice service's certificates serve the stand-in here, so that
    # its client pieces trust it as they are.
    client_pieces.setUpModule()


def tearDownModule():
    client_pieces.tearDownModule()


def sign(key, identifier, expiry=None):
    """The authentication buffer the service accepts, as the call road
    makes it."""
    expiry = int(time.time()) + 600 if expiry is None else expiry
    signed = "v1.%s.%d" % (identifier, expiry)
    return (signed + "." + hmac.new(key, signed.encode(),
                                    hashlib.sha256).hexdigest()).encode()


class ChannelClient(WsClient):
    """The WebSocket client, upgrading on the stand-in's voice path."""

    def upgrade(self, *args, **kwargs):
        sock = self.sock

        class VoicePath:
            def sendall(self, data):
                sock.sendall(data.replace(b"GET /voice ", b"GET /v1/channel ",
                                          1))

            def recv(self, n):
                return sock.recv(n)

        self.sock = VoicePath()
        try:
            return super().upgrade(*args, **kwargs)
        finally:
            self.sock = sock


def tone_frames(freq, count, amplitude=LOUD):
    tone = opus_audio.Tone(freq, amplitude)
    return [tone.frame() for _ in range(count)]


def silence(count):
    return [array.array("h", bytes(2 * opus_audio.FRAME))
            for _ in range(count)]


def decode(packets):
    decoder = opus_audio.Decoder(1)
    pcm = array.array("h")
    for packet in packets:
        pcm.extend(decoder.decode(packet))
    return pcm


def frame_levels(pcm):
    n = opus_audio.FRAME
    return [opus_audio.rms(pcm[i:i + n]) / FULL
            for i in range(0, len(pcm) - n + 1, n)]


class Call:
    """A client in a call: joined, its audio, call-control and (in player
    mode) receive-only speech streams added, configured."""

    def __init__(self, case, player, conf=CONF):
        self.case = case
        self.player = player
        self.ws = ChannelClient(case.port)
        self.client_key = os.urandom(30)
        self.ws.send_json(join_message(IDENTIFIER, SSRC, self.client_key,
                                       sign(case.key, IDENTIFIER)))
        joined = self.ws.next()
        case.assertEqual(joined["op"], "joined", joined)
        self.session = joined["session"]
        case.assertEqual(joined["media"]["host"], "127.0.0.1")
        self.media = Media(joined["media"]["port"], self.client_key,
                           base64.b64decode(joined["srtp"]["key"]))
        # The service learns where to send from this report, on its media
        # thread: what it sends before that thread has read the report is
        # lost (on a busy machine, the greeting's first packets), so the
        # call goes on once the service says it has.
        self.media.send_rr(SSRC)
        wait_until(lambda: any(e.get("event") == "latched" and
                               e.get("session") == self.session
                               for e in case.voice_records()),
                   what="the service to learn the media address")
        self.frames = {}  # stream id: its data frames, in order
        self.rtp = []  # (ssrc, marker, payload) of the service's RTP
        self.listening = True
        self.listener = threading.Thread(target=self.listen, daemon=True)
        self.listener.start()
        self.seq = 0
        self.ts = 0

        self.add({"id": "ai-audio-stream", "type": 1, "direct": 0,
                  "up_only": False, "reliable": False, "fourcc": 0,
                  "ssrc": SSRC, "channels": 1})
        self.audio_ssrc = self.added("ai-audio-stream-recv")["ssrc"]
        if player:
            self.add({"id": TTS, "type": 3, "direct": 2, "up_only": False,
                      "reliable": True, "fourcc": 544694642})
            self.added(TTS)
        self.add({"id": "ai-ctrl-stream", "type": 3, "direct": 0,
                  "up_only": False, "reliable": True, "fourcc": 544694642})
        added = self.ws.next("stream.added")
        case.assertEqual(added["reply_to"], "ai-ctrl-stream")
        self.reply = added["id"]
        self.ws.send_json({"op": "stream.enable", "id": "ai-ctrl-stream",
                           "enabled": True})
        case.assertEqual(self.ctrl_frame(), bytes.fromhex("08074a00"))
        sub = field(3, b"user-1") + field(13, b"trace-1") + \
            field(21, json.dumps(conf).encode())
        if player:
            sub += varint(29 << 3) + varint(1)  # bool_audio_player
        self.send_ctrl(frame(0, field(2, sub)))
        case.assertEqual(self.ctrl_frame(), bytes.fromhex("08095a00"))

    def close(self):
        self.listening = False
        self.ws.close()
        self.listener.join(TIMEOUT)
        self.media.close()

    def add(self, message):
        self.ws.send_json(dict(message, op="stream.add", source_type=0))

    def added(self, stream_id):
        message = self.ws.next("stream.added")
        self.case.assertEqual(message["id"], stream_id)
        return message

    def listen(self):
        while self.listening:
            try:
                kind, plain, _, _ = self.media.receive(timeout=0.2)
            except (socket.timeout, OSError):
                continue
            except Exception:  # noqa: BLE001 - a packet that fails SRTP
                continue
            if kind == "rtp":
                ssrc = struct.unpack_from(">I", plain, 8)[0]
                self.rtp.append((ssrc, bool(plain[1] & 0x80), plain[12:]))

    # The control leg.

    def data(self, stream_id):
        """The next data frame (the whole message) of `stream_id`."""
        while not self.frames.get(stream_id):
            message = self.ws.next(binary=True)
            length = struct.unpack_from(">H", message, 2)[0]
            sid = message[4:4 + length].decode()
            self.frames.setdefault(sid, []).append(message)
        return self.frames[stream_id].pop(0)

    def ctrl_frame(self):
        message = self.data(self.reply)
        length = struct.unpack_from(">H", message, 2)[0]
        return message[8 + length:]

    def send_ctrl(self, payload):
        self.ws.send_binary(struct.pack(">BBH", 1, 1, 14) + b"ai-ctrl-stream" +
                            struct.pack(">I", self.seq) + payload)
        self.seq += 1

    def command(self, intent, **data):
        text = json.dumps({"intent": intent, "data": dict(
            data, seq="0", cmdId=self.seq, userId="user-1",
            sessionId="s-1")}).encode()
        self.send_ctrl(frame(8, field(10, field(1, b"ARTC" + struct.pack(
            ">I", len(text)) + text))))

    def intent(self):
        """(intent, seq, cmdId) of the next call-control message."""
        fields = read_fields(self.ctrl_frame())
        self.case.assertEqual(fields[1], 8)
        data = read_fields(fields[10])[1]
        self.case.assertEqual(data[:4], b"ARTC")
        self.case.assertEqual(struct.unpack_from(">I", data, 4)[0],
                              len(data) - 8)
        message = json.loads(data[8:])
        return (message["intent"], message["data"].get("seq"),
                message["data"].get("cmdId"))

    # The media leg.

    def say(self, frames):
        encoder = opus_audio.Encoder(1)
        for i, pcm in enumerate(frames):
            self.media.send(self.media.rtp(SSRC, self.seq_rtp(), self.ts,
                                           encoder.encode(pcm), i == 0))
            self.ts += opus_audio.FRAME

    def seq_rtp(self):
        self.rtp_seq = getattr(self, "rtp_seq", 99) + 1
        return self.rtp_seq

    def answer_audio(self, what, cut=False):
        """The Opus packets of the answer the service just played, once the
        record says it has played it."""
        played = self.case.wait_record(kind="voice_call", event="played",
                                       session=self.session, what=what,
                                       cut=cut,
                                       count=self.played_seen(what, cut))
        frames = played["ms"] // 20
        if frames == 0 and not self.player:
            # Cut before its first packet went out (the stop can overtake
            # the answer on a busy machine): nothing to read. A player's
            # dialogue still gets its end mark, read below.
            return [], played
        if self.player:
            packets, ends = [], 0
            while not ends:
                _, _, _, end, got = read_chunk(self.data(TTS))
                packets += got
                ends += end
            self.case.assertEqual(len(packets), frames)
            return packets, played
        start = self.rtp_taken
        try:
            wait_until(lambda: len(self.rtp) >= start + frames,
                       what="%d RTP packets" % frames)
        except AssertionError:
            raise AssertionError("%d of the %d RTP packets of the %s came" %
                                 (len(self.rtp) - start, frames,
                                  what)) from None
        got = self.rtp[start:start + frames]
        self.rtp_taken = start + frames
        self.case.assertEqual({s for s, _, _ in got}, {self.audio_ssrc})
        # The marker on the first packet after silence.
        self.case.assertTrue(got[0][1])
        return [p for _, _, p in got], played

    rtp_taken = 0

    def played_seen(self, what, cut):
        """How many answers of this kind this call has taken, this one
        included."""
        self.seen = getattr(self, "seen", {})
        self.seen[what, cut] = self.seen.get((what, cut), 0) + 1
        return self.seen[what, cut]


class StandinProcess:
    """A stand-in of the case class's own, under the test voice service's
    certificates, its record in a temporary folder: `folder`, `record`,
    `port` and the voice service's `key`. A class names its folder's
    prefix and the stand-in's further flags."""

    PREFIX = "standin-"

    @classmethod
    def standin_flags(cls, folder):
        return []

    @classmethod
    def setUpClass(cls):
        for tool in ("espeak-ng", "sox"):
            if not shutil.which(tool):
                raise AssertionError("%s is missing: run scripts/bootstrap.sh"
                                     % tool)
        cls.folder = tempfile.mkdtemp(prefix=cls.PREFIX)
        cls.record = os.path.join(cls.folder, "requests.jsonl")
        cls.record_lines = client_pieces.JsonLines(cls.record)
        cls.voice_lines = client_pieces.JsonLines(
            os.path.join(cls.folder, "voice.jsonl"))
        certs = client_pieces.CERTS
        cls.process = subprocess.Popen(
            ["/usr/bin/python3", STANDIN,
             "--cert", os.path.join(certs, "voice_cert.pem"),
             "--key", os.path.join(certs, "voice_key.pem"),
             "--record", cls.record, "--parent", str(os.getpid())] +
            cls.standin_flags(cls.folder),
            stdout=subprocess.PIPE, text=True)
        words = cls.process.stdout.readline().split()
        if not words or words[0] != "PORT":
            cls.tearDownClass()
            raise AssertionError("stand-in did not start: %r" % words)
        cls.port = int(words[1])
        with open(os.path.join(cls.folder, "voice_auth.key"), "rb") as f:
            cls.key = f.read()

    @classmethod
    def tearDownClass(cls):
        cls.process.terminate()
        cls.process.wait(10)
        cls.process.stdout.close()
        shutil.rmtree(cls.folder, ignore_errors=True)


class StandinVoiceTest(StandinProcess, unittest.TestCase):
    PREFIX = "standin-voice-"

    @classmethod
    def standin_flags(cls, folder):
        return ["--voice-control-file",
                os.path.join(folder, "voice_control.port")]

    def records(self):
        return self.record_lines()

    def wait_record(self, count=1, **fields):
        def match():
            found = [e for e in self.records()
                     if all(e.get(k) == v for k, v in fields.items())]
            return found[count - 1] if len(found) >= count else None
        return wait_until(match, what="record %r" % (fields,))

    def voice_records(self):
        """The test service's own record (voice.jsonl beside the requests)."""
        return self.voice_lines()

    def control(self):
        """A connection to the test-command line the control file names:
        send(command) gives its answer."""
        with open(os.path.join(self.folder, "voice_control.port"),
                  encoding="utf-8") as f:
            text = f.read()
        self.assertRegex(text, r"^[0-9]+\n$")
        sock = socket.create_connection(("127.0.0.1", int(text)), TIMEOUT)
        self.addCleanup(sock.close)
        lines = sock.makefile("rw", encoding="utf-8")
        self.addCleanup(lines.close)

        def send(command):
            lines.write(json.dumps(command) + "\n")
            lines.flush()
            return json.loads(lines.readline())
        return send

    def call(self, player, conf=CONF):
        call = Call(self, player, conf)
        self.addCleanup(call.close)
        return call

    def test_the_conversation_in_both_ways_of_playing(self):
        for player in (False, True):
            with self.subTest(player=player):
                self.conversation(self.call(player))

    def conversation(self, call):
        # The greeting: its own turn, spoken audio between its intents.
        call.command("startCall", bgmOption=0, needgreeting=1)
        self.assertEqual(call.intent(), ("voiceCallStart", "1", 0))
        greeting, played = call.answer_audio("greeting")
        self.assertEqual(call.intent(), ("voiceCallEnd", "1", 1))
        levels = frame_levels(decode(greeting))
        self.assertGreater(len(levels), 50, "over a second of speech")
        loud = [x for x in levels if x >= 0.02]
        # Speech: mostly sound, with the pauses between words in it.
        self.assertGreater(len(loud), len(levels) / 3)
        self.assertTrue(any(x < 0.01 for x in levels[:-10]), levels)

        # A tone then quiet: voice activity, then the tone played back.
        call.say(tone_frames(440, 50) + silence(30))
        self.assertEqual([call.intent() for _ in range(3)],
                         [("vadStart", "2", 0), ("vadEnd", "2", 1),
                          ("voiceCallStart", "2", 2)])
        answer, played = call.answer_audio("answer")
        self.assertEqual(call.intent(), ("voiceCallEnd", "2", 3))
        # The utterance and a little of its tail, without the hang-over.
        self.assertGreaterEqual(played["ms"], 1000)
        self.assertLessEqual(played["ms"], 1200)
        pcm = decode(answer)
        self.assertAlmostEqual(opus_audio.dominant_frequency(pcm[:48000]),
                               440, delta=5)
        # The record's own figure of the pitch it said back.
        self.assertAlmostEqual(played["crossing_hz"], 440, delta=5)

        # A long utterance whose answer is stopped: the answer closes, then
        # the stop is answered; a cut dialogue still ends with its mark.
        call.say(tone_frames(660, 150) + silence(30))
        self.assertEqual([call.intent() for _ in range(3)],
                         [("vadStart", "3", 0), ("vadEnd", "3", 1),
                          ("voiceCallStart", "3", 2)])
        call.command("stopGenerate")
        self.assertEqual(call.intent(), ("voiceCallEnd", "3", 3))
        self.assertEqual(call.intent()[0], "stopGenerateRsp")
        cut, played = call.answer_audio("answer", cut=True)
        self.assertLess(played["ms"], 3000)
        # Nothing stopped is answered again.
        call.command("stopGenerate")
        self.assertEqual(call.intent()[0], "stopGenerateRsp")

        # The record: each intent by name and length, never their texts or
        # the configure frame's token.
        entries = [e for e in self.records()
                   if e.get("kind") == "voice_call" and
                   e.get("session") == call.session]
        self.assertEqual(
            [e["intent"] for e in entries if e.get("direction") == "in" and
             "intent" in e],
            ["startCall", "stopGenerate", "stopGenerate"])
        out = [e for e in entries if e.get("direction") == "out"]
        self.assertEqual([e["intent"] for e in out],
                         ["voiceCallStart", "voiceCallEnd", "vadStart",
                          "vadEnd", "voiceCallStart", "voiceCallEnd",
                          "vadStart", "vadEnd", "voiceCallStart",
                          "voiceCallEnd", "stopGenerateRsp",
                          "stopGenerateRsp"])
        self.assertTrue(all(e["sent"] and e["length"] > 0 for e in out))
        configure = [e for e in entries if e.get("frame") == "configure"]
        self.assertEqual([(e["ok"], e["player_mode"]) for e in configure],
                         [(True, call.player)])
        with open(self.record, encoding="utf-8") as f:
            text = f.read()
        self.assertNotIn(CONF["token"], text)
        self.assertNotIn("user-1", text)
        upgrade = self.wait_record(kind="voice")
        self.assertEqual((upgrade["method"], upgrade["path"]),
                         ("GET", "/v1/channel"))
        self.assertIn("sec-websocket-protocol", upgrade["headers"])

    def test_the_call_speaks_in_its_tone(self):
        # A tone the catalogue has not: the default voice, and why.
        self.call(False)
        refused = self.wait_record(kind="voice_call", event="tone",
                                   by="configure", tone_id=CONF["toneid"])
        self.assertEqual((refused["voice"], refused["error"]),
                         ("101", "unknown tone"))

        # The configure's tone, then each "updateTone"'s: the greeting in its
        # voice, an utterance said back at its pitch.
        call = self.call(False, conf=dict(CONF, toneid="103",
                                          tonesource="2"))
        steps = [
            ("the configure's tone", [], 440 * 1.6),
            ("a tone picked in the call",
             [{"toneId": "204", "source": "2", "interrupt": 0}], 440 * 0.7),
            ("tones refused: the voice stays", [
                ({"toneId": "999", "source": "2"}, "unknown tone"),
                ({"toneId": "204", "source": "1"}, "unknown tone"),
                ({"toneId": "204", "source": 2},
                 "source is not decimal text"),
                ({"toneId": "204", "source": "two"},
                 "source is not decimal text"),
                # A digit, but not of the decimal text the call carries.
                ({"toneId": "204", "source": "\u00b2"},
                 "source is not decimal text"),
                ({"toneId": "", "source": "2"}, "toneId missing"),
                ({"source": "2"}, "toneId missing")], 440 * 0.7),
        ]
        greetings = [self.greeting_pitch(call)]
        picked = 0
        for name, updates, hz in steps:
            with self.subTest(name):
                for update in updates:
                    data, error = update if isinstance(update, tuple) \
                        else (update, None)
                    call.command("updateTone", **data)
                    picked += 1
                    seen = self.wait_record(kind="voice_call", event="tone",
                                            by="updateTone",
                                            session=call.session,
                                            count=picked)
                    self.assertEqual(seen.get("error"), error, data)
                    self.assertEqual(seen["voice"], "204")
                    self.assertEqual(seen["tone_id"], data.get("toneId"))
                call.say(tone_frames(440, 50) + silence(30))
                self.assertEqual([call.intent()[0] for _ in range(3)],
                                 ["vadStart", "vadEnd", "voiceCallStart"])
                answer, _ = call.answer_audio("answer")
                self.assertEqual(call.intent()[0], "voiceCallEnd")
                self.assertAlmostEqual(
                    opus_audio.dominant_frequency(decode(answer)), hz,
                    delta=8)
        greetings.append(self.greeting_pitch(call))
        # Juniper's voice is a high one, Basil's a deep one.
        self.assertGreater(greetings[0], 180)
        self.assertLess(greetings[1], 130)
        # The intent as it came: its tone, nothing of the user's.
        intent = self.wait_record(kind="voice_call", direction="in",
                                  intent="updateTone", session=call.session)
        self.assertEqual((intent["tone_id"], intent["source"],
                          intent["interrupt"]), ("204", "2", 0))

    def greeting_pitch(self, call):
        """The pitch of the greeting a "startCall" gets now."""
        call.command("startCall", bgmOption=0, needgreeting=1)
        self.assertEqual(call.intent()[0], "voiceCallStart")
        greeting, _ = call.answer_audio("greeting")
        self.assertEqual(call.intent()[0], "voiceCallEnd")
        return opus_audio.speech_pitch(decode(greeting))

    def test_a_join_signed_otherwise_is_refused(self):
        expired = int(time.time()) - 1
        for name, buffer in [
                ("another key", sign(os.urandom(32), IDENTIFIER)),
                ("another identifier", sign(self.key, "880012")),
                ("expired", sign(self.key, IDENTIFIER, expired)),
                ("not signed", b"v1.%s.%d" % (IDENTIFIER.encode(),
                                              expired + 601))]:
            with self.subTest(name):
                ws = ChannelClient(self.port)
                self.addCleanup(ws.close)
                ws.send_json(join_message(IDENTIFIER, SSRC, os.urandom(30),
                                          buffer))
                refused = ws.next()
                self.assertEqual((refused["op"], refused["code"]),
                                 ("refused", 401))
                self.assertEqual(ws.close_code(), 4401)

    def test_the_control_file_names_the_test_command_line(self):
        send = self.control()
        self.assertEqual(send({"cmd": "nonsense"})["ok"], False)
        call = self.call(False)
        # "report" answers with the live session.
        report = send({"cmd": "report", "frequency": False})
        self.assertTrue(report["ok"], report)
        self.assertIn(call.session, [s["session"] for s in report["sessions"]])

        # "loss" drops every second packet both ways, until it is lifted.
        def streams(kind):
            report = send({"cmd": "report", "session": call.session,
                           "frequency": False})
            self.assertTrue(report["ok"], report)
            return {s["id"]: s for s in report["sessions"][0][kind]}
        answer = send({"cmd": "loss", "session": call.session,
                       "direction": "both", "every": 2})
        self.assertTrue(answer["ok"], answer)
        # In: 20 packets of silence (no voice activity), then 4 after the
        # loss is lifted, the last of which shows that all have come.
        call.say(silence(20))
        self.assertTrue(send({"cmd": "tone", "session": call.session,
                              "freq": 440, "ms": 400})["ok"])
        out = wait_until(
            lambda: (lambda s: s if s["sent"] >= 20 else None)(
                streams("streams_out")["ai-audio-stream-recv"]),
            what="the tone sent")
        self.assertEqual((out["sent"], out["dropped"]), (20, 10))
        wait_until(lambda: len(call.rtp) >= 10, what="10 RTP packets")
        self.assertTrue(send({"cmd": "loss", "session": call.session,
                              "direction": "both"})["ok"])
        call.say(silence(4))
        got = wait_until(
            lambda: (lambda s: s if s["expected"] >= 24 else None)(
                streams("streams_in")["ai-audio-stream"]),
            what="the last packet")
        self.assertEqual((got["expected"], got["packets"]), (24, 14))
        self.assertEqual(len(call.rtp), 10)

        # "hold_joins": a join waits, recorded as "join_held", until the
        # hold is lifted.
        self.assertTrue(send({"cmd": "hold_joins", "on": True})["ok"])
        self.addCleanup(send, {"cmd": "hold_joins", "on": False})
        held = ChannelClient(self.port)
        self.addCleanup(held.close)
        held.send_json(join_message(IDENTIFIER, SSRC, os.urandom(30),
                                    sign(self.key, IDENTIFIER)))
        wait_until(lambda: any(e["event"] == "join_held"
                               for e in self.voice_records()),
                   what="join_held")
        self.assertFalse(any(e["event"] == "join_released"
                             for e in self.voice_records()))
        self.assertTrue(send({"cmd": "hold_joins", "on": False})["ok"])
        self.assertEqual(held.next()["op"], "joined")

    def test_the_voice_path_takes_only_its_upgrade(self):
        # Without the sub-protocol the service answers 400; other paths stay
        # the stand-in's roads.
        ws = ChannelClient(self.port, upgrade=False)
        self.addCleanup(ws.close)
        self.assertEqual(ws.upgrade(protocol=""), 400)
        other = WsClient(self.port, upgrade=False)
        self.addCleanup(other.close)
        self.assertEqual(other.upgrade(), 200)


if __name__ == "__main__":
    unittest.main()
