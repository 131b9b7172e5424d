#!/usr/bin/env python3
"""What a person trying the application with scripts/run.sh finds in the
stand-in's user data: a believable first-run user (a few plain entries, no
markup, no numbered filler) whose conversations open with what was said in
them, while --fixtures tests still serves the tests' user with its long
lists, its names holding markup and its empty conversations. On both, a
conversation asked in this run joins the history."""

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
import hashlib

ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))
STANDIN = os.path.join(ROOT, "tools", "service_standin", "service_standin.py")
sys.path.insert(0, os.path.join(ROOT, "tests", "chat_road"))
from service_standin_chat_test import make_certificates  # noqa: E402

PROJECT = "/api/v5/projectLogic/project/"
LIBRARY = "/api/v5/projectLogic/library/"
DRAWER = "/api/user/agent/conversation/v3/list"
DETAIL = "/api/user/agent/conversation/v1/detail"
CREATE = "/api/user/agent/conversation/create"
CHAT = "/api/chat/"
SEED = os.path.join(ROOT, "tools", "service_standin", "conversations",
                    "first_run_turns.json")
FAVORITES = "/api/user/agent/favorite/"
# Favorite kinds the page has a tab for: answers, pictures, agents,
# conversations.
FAVORITE_TYPES = (1, 2, 3, 6)
# Filler a generator writes and no person would: "Saved answer 45",
# "Conversation 3", "Test memory 12", "fav-1001".
FILLER = re.compile(r"\b(saved|answer|item|picture|conversation|memory|"
                    r"test|sample|fixture|fav|note)[\s_-]*\d+\b", re.I)
MARKUP = re.compile(r"[<>]|onerror|javascript:|alert\(|pwned", re.I)
# An answer is Markdown (its quotes start with ">") but holds no HTML.
HTML = re.compile(r"<[a-z/!?]|onerror|javascript:|pwned", re.I)
# What a person types as a question has no Markdown marks.
MARKDOWN = re.compile(r"[*_`#|\[\]]")


def run_sh_standin_flags():
    """The literal flags of scripts/run.sh's stand-in command line."""
    with open(os.path.join(ROOT, "scripts", "run.sh"), encoding="utf-8") as f:
        script = f.read()
    start = script.index("tools/service_standin/service_standin.py")
    command = script[start:script.index("&\n", start)]
    return re.findall(r"(?<![\w-])--[a-z][a-z-]*", command)


class Standin:
    """The stand-in on the certificates of `folder`, with `flags`; its
    replies over HTTPS."""

    def __init__(self, folder, *flags):
        self.process = subprocess.Popen(
            ["/usr/bin/python3", STANDIN,
             "--cert", os.path.join(folder, "server.pem"),
             "--key", os.path.join(folder, "server.key"),
             "--record", os.path.join(folder, "requests.jsonl"),
             "--parent", str(os.getpid())] + list(flags),
            stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if not line.startswith("PORT "):
            self.stop()
            raise AssertionError("the stand-in did not start: %r" % line)
        self.port = int(line.split()[1])
        self.context = ssl.create_default_context(
            cafile=os.path.join(folder, "ca.pem"))

    def post(self, path, body):
        connection = http.client.HTTPSConnection(
            "127.0.0.1", self.port, context=self.context, timeout=30)
        try:
            connection.request("POST", path, json.dumps(body),
                               {"Content-Type": "application/json"})
            response = connection.getresponse()
            reply = json.loads(response.read())
        finally:
            connection.close()
        if response.status != 200:
            raise AssertionError("%s: HTTP %d" % (path, response.status))
        return reply

    def data(self, path, body):
        reply = self.post(path, body)
        if reply.get("code") != 0:
            raise AssertionError("%s: %r" % (path, reply))
        return reply["data"]

    def user(self):
        """Everything of the user's the pages list, by page."""
        out = {"favorites": {}, "details": [], "memories": [],
               "projects": [], "files": {}, "project_conversations": {}}
        for kind in FAVORITE_TYPES:
            listed = self.post(FAVORITES + "list",
                               {"type": kind, "seq_id": 0, "limit": 100})
            out["favorites"][kind] = listed["favorite_list"]
            for f in listed["favorite_list"]:
                out["details"].append(self.data(
                    FAVORITES + "detail",
                    {"favorite_id": f["favorite_id"]})["detail"])
        out["memories"] = self.data("/api/memory/list",
                                    {"pageSize": 100})["memoryList"]
        out["drawer"] = self.data(DRAWER, {"page_size": 100})["list"]
        out["projects"] = self.data(PROJECT + "get-user-projects",
                                    {"offset": 0, "page_size": 100})["items"]
        for p in out["projects"]:
            pid = p["project_id"]
            out["files"][p["name"]] = self.data(
                LIBRARY + "get-resource-list",
                {"project_id": pid, "page_size": 100})["items"]
            out["project_conversations"][p["name"]] = self.data(
                DRAWER, {"project_id": pid, "page_size": 100})["list"]
        return out

    def turns(self, conversation_id):
        """(speaker, message id, text) of the conversation's history as the
        detail page sends it, oldest first."""
        reply = self.post(DETAIL, {"conversationId": conversation_id,
                                   "offset": 0, "limit": 100})
        out = []
        for record in sorted(reply["convs"], key=lambda r: r["index"]):
            text = "".join(part["msg"] for speech in record["speechesV2"]
                           for part in speech["content"]
                           if part["type"] == "text")
            out.append((record["speaker"], record["id"], text))
        return out

    def create(self):
        return self.post(CREATE, {"agentId": "naQivTmsDa"})["id"]

    def ask(self, conversation_id, question, hide=False):
        """The answer's stream, read to its end."""
        connection = http.client.HTTPSConnection(
            "127.0.0.1", self.port, context=self.context, timeout=30)
        try:
            connection.request("POST", CHAT + conversation_id, json.dumps({
                "prompt": question, "displayPrompt": question,
                "hideConv": hide}), {"Content-Type": "application/json"})
            response = connection.getresponse()
            stream = response.read().decode("utf-8")
        finally:
            connection.close()
        if response.status != 200 or "[DONE]" not in stream:
            raise AssertionError("%s: HTTP %d %r" % (
                conversation_id, response.status, stream[-200:]))
        return stream

    def drawer(self):
        return self.data(DRAWER, {"page_size": 100})

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        self.process.stdout.close()


def seeded():
    with open(SEED, encoding="utf-8") as f:
        return json.load(f)["conversations"]


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def listed(user):
    """Every conversation the history and the projects list."""
    return user["drawer"] + [c for cs in user["project_conversations"]
                             .values() for c in cs]


def texts(user):
    """(where, text) of every text a page shows of `user`."""
    out = []
    for kind, items in user["favorites"].items():
        for f in items:
            out += [("favorite %d title" % kind, f["title"]),
                    ("favorite %d description" % kind, f["desc"])]
    out += [("favorite detail", d) for d in user["details"]]
    out += [("memory", m["memoryContent"]) for m in user["memories"]]
    for c in listed(user):
        out += [("conversation title", c["title"]),
                ("conversation reply", c["lastReplyContent"])]
    out += [("project", p["name"]) for p in user["projects"]]
    out += [("file", f["name"]) for fs in user["files"].values() for f in fs]
    return out


class StandinFirstRunTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="standin-first-run-")
        make_certificates(cls.folder)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def start(self, *flags):
        standin = Standin(self.folder, *flags)
        self.addCleanup(standin.stop)
        return standin

    def state(self):
        """A state folder of this test's own: conversations a test asks in
        stay out of the others'."""
        folder = tempfile.mkdtemp(prefix="state-", dir=self.folder)
        self.addCleanup(shutil.rmtree, folder, True)
        return folder

    def test_run_sh_serves_the_default_set(self):
        flags = run_sh_standin_flags()
        # The first run is the default: run.sh names no set, and offers the
        # novice guidance as the first-run user's service does.
        self.assertIn("--novice-guide", flags)
        self.assertNotIn("--fixtures", flags)

    def test_first_run_user_is_believable(self):
        started = time.time()
        user = self.start("--novice-guide").user()
        shown = texts(user)
        self.assertTrue(shown)
        for where, text in shown:
            with self.subTest(where=where, text=text):
                self.assertTrue(text.strip())
                self.assertIsNone(MARKUP.search(text))
                self.assertIsNone(FILLER.search(text))

        # A few days of use: short lists, every page with something or
        # its empty state, nothing to page through.
        bounds = [("answers saved", len(user["favorites"][1]), 1, 3),
                  ("other favorites", sum(len(user["favorites"][k])
                                          for k in (2, 3, 6)), 0, 2),
                  ("memories", len(user["memories"]), 0, 3),
                  ("history", len(user["drawer"]), 0, 5),
                  ("projects", len(user["projects"]), 0, 3),
                  ("files", sum(map(len, user["files"].values())), 0, 2)]
        for what, count, low, high in bounds:
            with self.subTest(what=what):
                self.assertGreaterEqual(count, low)
                self.assertLessEqual(count, high)
        self.assertIn("Getting started", [p["name"] for p in user["projects"]])

        # Times in the recent past: the first run's user is new, and a page
        # showing "in the future" or years ago gives the set away.
        month = 30 * 86400
        stamps = [("favorite", f["timestamp"] / 1000.0)
                  for fs in user["favorites"].values() for f in fs]
        stamps += [("memory", m["updateAt"]) for m in user["memories"]]
        stamps += [("conversation", c["lastRepliedAt"])
                   for c in user["drawer"]]
        stamps += [("file", f["create_time"])
                   for fs in user["files"].values() for f in fs]
        for what, stamp in stamps:
            with self.subTest(what=what, stamp=stamp):
                self.assertLessEqual(stamp, started + 5)
                self.assertGreater(stamp, started - month)

        # A memory names the conversation it was learned in, which the
        # history holds.
        drawer = {c["id"] for c in user["drawer"]}
        for m in user["memories"]:
            self.assertIn(m["cid"], drawer, m["memoryContent"])

    def test_first_run_conversations_open_with_what_was_said(self):
        standin = self.start("--novice-guide", "--state", self.state())
        user = standin.user()
        seeds = seeded()
        conversations = listed(user)
        # Every recorded conversation is one the user can open, and every
        # one the user can open has its exchange.
        self.assertEqual({c["id"] for c in conversations}, set(seeds))
        asked = {}
        for c in conversations:
            with self.subTest(conversation=c["title"]):
                turns = standin.turns(c["id"])
                self.assertIn(len(turns), (2, 4))
                self.assertEqual([s for s, _, _ in turns],
                                 ["human", "ai"] * (len(turns) // 2))
                for speaker, _, text in turns:
                    self.assertTrue(text.strip(), speaker)
                    self.assertIsNone(FILLER.search(text), text)
                    # An answer of its own, not the stand-in's note on a
                    # question it has no recording for.
                    self.assertNotIn("stand-in", text)
                    if speaker == "human":
                        self.assertIsNone(MARKUP.search(text), text)
                        self.assertIsNone(MARKDOWN.search(text), text)
                    else:
                        self.assertIsNone(HTML.search(text), text)
                # The whole text of each, as recorded.
                self.assertEqual(
                    [text for _, _, text in turns],
                    [text for t in seeds[c["id"]]["turns"]
                     for text in (t["question"], t["answer"])])
                # The history's last reply is the start of the last answer.
                self.assertTrue(turns[-1][2].startswith(
                    c["lastReplyContent"]), c["lastReplyContent"])
                asked[c["id"]] = [i for s, i, _ in turns if s == "human"]
        # A memory was learned from a question of its conversation.
        for m in user["memories"]:
            self.assertIn(m["msgId"], asked[m["cid"]], m["memoryContent"])

    def test_a_question_in_a_first_run_conversation_is_kept_in_the_state(self):
        state = self.state()
        recorded = digest(SEED)
        question = "And if the interest is added every month?"
        standin = self.start("--instant", "--state", state)
        before = standin.turns("hd-02")
        standin.ask("hd-02", question)
        after = standin.turns("hd-02")
        self.assertEqual(after[:len(before)], before)
        self.assertEqual(len(after), len(before) + 2)
        self.assertEqual(after[-2][0::2], ("human", question))
        self.assertEqual(after[-1][0], "ai")
        self.assertTrue(after[-1][2].strip())
        self.assertEqual(len({i for _, i, _ in after}), len(after))
        # The recorded turns stay as they were; the state folder holds the
        # conversation with the new question.
        self.assertEqual(digest(SEED), recorded)
        self.assertTrue(os.path.isfile(
            os.path.join(state, "conversations", "hd-02.json")))
        # A restarted stand-in on that folder answers the same history, and
        # the other conversations still open with theirs alone.
        standin.stop()
        again = self.start("--instant", "--state", state)
        self.assertEqual(again.turns("hd-02"), after)
        self.assertEqual([t for _, _, t in again.turns("hd-01")],
                         [text for t in seeded()["hd-01"]["turns"]
                          for text in (t["question"], t["answer"])])

    def test_tests_set_conversations_start_empty(self):
        # The tests' user has conversations of the same ids: they keep
        # opening empty, as the tests that ask in them expect.
        standin = self.start("--fixtures", "tests", "--state", self.state())
        ids = {c["id"] for c in listed(standin.user())} | set(seeded())
        self.assertGreater(len(ids), 45)
        for conversation_id in sorted(ids):
            with self.subTest(conversation=conversation_id):
                self.assertEqual(standin.turns(conversation_id), [])

    def test_a_conversation_asked_in_this_run_joins_the_history(self):
        first = "Which trains run from Lisbon to Sintra, and how often?"
        for flags in ((), ("--fixtures", "tests")):
            with self.subTest(flags=flags):
                standin = self.start("--instant", "--state", self.state(),
                                     *flags)
                before = standin.drawer()
                made = standin.create()
                hidden = standin.create()
                # Made but not asked in yet: not history.
                self.assertEqual(standin.drawer(), before)
                standin.ask(made, first)
                standin.ask(made, "How do I read a file line by line in "
                                  "Python?")
                standin.ask(hidden, "A question asked out of sight",
                            hide=True)
                after = standin.drawer()
                self.assertEqual(after["total_count"],
                                 before["total_count"] + 1)
                ids = [c["id"] for c in after["list"]]
                self.assertNotIn(hidden, ids)
                # First of those not pinned, the rest as they were.
                pinned = sum(1 for c in before["list"] if c["topTime"])
                self.assertEqual(ids.index(made), pinned)
                self.assertEqual([i for i in ids if i != made],
                                 [c["id"] for c in before["list"]])
                entry = after["list"][pinned]
                self.assertEqual(entry["title"], first)
                self.assertGreaterEqual(entry["lastRepliedAt"],
                                        max(c["lastRepliedAt"]
                                            for c in before["list"]))
                # The last answer's start, as text without its marks.
                reply = entry["lastReplyContent"]
                answer = standin.turns(made)[-1][2]
                self.assertTrue(reply.strip())
                self.assertIsNone(re.search(r"\*\*|`|^#|\|", reply), reply)
                words = re.findall(r"\w+", reply.rstrip("…"))[:-1]
                self.assertTrue(words)
                self.assertLessEqual(set(words),
                                     set(re.findall(r"\w+", answer)))
                self.assertNotIn("stand-in", reply)

    def test_conversations_asked_before_a_restart_stay_in_the_history(self):
        # The first run's set as run.sh serves it, and the tests' set.
        for flags in ((), ("--fixtures", "tests")):
            with self.subTest(flags=flags):
                state = self.state()
                standin = self.start("--instant", "--state", state, *flags)
                made = []
                for question in ("Which trains run from Lisbon to Sintra?",
                                 "How do I read a file line by line in "
                                 "Python?"):
                    conversation_id = standin.create()
                    standin.ask(conversation_id, question)
                    made.append(conversation_id)
                listed_before = standin.drawer()
                turns = {c: standin.turns(c) for c in made}
                standin.stop()
                again = self.start("--instant", "--state", state, *flags)
                # The recorded set's times follow the stand-in's start; the
                # conversations asked here keep theirs.
                def own(listed):
                    return [c for c in listed["list"] if c["id"] in made]
                listed_after = again.drawer()
                self.assertEqual(listed_after["total_count"],
                                 listed_before["total_count"])
                self.assertEqual(len(own(listed_before)), len(made))
                self.assertEqual(own(listed_after), own(listed_before))
                for conversation_id in made:
                    self.assertEqual(again.turns(conversation_id),
                                     turns[conversation_id])
                # A conversation made but never asked in stays out.
                again.create()
                self.assertEqual(own(again.drawer()), own(listed_before))
                self.assertEqual(again.drawer()["total_count"],
                                 listed_before["total_count"])

    def test_tests_set_keeps_its_long_lists_and_markup(self):
        user = self.start("--fixtures", "tests").user()
        thesis = user["files"]["Thesis"]
        cases = [
            ("answers saved", [f["title"] for f in user["favorites"][1]], 45,
             "<img src=x onerror=\"document.title='pwned'\">Markup"),
            ("memories", [m["memoryContent"] for m in user["memories"]], 45,
             "Uses <b>bold</b> & <script>alert('x')</script> markers in "
             "notes"),
            ("history", [c["title"] for c in user["drawer"]], 45,
             "<b>Bold</b> & <img src=x onerror=alert(1)> in a title"),
            ("Thesis files", [f["name"] for f in thesis], 5,
             "Notes <img src=x onerror=alert(1)> & <b>ref</b>.md"),
        ]
        for what, shown, count, hostile in cases:
            with self.subTest(what=what):
                self.assertEqual(len(shown), count)
                self.assertIn(hostile, shown)
        self.assertEqual(len(user["favorites"][2]), 2)
        self.assertEqual([p["name"] for p in user["projects"]],
                         ["Thesis", "Recipes", "Travel plans"])
        self.assertEqual(sorted(f["status"] for f in thesis), [1, 1, 3, 4, 5])

    def test_an_unknown_set_is_refused(self):
        # A misspelt set in a test's command line would otherwise serve the
        # first run's user to a test that looks for the tests'.
        result = subprocess.run(
            ["/usr/bin/python3", STANDIN,
             "--cert", os.path.join(self.folder, "server.pem"),
             "--key", os.path.join(self.folder, "server.key"),
             "--record", os.path.join(self.folder, "refused.jsonl"),
             "--fixtures", "test"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            timeout=30)
        self.assertEqual(result.returncode, 2)
        self.assertIn("--fixtures", result.stderr)
        self.assertEqual(result.stdout, "")


if __name__ == "__main__":
    sys.exit(unittest.main())
