#!/usr/bin/env python3
"""What a user changes on the stand-in outlives it: started again on the
same folder (as scripts/run.sh starts it on build/default/standin), it
still has the deleted conversation gone, the pins, the favorites saved and
deleted, the memory deleted, the project and its prompt, the partner
binding and the chosen voice. A kept file that is damaged is set aside
with a line on the standard error, and the stand-in starts from its
recorded data instead of failing."""

import http.client
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))
STANDIN = os.path.join(ROOT, "tools", "service_standin", "service_standin.py")
sys.path.insert(0, os.path.join(ROOT, "tests", "chat_road"))
from service_standin_chat_test import make_certificates  # noqa: E402

PROJECT = "/api/v5/projectLogic/project/"
PROMPT = "/api/v5/projectLogic/prompt/"
CONV = "/api/user/agent/conversation/"
DRAWER = CONV + "v3/list"
FAVORITES = "/api/user/agent/favorite/"
MEMORY = "/api/memory/"
LINK = "/api/v5/accountLogic/auth/link"
CHECK_BIND = "/api/v5/accountLogic/checkBindVelmo"
VOICE_UPDATE = "/api/user/agent/update"
VOICE_DETAIL = "/api/user/agent/detail"
CALL_CONFIG = "/api/voicecall/getCallConfig"
TONES = "/api/user/agent/getUserTTSTones"
AGENT = "chat"


class Standin:
    """The stand-in on `folder`'s certificates and record, its standard
    error kept in `folder`/stderr.<n>."""

    runs = 0

    def __init__(self, folder, *flags):
        Standin.runs += 1
        self.stderr_path = os.path.join(folder, "stderr.%d" % Standin.runs)
        self.stderr = open(self.stderr_path, "w", encoding="utf-8")
        self.process = subprocess.Popen(
            ["/usr/bin/python3", STANDIN,
             "--cert", os.path.join(folder, "server.pem"),
             "--key", os.path.join(folder, "server.key"),
             "--record", os.path.join(folder, "requests.jsonl"),
             "--no-voice", "--parent", str(os.getpid())] + list(flags),
            stdout=subprocess.PIPE, stderr=self.stderr, text=True)
        line = self.process.stdout.readline()
        if not line.startswith("PORT "):
            self.stop()
            raise AssertionError("the stand-in did not start: %r; %s"
                                 % (line, self.errors()))
        self.port = int(line.split()[1])
        self.context = ssl.create_default_context(
            cafile=os.path.join(folder, "ca.pem"))

    def request(self, method, path, body=None):
        connection = http.client.HTTPSConnection(
            "127.0.0.1", self.port, context=self.context, timeout=30)
        try:
            connection.request(method, path,
                               None if body is None else json.dumps(body),
                               {"Content-Type": "application/json"})
            response = connection.getresponse()
            reply = json.loads(response.read())
        finally:
            connection.close()
        if response.status != 200:
            raise AssertionError("%s: HTTP %d" % (path, response.status))
        return reply

    def data(self, path, body):
        reply = self.request("POST", path, body)
        if reply.get("code") != 0:
            raise AssertionError("%s: %r" % (path, reply))
        return reply["data"]

    def drawer(self):
        return {c["id"]: c for c in
                self.data(DRAWER, {"page_size": 100})["list"]}

    def favorites(self):
        listed = self.request("POST", FAVORITES + "list",
                              {"type": 1, "seq_id": 0, "limit": 100})
        return [f["title"] for f in listed["favorite_list"]]

    def memories(self):
        return [m["memoryId"] for m in
                self.data(MEMORY + "list", {"pageSize": 100})["memoryList"]]

    def projects(self):
        return {p["name"]: p for p in self.data(
            PROJECT + "get-user-projects",
            {"offset": 0, "page_size": 100})["items"]}

    def prompt(self, project_id):
        return self.data(PROMPT + "get-project-prompt",
                         {"project_id": project_id}).get("prompt", {})

    def linked(self):
        return self.data(CHECK_BIND, {"scene": 1})["corbelin_link_status"]

    def voice(self):
        """The agent's voice as the voice page, the call and the voice
        lists are told it."""
        detail = self.request("POST", VOICE_DETAIL, {"agentId": AGENT})
        config = self.request("POST", CALL_CONFIG, {"agentId": AGENT})
        tones = self.request("GET", TONES + "?agent_id=" + AGENT)
        return (detail["ttsConfig"]["toneId"],
                config["voiceCall"]["toneId"],
                tones["agentTtsTones"][0]["toneId"])

    def errors(self):
        self.stderr.flush()
        with open(self.stderr_path, encoding="utf-8") as f:
            return f.read()

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        self.process.stdout.close()
        self.stderr.close()


class KeptStateTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="standin_kept_")
        self.addCleanup(shutil.rmtree, self.folder, True)
        make_certificates(self.folder)
        self.kept = os.path.join(self.folder, "kept")

    def start(self, *flags):
        standin = Standin(self.folder, *flags)
        self.addCleanup(lambda: standin.process.poll() is not None or
                        standin.stop())
        return standin

    def test_a_users_changes_outlive_a_restart(self):
        first = self.start()
        drawer = first.drawer()
        self.assertEqual(sorted(drawer), ["hd-01", "hd-02", "hd-03"])
        lisbon = first.projects()["Lisbon trip"]["project_id"]
        memories = first.memories()
        favorites = first.favorites()
        self.assertEqual(first.linked(), 0)

        # A conversation deleted, one pinned; a saved answer deleted and
        # one added; a memory deleted; a project made and a prompt set; the
        # partner linked; a voice chosen.
        self.data_ok(first, CONV + "v1/batchHistoryConversationClear",
                     {"operate_type": 1, "cid_list": ["hd-02"]})
        self.data_ok(first, CONV + "top",
                     {"conversationId": "hd-03", "top": 1})
        deleted = first.request("POST", FAVORITES + "list", {
            "type": 1, "seq_id": 0, "limit": 100})["favorite_list"][0]
        first.request("POST", FAVORITES + "delete",
                      {"delete_list": [deleted["favorite_id"]]})
        first.data(FAVORITES + "add", {
            "type": 1, "agent_id": AGENT,
            "ext": json.dumps({"question": "Why is the sky blue",
                               "excerpt": "Air scatters blue light."})})
        self.data_ok(first, MEMORY + "delete",
                     {"deleteOp": 3, "memoryIdList": [memories[0]]})
        made = first.data(PROJECT + "create",
                          {"project_type": 0, "name": "Garden"})
        prompt = {"prompt_key": "Travel planner",
                  "content": "Plan trips day by day, with costs.",
                  "template_type": 1, "template_id": "tpl-1",
                  "extra_info": ""}
        self.data_ok(first, PROMPT + "set-project-prompt",
                     {"project_id": lisbon, "prompt": prompt})
        self.data_ok(first, LINK, {"linkType": "corbelin"})
        self.assertEqual(first.request("POST", VOICE_UPDATE, {
            "agentId": AGENT,
            "ttsConfig": {"toneId": "104", "source": 1}})["code"], 0)
        before = {"drawer": first.drawer(), "favorites": first.favorites(),
                  "memories": first.memories(),
                  "projects": first.projects(),
                  "prompt": first.prompt(lisbon), "linked": first.linked(),
                  "voice": first.voice()}
        first.stop()

        again = self.start()
        drawer = again.drawer()
        self.assertEqual(sorted(drawer), ["hd-01", "hd-03"])
        self.assertTrue(drawer["hd-03"]["topTime"])
        self.assertEqual(drawer["hd-03"]["topTime"],
                         before["drawer"]["hd-03"]["topTime"])
        self.assertEqual(again.favorites(), before["favorites"])
        self.assertNotIn(deleted["title"], again.favorites())
        self.assertIn("Why is the sky blue", again.favorites())
        self.assertEqual(len(again.favorites()), len(favorites))
        self.assertEqual(again.memories(), memories[1:])
        projects = again.projects()
        self.assertEqual(projects, before["projects"])
        self.assertEqual(projects["Garden"]["project_id"],
                         made["project_id"])
        self.assertEqual(again.prompt(lisbon)["content"], prompt["content"])
        self.assertEqual(again.linked(), 1)
        self.assertEqual(again.voice(), ("104", "104", "104"))
        # What a restarted stand-in makes does not take a kept one's id.
        other = again.data(PROJECT + "create",
                           {"project_type": 0, "name": "Books"})
        self.assertNotEqual(other["project_id"], made["project_id"])
        self.assertEqual(again.errors(), "")
        again.stop()
        # Written whole: no temporary file is left beside the kept ones.
        self.assertEqual(
            sorted(os.listdir(self.kept)),
            ["favorites.json", "memory.json", "partner.json",
             "projects.json", "voices.json"])

    def data_ok(self, standin, path, body):
        reply = standin.request("POST", path, body)
        self.assertEqual(reply.get("code"), 0, (path, reply))

    def test_a_damaged_kept_file_is_set_aside_not_fatal(self):
        os.makedirs(self.kept)
        damaged = {
            # Cut short while written by something else.
            "projects.json": b'{"fixtures": "first-run", "state": {"seq',
            # Of the right form, but members of other kinds.
            "favorites.json": json.dumps({
                "fixtures": "first-run",
                "state": {"favorites": "all of them", "details": {}}
            }).encode(),
            "voices.json": json.dumps({
                "fixtures": "first-run",
                "state": {AGENT: "104"}}).encode(),
            "memory.json": b"\xff\xfe not text",
            "partner.json": b"[]",
        }
        for name, content in damaged.items():
            with open(os.path.join(self.kept, name), "wb") as f:
                f.write(content)
        standin = self.start()
        # The recorded data, as on a first start.
        self.assertEqual(sorted(standin.drawer()),
                         ["hd-01", "hd-02", "hd-03"])
        self.assertEqual(len(standin.favorites()), 2)
        self.assertEqual(len(standin.memories()), 2)
        self.assertEqual(standin.linked(), 0)
        self.assertEqual(standin.voice(), ("101", "101", "101"))
        errors = standin.errors()
        for name, content in damaged.items():
            with self.subTest(name):
                path = os.path.join(self.kept, name)
                self.assertIn("kept state %s is damaged" % path, errors)
                with open(path + ".damaged", "rb") as f:
                    self.assertEqual(f.read(), content)
        # Outside text in the log is escaped: one line per file.
        self.assertEqual(len(errors.strip().splitlines()), len(damaged))
        # The next change is kept again, in a whole file.
        self.data_ok(standin, CONV + "top",
                     {"conversationId": "hd-01", "top": 1})
        with open(os.path.join(self.kept, "projects.json"),
                  encoding="utf-8") as f:
            self.assertEqual(json.load(f)["fixtures"], "first-run")
        standin.stop()

    def test_a_change_that_cannot_be_kept_is_still_answered(self):
        # A file where the kept folder would be: no kept file can be made,
        # as on a full disk.
        with open(self.kept, "w", encoding="utf-8") as f:
            f.write("in the way")
        standin = self.start()
        self.data_ok(standin, CONV + "top",
                     {"conversationId": "hd-01", "top": 1})
        self.assertTrue(standin.drawer()["hd-01"]["topTime"])
        self.assertIn("kept state %s could not be written"
                      % os.path.join(self.kept, "projects.json"),
                      standin.errors())
        standin.stop()

    def test_another_users_kept_state_is_left_alone(self):
        first = self.start()
        self.data_ok(first, CONV + "v1/batchHistoryConversationClear",
                     {"operate_type": 1, "cid_list": ["hd-01"]})
        first.stop()
        # The tests' user on the same folder: its own data, untouched by
        # the first-run user's change, which stays kept for that user.
        tests = self.start("--fixtures", "tests")
        self.assertEqual(len(tests.drawer()), 45)
        self.assertEqual(tests.errors(), "")
        tests.stop()
        back = self.start()
        self.assertEqual(sorted(back.drawer()), ["hd-02", "hd-03"])
        back.stop()


if __name__ == "__main__":
    unittest.main()
