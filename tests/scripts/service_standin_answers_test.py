#!/usr/bin/env python3
"""The stand-in's answers as a person sees them with scripts/run.sh: picked
by the question from the recorded answers, the same for the same question,
at a reader's pace; and at once with --instant, as the tests run it."""

import http.client
import json
import os
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))
STANDIN_DIR = os.path.join(ROOT, "tools", "service_standin")
sys.path.insert(0, STANDIN_DIR)
sys.path.insert(0, os.path.join(ROOT, "tests", "chat_road"))
import chat_road  # noqa: E402
import make_recordings  # noqa: E402
from service_standin_chat_test import make_certificates  # noqa: E402

ANSWERS = os.path.join(STANDIN_DIR, "answers")


def source_of(name):
    with open(os.path.join(ANSWERS, name + ".md"), encoding="utf-8") as f:
        return f.read()


class Standin:
    def __init__(self, folder, *flags):
        self.folder = folder
        self.process = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(STANDIN_DIR,
                                              "service_standin.py"),
             "--cert", os.path.join(folder, "server.pem"),
             "--key", os.path.join(folder, "server.key"),
             "--record", os.path.join(folder, "requests.jsonl"),
             "--parent", str(os.getpid())] + list(flags),
            stdout=subprocess.PIPE, text=True)
        self.port = int(self.process.stdout.readline().split()[1])
        self.context = ssl.create_default_context(
            cafile=os.path.join(folder, "ca.pem"))

    def ask(self, question):
        """The answer's text, and the seconds from the first text event to
        the last."""
        connection = http.client.HTTPSConnection(
            "127.0.0.1", self.port, context=self.context, timeout=60)
        connection.request("POST", "/api/chat/c-" + str(time.time_ns()),
                           json.dumps({"prompt": question,
                                       "displayPrompt": question}),
                           {"Content-Type": "application/json"})
        response = connection.getresponse()
        text, first, last = "", None, None
        for raw in response:
            line = raw.decode("utf-8").rstrip("\n")
            if not line.startswith("data: {"):
                continue
            value = json.loads(line[6:])
            if value.get("type") == "text":
                now = time.monotonic()
                first = first or now
                last = now
                text += value["msg"]
        connection.close()
        return text, (last - first) if first else 0.0

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


class StandinAnswersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.temp = tempfile.TemporaryDirectory()
        make_certificates(cls.temp.name)

    @classmethod
    def tearDownClass(cls):
        cls.temp.cleanup()

    def test_recordings_are_made_from_their_answers(self):
        # An answer edited without running make_recordings.py again would
        # stream its old text.
        for name in chat_road._ALL_ANSWERS:
            with open(os.path.join(ANSWERS, name + ".txt"),
                      encoding="utf-8") as f:
                self.assertEqual(f.read(),
                                 make_recordings.recording(source_of(name)),
                                 name)

    def test_the_question_picks_the_answer(self):
        cases = [("What is shown in this photo?", "photo"),
                 ("Can you show me some Python code?", "code"),
                 ("Compare a laptop and a desktop", "compare"),
                 ("How do I learn a language?", "steps")]
        for question, name in cases:
            self.assertEqual(chat_road.answer_for(question),
                             os.path.join(ANSWERS, name + ".txt"), question)
        # Any other question: always the same recorded answer.
        other = chat_road.answer_for("Tell me something nice")
        self.assertEqual(chat_road.answer_for("Tell me something nice"), other)
        self.assertTrue(os.path.exists(other))

    def test_answers_stream_at_a_reader_pace_by_default(self):
        standin = Standin(self.temp.name)
        try:
            text, seconds = standin.ask("What is shown in this photo?")
            again, _ = standin.ask("What is shown in this photo?")
        finally:
            standin.stop()
        self.assertEqual(text, source_of("photo"))
        self.assertEqual(again, text)
        pieces = len(make_recordings.pieces(text))
        # Tens of pieces a second: visibly growing, not at once.
        self.assertGreater(seconds, pieces / 60.0)
        self.assertLess(seconds, pieces / 10.0)

    def test_instant_answers_go_out_at_once(self):
        standin = Standin(self.temp.name, "--instant")
        try:
            text, seconds = standin.ask("Compare a laptop and a desktop")
        finally:
            standin.stop()
        self.assertEqual(text, source_of("compare"))
        self.assertLess(seconds, 1.0)


if __name__ == "__main__":
    sys.exit(unittest.main())
