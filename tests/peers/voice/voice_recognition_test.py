"""Tests of the test voice service's speech-recognition conversation
(voice_peer.py): the configure verdicts, the recognisers, the plans, and
the frames out of order, cut off or echoed."""

import os
import shutil
import struct
import tempfile
import unittest

import opus_audio
import voice_recognition

from voice_peer_fixture import (ASR_CONVERSATION, ASR_REPLY, ASR_STREAM,
                                ASR_USER, Joined, Peer, PeerCase,
                                asr_configure, end_marker, field, frame,
                                opus_frame, pb_int32, pcm_frame, read_fields,
                                spoken_pcm, tone_opus, tone_pcm, vfield,
                                wait_until)
from voice_peer_fixture import setUpModule, tearDownModule  # noqa: F401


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

    def test_speech_between_digital_silence_reads_whole(self):
        # What a client sent of espeak-ng's words as the sound server
        # played them, the silence around them exact zeros: without the
        # recogniser's dither the last word went missing.
        path = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                            "testdata", "three_one_two_as_sent.raw")
        with open(path, "rb") as f:
            pcm = f.read()
        folder = tempfile.mkdtemp(prefix="voice-digits-")
        self.addCleanup(shutil.rmtree, folder, True)
        self.assertEqual(voice_recognition.digits_reading(pcm, folder),
                         ("three one two", None))
        self.assertEqual(os.listdir(folder), [])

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


if __name__ == "__main__":
    unittest.main()
