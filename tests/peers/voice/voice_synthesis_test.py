"""Tests of the test voice service's synthesis (read-aloud) conversation
(voice_peer.py): the configure verdicts, the speech as PCM and AAC, the
plans and the scripted frames."""

import struct
import threading
import unittest
from unittest import mock

import voice_synthesis

from voice_peer_fixture import (TTS_TEXT, PeerCase, field, pb_int32,
                                read_fields, tts_configure, wait_until)
from voice_peer_fixture import setUpModule, tearDownModule  # noqa: F401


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


class SpeechCacheTest(unittest.TestCase):
    """The speech rendered ahead of a reading is the speech the reading
    gets: one rendering of a text in a voice, however many ask at once."""

    def test_one_rendering_by_text_and_voice(self):
        calls, gate = [], threading.Event()

        def render(text, voice=None):
            calls.append((text, voice and voice["espeak"]))
            gate.wait(10)
            if text == "fails":
                return None, "rendering failed"
            return ("%s/%s" % calls[-1]).encode(), None

        cache = voice_synthesis.SpeechCache()
        low = {"espeak": "en", "pitch": 20}
        got = []
        with mock.patch.object(voice_synthesis, "render_speech", render):
            askers = [threading.Thread(
                target=lambda: got.append(cache.speech("hi", low)))
                for _ in range(4)]
            for asker in askers:
                asker.start()
            gate.set()
            for asker in askers:
                asker.join(10)
            self.assertEqual(got, [(b"hi/en", None)] * 4)
            for text, voice, pcm in [("hi", low, b"hi/en"),
                                     ("hi", None, b"hi/None"),
                                     ("hi", dict(low, pitch=80), b"hi/en")]:
                self.assertEqual(cache.speech(text, voice), (pcm, None))
            self.assertEqual(len(calls), 3)
            # A failed rendering is not kept: the next reading tries again.
            for _ in range(2):
                self.assertEqual(cache.speech("fails"),
                                 (None, "rendering failed"))
            self.assertEqual(len(calls), 5)


if __name__ == "__main__":
    unittest.main()
