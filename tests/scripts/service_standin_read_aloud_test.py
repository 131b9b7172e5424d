#!/usr/bin/env python3
"""Reading answers aloud on the stand-in: what a person hears of an answer's
Markdown (spoken_text.py), and the history plays of its voice service, a
question asked on the chat road as the chat and photo-answer pages ask it,
then its answer read by conversation and message id over the synthesis
conversation of platform/vomrex/PROTOCOL.md, driven by the test voice
service's own client pieces; and each play in the voice it names.

  service_standin_read_aloud_test.py [unittest arguments]

VOICE_CERT_CACHE names the folder of the build's test certificates
(tests/peers/test_certs.py); a temporary one otherwise.
"""

import array
import http.client
import json
import os
import shutil
import ssl
import struct
import sys
import tempfile
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))
STANDIN_DIR = os.path.join(ROOT, "tools", "service_standin")
sys.path.insert(0, os.path.join(ROOT, "tests", "peers", "voice"))
sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, STANDIN_DIR)

import call_road  # noqa: E402
import opus_audio  # noqa: E402
import spoken_text  # noqa: E402
import voice_peer_fixture as client_pieces  # noqa: E402
import service_standin_voice_test as voice_test  # noqa: E402
from service_standin_voice_test import ChannelClient, sign  # noqa: E402
from voice_peer_fixture import (TIMEOUT, field, join_message,  # noqa: E402
                                pb_int32, read_fields, tts_configure,
                                wait_until)

PHOTO_PAGE = os.path.join(ROOT, "shell", "content_package", "photo-answer.js")
IDENTIFIER = "880021"
TEXT_FIELD = 16
# The agent's voice before one is chosen (tools/service_standin/tones.json),
# as the client names it.
AGENT_VOICE = {"voice_type": 101, "voice_source": 1}


def setUpModule():
    # The test voice service's certificates serve the stand-in here, so that
    # its client pieces trust it as they are.
    client_pieces.setUpModule()


def tearDownModule():
    client_pieces.tearDownModule()


class SpokenTextTest(unittest.TestCase):
    CASES = [
        ("headings keep their words",
         "# Title\n## Second ##\n###### Sixth\n#hashtag",
         "Title\nSecond\nSixth\n#hashtag"),
        ("emphasis, strike-through and inline code keep their text",
         "**bold**, __also__, *it*, _it_, ***both***, ~~gone~~ and "
         "`x = 1`; snake_case_name and 2 * 3 * 4 stay",
         "bold, also, it, it, both, gone and x = 1; snake_case_name and "
         "2 * 3 * 4 stay"),
        ("emphasis over two lines of a paragraph",
         "Say *\"hold a five-minute\nconversation\"* today.",
         "Say \"hold a five-minute conversation\" today."),
        ("marks inside inline code are the code's",
         "Call `f(**kwargs)` or `[a](b)`.",
         "Call f(**kwargs) or [a](b)."),
        ("links are their text, images are not heard",
         "See [the guide](https://example.test/a_(b) \"Guide\"), "
         "[ref link][1] and <https://example.test/x>.\n"
         "![a chart](chart.png) After ![x][2].\n"
         "[![badge](b.svg)](https://example.test)\n"
         "[1]: https://example.test/ref",
         "See the guide, ref link and https://example.test/x. After ."),
        ("a code block is its code, without fences or language",
         "Run:\n\n```python\nfor line in f:\n    print(line)\n```\n\n"
         "~~~\n# not a heading\n~~~\nDone.",
         "Run:\nfor line in f:\nprint(line)\n# not a heading\nDone."),
        ("an unclosed code block runs to the end",
         "```\nkept **as is**", "kept **as is**"),
        ("list marks go, each item is its own line",
         "- one\n* two\n+ three\n1. four\n2) five\n- [x] done\n"
         "  - nested\n10. ten\n\n3.14 is a number",
         "one\ntwo\nthree\nfour\nfive\ndone\nnested\nten\n3.14 is a number"),
        ("a list item goes on over its next line",
         "- Iterating reads one line at a time, so even a\n  very large "
         "file fits.\n- Next.",
         "Iterating reads one line at a time, so even a very large file "
         "fits.\nNext."),
        ("quotes lose their marks and go on over their lines",
         "> **Check:** a 3-4-5 triangle\n> is right.\n>> deeper",
         "Check: a 3-4-5 triangle is right. deeper"),
        ("a table is read row by row, cell by cell",
         "| | Laptop | Desktop |\n|---|:---:|--:|\n"
         "| Screen | Built in | `Any` \\| all |\n| Power | | Higher |",
         "Laptop, Desktop\nScreen, Built in, Any | all\nPower, Higher"),
        ("a table without outer pipes",
         "Name | Value\n--- | ---\nLength | 5 m\n\nAfter.",
         "Name, Value\nLength, 5 m\nAfter."),
        ("rules, setext underlines and HTML tags go",
         "Above\n\n---\n***\nTitle\n=====\nOne<br>two <sup>2</sup>, "
         "a < b > c",
         "Above\nTitle\nOne two 2 , a < b > c"),
        ("escapes are the characters they escape",
         "\\*not emphasis\\*, \\[not a link\\](x) and \\# not a heading",
         "*not emphasis*, [not a link](x) and # not a heading"),
        ("nothing heard", "![only](a.png)\n\n---\n\n```\n```", ""),
        ("white space and line ends",
         "  spaced \t out  \r\n\r\n\r\nnext\rline",
         "spaced out\nnext line"),
    ]

    def test_what_is_heard_of_an_answer(self):
        for name, markdown, heard in self.CASES:
            with self.subTest(name):
                self.assertEqual(spoken_text.spoken_text(markdown), heard)

    def test_the_stand_ins_answers_lose_every_mark(self):
        # Each recorded answer uses headings, lists, emphasis, code and
        # tables or quotes: none of their marks is read out.
        folder = os.path.join(STANDIN_DIR, "answers")
        for name in sorted(n for n in os.listdir(folder) if n.endswith(".md")):
            with self.subTest(name):
                with open(os.path.join(folder, name), encoding="utf-8") as f:
                    markdown = f.read()
                heard = spoken_text.spoken_text(markdown)
                for line in heard.split("\n"):
                    self.assertFalse(line.startswith(
                        ("#", "- ", "* ", "> ")), line)
                    for mark in ("**", "```", "|", "](", "`"):
                        self.assertNotIn(mark, line)
                self.assertGreater(len(heard), len(markdown) * 0.7)


class KeptAnswerTest(unittest.TestCase):
    """What the voice service reads of the first run's user, whose history
    scripts/run.sh serves: the recorded conversations' answers."""

    def test_the_first_runs_recorded_answers_are_found(self):
        import fixtures
        fixtures.select("first-run")
        import chat_road
        state = tempfile.mkdtemp(prefix="standin-kept-")
        self.addCleanup(shutil.rmtree, state, True)
        self.addCleanup(chat_road.settings.update, dict(chat_road.settings))
        chat_road.settings["state"] = state
        with open(chat_road.FIRST_RUN_TURNS, encoding="utf-8") as f:
            recorded = json.load(f)["conversations"]
        conversation, turns = next(iter(recorded.items()))
        turn = turns["turns"][0]
        self.assertEqual(chat_road.kept_answer(conversation,
                                               turn["answer_id"]),
                         turn["answer"])
        for cid, mid in [(conversation, turn["question_id"]),
                         (conversation, "no-such-answer"),
                         ("no-such-conversation", turn["answer_id"]),
                         ("../" + conversation, turn["answer_id"]),
                         (None, turn["answer_id"]), (conversation, None)]:
            with self.subTest(cid=cid, mid=mid):
                self.assertIsNone(chat_road.kept_answer(cid, mid))
        # A look-up makes no conversation.
        self.assertEqual(os.listdir(state), [])


def photo_page_question():
    with open(PHOTO_PAGE, encoding="utf-8") as f:
        text = f.read()
    at = text.index('prompt: "') + len('prompt: "')
    return text[at:text.index('"', at)]


class StandinReadAloudTest(voice_test.StandinProcess, unittest.TestCase):
    PREFIX = "standin-read-aloud-"

    @classmethod
    def standin_flags(cls, folder):
        return ["--instant", "--fixtures", "tests"]

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.context = ssl.create_default_context(
            cafile=os.path.join(client_pieces.CERTS, "voice_ca.pem"))
        cls.sessions = 0

    def ask(self, question, conversation):
        """The id of the chat road's answer to `question`, as its stream's
        head names it, once the answer has gone out whole."""
        connection = http.client.HTTPSConnection(
            "127.0.0.1", self.port, context=self.context, timeout=TIMEOUT)
        self.addCleanup(connection.close)
        connection.request("POST", "/api/chat/" + conversation,
                           json.dumps({"prompt": question,
                                       "displayPrompt": question}),
                           {"Content-Type": "application/json"})
        response = connection.getresponse()
        self.assertEqual(response.status, 200)
        answer_id = response.getheader("x-answer-msgid")
        self.assertTrue(answer_id)
        self.assertIn(b"data: [DONE]", response.read())
        return answer_id

    def kept_answer(self, conversation, answer_id):
        with open(os.path.join(self.folder, "conversations",
                               conversation + ".json"),
                  encoding="utf-8") as f:
            turns = json.load(f)["turns"]
        return next(t["answer"] for t in turns if t["answer_id"] == answer_id)

    def synthesis(self):
        """A joined client with its synthesis stream "tts-<session>"
        announced and running; the session's name."""
        type(self).sessions += 1
        name = "ra%d" % self.sessions
        ws = ChannelClient(self.port)
        self.addCleanup(ws.close)
        ws.send_json(join_message(IDENTIFIER, 0x3000 + self.sessions,
                                  os.urandom(30), sign(self.key, IDENTIFIER)))
        joined = ws.next()
        self.assertEqual(joined["op"], "joined", joined)
        stream = "tts-" + name
        ws.send_json({"op": "stream.add", "id": stream, "type": 3,
                      "source_type": 0, "direct": 1, "up_only": False,
                      "reliable": True, "fourcc": 544694642})
        added = ws.next("stream.added")
        self.assertEqual((added["id"], added["reply_to"]),
                         (stream + "-recv", stream))
        return ws, joined["session"], name

    def play(self, ws, name, configure):
        """The frames of the reply stream up to its end frame, as
        {number: value}."""
        stream = ("tts-" + name).encode()
        ws.send_binary(struct.pack(">BBH", 1, 1, len(stream)) + stream +
                       struct.pack(">I", 0) + configure)
        frames = []
        while True:
            data = ws.next(binary=True)
            length = struct.unpack_from(">H", data, 2)[0]
            self.assertEqual(data[4:4 + length], stream + b"-recv")
            frames.append(read_fields(data[8 + length:]))
            if frames[-1][1] == 2:
                return frames

    def history_configure(self, name, conversation, message, text=None):
        """A history play's configure frame as the client writes it: the
        message and its conversation named, no text."""
        extra = b""
        if conversation is not None:
            extra += field(11, conversation.encode())
        if message is not None:
            extra += field(14, message.encode())
        drop = (TEXT_FIELD,) if text is None else ()
        return tts_configure(session=name, text=text, extra=extra, drop=drop,
                             **AGENT_VOICE)

    def voice_records(self, event, session):
        def found():
            return [e for e in self.voice_lines() if e["event"] == event and
                    e.get("session") == session] or None
        return wait_until(found, what="%s of %s" % (event, session))

    def test_a_history_play_reads_the_kept_answer(self):
        cases = [
            # The photo-answer page names its conversation itself.
            ("the photo-answer page's answer", photo_page_question(),
             "photo-00112233445566aa"),
            ("a chat answer", "How do I read a file line by line in Python?",
             "c-read-aloud-1"),
        ]
        for name, question, conversation in cases:
            with self.subTest(name):
                answer_id = self.ask(question, conversation)
                heard = spoken_text.spoken_text(
                    self.kept_answer(conversation, answer_id))
                ws, session, stream = self.synthesis()
                frames = self.play(ws, stream, self.history_configure(
                    stream, conversation, answer_id))
                data = [read_fields(f[3]) for f in frames[:-1]]
                self.assertEqual([f[1] for f in frames[:-1]],
                                 [1] * len(data))
                self.assertEqual([d[3] for d in data],
                                 list(range(len(data))))
                self.assertEqual(read_fields(frames[-1][4]).get(4, 0), 0)

                tts_in = self.voice_records("tts_in", session)[0]["verdict"]
                self.assertEqual((tts_in["ok"], tts_in["text"],
                                  tts_in["history"]),
                                 (True, "history", "found"), tts_in)
                self.assertEqual(
                    (tts_in["values"]["msg_id"],
                     tts_in["values"]["conversation_id"]),
                    (answer_id, conversation))
                spoken = self.voice_records("tts_spoken", session)[0]
                self.assertEqual((spoken["how"], spoken["history"],
                                  spoken["text_length"]),
                                 ("ended", True, len(heard)))
                # What the client hears is all that was rendered: several
                # seconds of a long answer.
                heard_ms = sum(d[11] for d in data)
                self.assertEqual(spoken["audio_ms"], heard_ms)
                self.assertEqual(spoken["ms"], heard_ms)
                self.assertGreater(heard_ms, 10000)

        # The answers' words are in no record.
        for path in ("voice.jsonl", "requests.jsonl"):
            with open(os.path.join(self.folder, path),
                      encoding="utf-8") as f:
                text = f.read()
            for words in ("hypotenuse", "count_words", "tts-secret-token"):
                self.assertNotIn(words, text)

    def test_a_message_not_kept_is_refused(self):
        conversation = "c-read-aloud-2"
        answer_id = self.ask("How do I learn a new language?", conversation)
        # An answer kept with nothing to hear: only a picture.
        with open(os.path.join(self.folder, "conversations",
                               "c-picture.json"), "w",
                  encoding="utf-8") as f:
            json.dump({"id": "c-picture", "agent_id": "", "next_turn": 2,
                       "turns": [{"question_id": "q-p", "question": "Draw",
                                  "answer_id": "a-p",
                                  "answer": "![a cat](cat.png)\n\n---",
                                  "index": 2, "status": 0}]}, f)
        cases = [
            ("another message of the conversation", conversation, "ans_x",
             404, "message not found", "unknown"),
            ("the message in another conversation", "c-other", answer_id,
             404, "message not found", "unknown"),
            ("no conversation named", None, answer_id, 404,
             "message not found", "unknown"),
            ("a conversation id that is no id", "../" + conversation,
             answer_id, 404, "message not found", "unknown"),
            ("an answer with nothing to hear", "c-picture", "a-p", 422,
             "nothing to read aloud", "empty"),
        ]
        for name, cid, mid, status, errmsg, verdict in cases:
            with self.subTest(name):
                ws, session, stream = self.synthesis()
                frames = self.play(ws, stream, self.history_configure(
                    stream, cid, mid))
                self.assertEqual([f[1] for f in frames], [2])
                end = read_fields(frames[0][4])
                self.assertEqual((pb_int32(end[4]), end[5].decode()),
                                 (status, errmsg))
                tts_in = self.voice_records("tts_in", session)[0]["verdict"]
                self.assertEqual((tts_in["ok"], tts_in["history"]),
                                 (False, verdict))

    def test_text_plays_and_malformed_history_plays_stay_as_they_were(self):
        conversation = "c-read-aloud-3"
        answer_id = self.ask("Laptop or desktop: which should I buy?",
                             conversation)
        # A text play naming a message reads its text, not the message.
        ws, session, stream = self.synthesis()
        frames = self.play(ws, stream, self.history_configure(
            stream, conversation, answer_id, text=b"Read just this."))
        self.assertEqual(read_fields(frames[-1][4]).get(4, 0), 0)
        spoken = self.voice_records("tts_spoken", session)[0]
        self.assertEqual((spoken["history"], spoken["text_length"]),
                         (False, len("Read just this.")))
        self.assertLess(spoken["audio_ms"], 3000)
        self.assertEqual(spoken["audio_ms"],
                         sum(read_fields(f[3])[11] for f in frames[:-1]))
        # Neither text nor message; and a history play without a token:
        # refused as the configures they are, the message not looked up.
        def no_token(stream):
            return tts_configure(
                session=stream, token=None, drop=(TEXT_FIELD,),
                extra=field(11, conversation.encode()) +
                field(14, answer_id.encode()), **AGENT_VOICE)
        for name, configure in [
                ("no message", lambda stream: self.history_configure(
                    stream, conversation, None)),
                ("no token", no_token)]:
            with self.subTest(name):
                ws, session, stream = self.synthesis()
                frames = self.play(ws, stream, configure(stream))
                end = read_fields(frames[0][4])
                self.assertEqual((len(frames), pb_int32(end[4])), (1, 400))
                tts_in = self.voice_records("tts_in", session)[0]["verdict"]
                self.assertNotIn("history", tts_in)

    def test_each_play_speaks_in_the_voice_it_names(self):
        text = (b"The north wind and the sun were disputing which was the "
                b"stronger, when a traveller came along.")
        cases = [
            ("the agent's voice", {"voice_type": 101, "voice_source": 1},
             ("101", 1)),
            ("a catalogue voice", {"voice_type": 103, "voice_source": 2},
             ("103", 2)),
            ("a call's voice", {"voice_type": 204, "voice_source": 2},
             ("204", 2)),
            ("the user's own voice, by its speaker id",
             {"speaker_id": b"S_k3Rw9aQ2", "voice_source": 4},
             ("S_k3Rw9aQ2", 4)),
            # The agent's, then.
            ("no voice named", {"drop": (10,)}, ("101", 1)),
        ]
        pitches = {}
        for name, voice, tone in cases:
            with self.subTest(name):
                ws, session, stream = self.synthesis()
                frames = self.play(ws, stream, tts_configure(
                    session=stream, text=text, **voice))
                self.assertEqual(read_fields(frames[-1][4]).get(4, 0), 0)
                pcm = array.array("h")
                for f in frames[:-1]:
                    pcm.frombytes(read_fields(f[3])[5])
                tts_in = self.voice_records("tts_in", session)[0]["verdict"]
                spoken = self.voice_records("tts_spoken", session)[0]
                self.assertEqual((tts_in["voice"], spoken["voice"]),
                                 (tone[0], tone[0]))
                pitches[name] = (opus_audio.speech_pitch(pcm, 16000),
                                 call_road.voice_of(*tone)["shift"])
        # Higher voices sound higher: the pitch heard follows the voices'
        # order wherever their shifts are well apart.
        for a, (pitch_a, shift_a) in pitches.items():
            for b, (pitch_b, shift_b) in pitches.items():
                if shift_a >= shift_b + 0.3:
                    self.assertGreater(pitch_a, pitch_b * 1.1,
                                       (a, b, pitches))

    def test_a_voice_the_catalogue_has_not_is_refused(self):
        for name, voice in [
                ("a voice type it has not",
                 {"voice_type": 999, "voice_source": 1}),
                ("a voice under another source",
                 {"voice_type": 102, "voice_source": 2}),
                ("a speaker id it has not",
                 {"speaker_id": b"S_nobody", "voice_source": 4})]:
            with self.subTest(name):
                ws, session, stream = self.synthesis()
                frames = self.play(ws, stream, tts_configure(
                    session=stream, **voice))
                self.assertEqual([f[1] for f in frames], [2])
                end = read_fields(frames[0][4])
                self.assertEqual((pb_int32(end[4]), end[5].decode()),
                                 (400, "unknown voice"))
                tts_in = self.voice_records("tts_in", session)[0]["verdict"]
                self.assertEqual((tts_in["ok"], tts_in["voice"]),
                                 (False, "unknown"))


if __name__ == "__main__":
    unittest.main()
