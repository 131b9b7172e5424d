#!/usr/bin/env python3
"""The stand-in's answers as a person sees them with scripts/run.sh: picked
by the question from the recorded answers, the same for the same question,
at a reader's pace; and at once with --instant, as the tests run it. A
question none of them answers gets the stand-in's note, which says so and
restates the question (quoted so that nothing in it takes effect); a
follow-up stays on its conversation's recorded answer, and Regenerate gives
the same answer in its other wording."""

import http.client
import json
import os
import re
import shutil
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
import input_road  # noqa: E402
import make_recordings  # noqa: E402
from service_standin_chat_test import make_certificates  # noqa: E402

ANSWERS = os.path.join(STANDIN_DIR, "answers")
WORDINGS = ("", ".2")
PHOTO_PAGE = os.path.join(ROOT, "shell", "content_package", "photo-answer.js")
ASCII_PUNCTUATION = re.compile(r"[!-/:-@\[-`{-~]")
ESCAPED = re.compile(r"\\([!-/:-@\[-`{-~])")


def source_of(name, wording=""):
    with open(os.path.join(ANSWERS, name + wording + ".md"),
              encoding="utf-8") as f:
        return f.read()


def photo_page_question():
    with open(PHOTO_PAGE, encoding="utf-8") as f:
        return re.search(r'prompt: "([^"]+)"', f.read()).group(1)


def suggestion_words():
    with open(os.path.join(STANDIN_DIR, "input_suggestions.json"),
              encoding="utf-8") as f:
        suggestions = json.load(f)
    return suggestions["words"] + [s["sug"] for answers in
                                   suggestions["answers"].values()
                                   for s in answers]


def markdown_kinds(text):
    """The kinds of Markdown an answer uses."""
    kinds = {"heading": r"^#{1,6} ", "list": r"^- ", "numbered": r"^\d+\. ",
             "code block": r"^```", "table": r"^\|---", "quote": r"^> ",
             "bold": r"\*\*\S", "inline code": r"[^`]`[^`\n]+`"}
    return {kind for kind, pattern in kinds.items()
            if re.search(pattern, text, re.MULTILINE)}


def quote_of(note):
    """The lines of the note's quote, without their "> "."""
    lines = [line for line in note.split("\n") if line.startswith(">")]
    for line in lines:
        assert line.startswith("> "), line
    return [line[2:] for line in lines]


def unescaped(line):
    return ESCAPED.sub(r"\1", line)


def as_quoted(question):
    """`question` as the note restates it: its lines' words, one space
    apart, control and invisible characters left out."""
    text = re.sub("[\x00-\x08\x0b-\x1f\x7f-\x9f\u00ad\u200b-\u200f"
                  "\u202a-\u202e\u2060-\u2069\ufeff]", "", question)
    return [" ".join(line.split()) for line in text.splitlines()
            if line.split()]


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

    def ask(self, question, conversation=None, repeat=False):
        """The answer's text, and the seconds from the first text event to
        the last; in a new conversation unless one is named, a repeat of
        its last question with `repeat`."""
        conversation = conversation or "c-" + str(time.time_ns())
        connection = http.client.HTTPSConnection(
            "127.0.0.1", self.port, context=self.context, timeout=60)
        connection.request("POST", ("/api/chat/repeat/" if repeat else
                                    "/api/chat/") + conversation,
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

    def call(self, path, body):
        """The JSON answer of a plain request, or the text of a stream."""
        connection = http.client.HTTPSConnection(
            "127.0.0.1", self.port, context=self.context, timeout=60)
        connection.request("POST", path, json.dumps(body),
                           {"Content-Type": "application/json"})
        response = connection.getresponse()
        data = response.read().decode("utf-8")
        connection.close()
        if response.getheader("Content-Type", "").startswith(
                "application/json"):
            return json.loads(data)
        return "".join(json.loads(line[6:])["msg"]
                       for line in data.split("\n")
                       if line.startswith('data: {"type": "text"'))

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        self.process.stdout.close()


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
            for wording in WORDINGS:
                with self.subTest(name=name + wording):
                    with open(os.path.join(ANSWERS, name + wording + ".txt"),
                              encoding="utf-8") as f:
                        self.assertEqual(f.read(), make_recordings.recording(
                            source_of(name, wording)))

    def test_the_second_wording_says_the_same_in_other_words(self):
        # Regenerate changes the words, not the topic or how it is laid out.
        for name in chat_road._ALL_ANSWERS:
            with self.subTest(name=name):
                first, second = source_of(name), source_of(name, ".2")
                self.assertNotEqual(first, second)
                self.assertEqual(first.split("\n")[0], second.split("\n")[0])
                self.assertEqual(markdown_kinds(first), markdown_kinds(second))
                self.assertGreaterEqual(len(markdown_kinds(first)), 3)
                shared = set(first.split("\n")) & set(second.split("\n"))
                self.assertLess(len(shared - {""}), 4, shared)

    def test_the_question_picks_the_answer(self):
        covered = [
            ("What is shown in this photo?", "photo"),
            (photo_page_question(), "photo"),
            ("What's in this picture?", "photo"),
            ("How long is the ramp?", "photo"),
            ("How do I read a file line by line in Python?", "code"),
            ("How can I read a text file in python", "code"),
            ("Compare a laptop and a desktop", "compare"),
            ("Laptop or desktop PC for university?", "compare"),
            ("How do I learn a language?", "steps"),
            ("Make me a plan to learn the guitar", "steps"),
            ("How do I start learning machine learning?", "steps"),
            ("Hello!", "general"),
            ("Good morning", "general"),
            ("What can you do?", "general"),
            ("Who are you?", "general"),
        ] + [(question, name) for _, question, name in chat_road.EXAMPLES]
        uncovered = [
            "What is the capital of France?",
            "Tell me something nice",
            "Can you show me some Python code?",
            "Write a Python function that sorts a list",
            "How do I resize this image?",
            "Find the bug in this image filter",
            "Can I open a Jupyter notebook on my PC?",
            "Where should I stand in line?",
            "Should I buy a laptop?",
            "How does machine learning work?",
            "Make a plan for the weekend",
            "Open the file menu",
            "Hello, can you translate this into German?",
            "",
        ] + [word["text"] for word in input_road.BUILT_IN_HOT_WORDS] + \
            suggestion_words()
        for question, name in covered:
            with self.subTest(question=question):
                self.assertEqual(chat_road.answer_for(question),
                                 os.path.join(ANSWERS, name + ".txt"))
                self.assertEqual(chat_road.answer_for(question, 1),
                                 os.path.join(ANSWERS, name + ".2.txt"))
        for question in uncovered:
            with self.subTest(question=question):
                self.assertIsNone(chat_road.answer_for(question))

    def test_questions_no_recording_answers_get_the_stand_in_note(self):
        questions = ["What is the capital of France?",
                     "Tell me something nice"] + \
            [word["text"] for word in input_road.BUILT_IN_HOT_WORDS] + \
            suggestion_words()
        standin = Standin(self.temp.name, "--instant")
        try:
            answers = {q: standin.ask(q)[0] for q in questions}
            again = standin.ask(questions[0])[0]
        finally:
            standin.stop()
        self.assertEqual(again, answers[questions[0]])
        for question, text in answers.items():
            with self.subTest(question=question):
                self.assertIn("**local stand-in**", text)
                self.assertIn("not a language model", text)
                self.assertEqual([unescaped(line) for line in quote_of(text)],
                                 [question])
                # Laid out as an answer is, so the renderer has work to do.
                self.assertLessEqual({"heading", "list", "quote", "bold"},
                                     markdown_kinds(text))
                self.assertTrue(markdown_kinds(text) &
                                {"code block", "table"})
                # No recorded answer's text.
                for name in chat_road._ALL_ANSWERS:
                    self.assertNotIn(source_of(name).split("\n")[0], text)
        # The note offers only questions that do get a recorded answer.
        for wording in (1, 2):
            note = chat_road.stand_in_note("anything", wording)
            for _, question, name in chat_road.EXAMPLES:
                self.assertIn(question, note)
                self.assertEqual(chat_road.answer_for(question),
                                 os.path.join(ANSWERS, name + ".txt"))

    def test_a_hostile_question_is_quoted_safely_and_shortened(self):
        hostile = ("<script>alert(1)</script> <img src=x onerror=alert(1)>\n"
                   "# Heading\n---\n| a | b |\n|---|---|\n```\ncode\n"
                   "    indented\n1. item\n* [link](javascript:alert(1)) "
                   "![p](http://127.0.0.1/x.png) &amp; \\*not bold\\*\n"
                   "\u202eevil\u202c \x00\x1b[31m " + chat_road.MARKER_TOKEN)
        cases = [
            # (question, whether it is shortened)
            ("What's *this*, <b>friend</b>? [x](y) `z` #1 | 2", False),
            (hostile, True),
            ("x" * 10000, True),
            ("\n".join("line %d" % i for i in range(500)), True),
            ("word " * 2000, True),
            ("  spaced\t\tout  \r\n\r\n\r\nlines \u2028 here  ", False),
        ]
        for question, shortened in cases:
            with self.subTest(question=question[:40]):
                for wording in (1, 2):
                    note = chat_road.stand_in_note(question, wording)
                    quote = quote_of(note)
                    self.assertLessEqual(len(quote), chat_road.QUOTE_LINES)
                    text = [unescaped(line) for line in quote]
                    self.assertLessEqual(sum(map(len, text)),
                                         chat_road.QUOTE_CHARS + 2)
                    # Every punctuation mark is escaped: none is left once
                    # the escaped ones are taken out.
                    for line in quote:
                        self.assertIsNone(ASCII_PUNCTUATION.search(
                            ESCAPED.sub("", line)), line)
                    expected = as_quoted(question)
                    if shortened:
                        self.assertTrue(text[-1].endswith(" …"), text[-1])
                        text[-1] = text[-1][:-2]
                        self.assertEqual(text[:-1],
                                         expected[:len(text) - 1])
                        self.assertTrue(
                            expected[len(text) - 1].startswith(text[-1]))
                    else:
                        self.assertEqual(text, expected)
                    # The rest of the note is as for any other question.
                    plain = chat_road.stand_in_note("q", wording)
                    self.assertEqual(
                        [line for line in note.split("\n")
                         if not line.startswith(">")],
                        [line for line in plain.split("\n")
                         if not line.startswith(">")])
        # Over the wire too: the marker's token stays as typed.
        standin = Standin(self.temp.name, "--instant")
        try:
            text, _ = standin.ask(hostile)
        finally:
            standin.stop()
        self.assertEqual(text, chat_road.stand_in_note(hostile))
        self.assertNotIn("127.0.0.1:%d" % standin.port, text)

    def test_follow_ups_stay_on_the_conversation_recording(self):
        # The photo-answer page asks about its photo, then follow-ups that
        # name no topic; a question another recording answers gets that one.
        photo, steps = source_of("photo"), source_of("steps")
        road = [
            ("photo-1", photo_page_question(), photo),
            ("photo-1", "And the colour?", photo),
            ("photo-1", "How do I learn a language?", steps),
            ("photo-1", "What is the capital of France?", photo),
            ("paris-1", "What is the capital of France?", None),
            ("paris-1", "And of Spain?", None),
            ("paris-1", "Compare a laptop and a desktop",
             source_of("compare")),
            ("paris-1", "And which is cheaper?", None),
        ]
        standin = Standin(self.temp.name, "--instant")
        try:
            for conversation, question, expected in road:
                with self.subTest(conversation=conversation,
                                  question=question):
                    text, _ = standin.ask(question, conversation)
                    self.assertEqual(text, expected or
                                     chat_road.stand_in_note(question))
        finally:
            standin.stop()
        # A stand-in started again still knows what the conversation was
        # about.
        standin = Standin(self.temp.name, "--instant")
        try:
            self.assertEqual(standin.ask("And the angle?", "photo-1")[0],
                             photo)
        finally:
            standin.stop()

    def test_regenerate_alternates_the_wordings_of_the_same_answer(self):
        france = "What is the capital of France?"
        road = [
            # (conversation, question, repeat, the answer)
            ("again-1", "Compare a laptop and a desktop", False,
             source_of("compare")),
            ("again-1", "Compare a laptop and a desktop", True,
             source_of("compare", ".2")),
            ("again-1", "Compare a laptop and a desktop", True,
             source_of("compare")),
            ("again-1", "Compare a laptop and a desktop", True,
             source_of("compare", ".2")),
            # A follow-up that stayed on the photo answer stays on it.
            ("again-2", "What is shown in this photo?", False,
             source_of("photo")),
            ("again-2", "And the colour?", False, source_of("photo")),
            ("again-2", "And the colour?", True, source_of("photo", ".2")),
            ("again-2", "", True, source_of("photo")),
            # The note restates the same question in its other wording.
            ("again-3", france, False, chat_road.stand_in_note(france, 1)),
            ("again-3", france, True, chat_road.stand_in_note(france, 2)),
            ("again-3", france, True, chat_road.stand_in_note(france, 1)),
        ]
        standin = Standin(self.temp.name, "--instant")
        try:
            for conversation, question, repeat, expected in road:
                with self.subTest(conversation=conversation,
                                  question=question, repeat=repeat):
                    text, _ = standin.ask(question, conversation, repeat)
                    self.assertEqual(text, expected)
                    if expected.startswith("## Only") or \
                            expected.startswith("## This"):
                        self.assertEqual([unescaped(line) for line in
                                          quote_of(text)], [france])
        finally:
            standin.stop()
        self.assertNotEqual(chat_road.stand_in_note(france, 1),
                            chat_road.stand_in_note(france, 2))

    def test_a_regenerated_answer_is_one_answer_with_its_versions(self):
        question = "Compare a laptop and a desktop"
        standin = Standin(self.temp.name, "--instant")
        try:
            versions = [standin.ask(question, "versions-1", repeat)[0]
                        for repeat in (False, True, True)]
            standin.ask("And which is cheaper?", "versions-1")
            page = standin.call("/api/user/agent/conversation/v1/detail",
                                {"conversationId": "versions-1"})["convs"]
        finally:
            standin.stop()
        # Newest first: the follow-up's pair, then the one question with
        # one answer holding each version as a speech, oldest first.
        self.assertEqual([r["speaker"] for r in page],
                         ["ai", "human", "ai", "human"])
        asked, answered = page[3], page[2]
        self.assertEqual(asked["speechesV2"][0]["content"][0]["msg"],
                         question)
        self.assertFalse(asked["hideConv"])
        self.assertEqual([s["content"][0]["msg"]
                          for s in answered["speechesV2"]], versions)
        # Under the newest version's ids, after its question's.
        self.assertGreater(answered["index"], asked["index"])
        self.assertLess(answered["index"], page[1]["index"])

    def test_an_interrupted_note_continues_with_the_rest_of_it(self):
        question = "Explain quantum computing simply"
        control = os.path.join(self.temp.name, "chat_road.json")
        with open(control, "w") as f:
            json.dump({"chat": [{"mode": "close_mid", "events": 30}]}, f)
        self.addCleanup(os.remove, control)
        standin = Standin(self.temp.name, "--instant")
        try:
            try:
                standin.ask(question, "cut-1")
            except (http.client.IncompleteRead, ConnectionError,
                    ssl.SSLError, ValueError):
                pass  # cut in the middle of an event, as asked
            detail = standin.call(
                "/api/user/agent/conversation/v1/detail",
                {"conversationId": "cut-1"})
            answer = detail["convs"][0]
            self.assertEqual(answer["status"], 2)
            rest = standin.call("/api/user/agent/conversation/continue",
                                {"conversationId": "cut-1",
                                 "msgId": answer["id"]})
        finally:
            standin.stop()
        self.assertEqual(rest, chat_road.stand_in_note(question))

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
