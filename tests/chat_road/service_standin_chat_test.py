#!/usr/bin/env python3
"""The service stand-in's chat road over TLS on 127.0.0.1: a new
conversation's empty history, the recorded answer up to "[DONE]" with the
conversation's own ids, the reload that shows it, the stream modes, the stop,
and what the request record keeps."""

import hashlib
import http.client
import json
import os
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
STANDIN = os.path.join(ROOT, "tools", "service_standin", "service_standin.py")
RECORDING = os.path.join(ROOT, "tests", "fixtures", "chat_road",
                         "answer_2000_tokens.txt")
DETAIL = "/api/user/agent/conversation/v1/detail"
TOKEN = "test-user-token"

sys.path.insert(0, os.path.join(ROOT, "tools", "service_standin"))
import chat_road  # noqa: E402


def recorded_text():
    return "".join(t for t in map(chat_road._text_of,
                                  chat_road.read_events(RECORDING))
                   if t is not None)


def make_certificates(folder):
    def run(*args):
        subprocess.run(["openssl"] + list(args), cwd=folder, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
        "-subj", "/CN=test CA", "-keyout", "ca.key", "-out", "ca.pem")
    run("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
        "-keyout", "server.key", "-out", "server.csr")
    with open(os.path.join(folder, "server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey",
        "ca.key", "-CAcreateserial", "-days", "2", "-extfile", "server.ext",
        "-out", "server.pem")


class StandinChatRoadTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="standin_chat_")
        make_certificates(cls.folder)
        cls.record = os.path.join(cls.folder, "requests.jsonl")
        cls.server = subprocess.Popen(
            ["/usr/bin/python3", STANDIN, "--cert",
             os.path.join(cls.folder, "server.pem"), "--key",
             os.path.join(cls.folder, "server.key"), "--record", cls.record,
             "--parent", str(os.getpid()), "--instant",
             "--recording", os.path.join(ROOT, "tests", "fixtures",
                                         "chat_road", "answer_2000_tokens.txt")],
            stdout=subprocess.PIPE, text=True)
        line = cls.server.stdout.readline()
        assert line.startswith("PORT "), line
        cls.port = int(line.split()[1])
        cls.context = ssl.create_default_context(
            cafile=os.path.join(cls.folder, "ca.pem"))
        cls.text = recorded_text()

    @classmethod
    def tearDownClass(cls):
        cls.server.terminate()
        cls.server.wait(timeout=10)
        subprocess.run(["rm", "-rf", cls.folder], check=False)

    def setUp(self):
        self.control({"record_bodies": True})

    def control(self, value):
        with open(os.path.join(self.folder, "chat_road.json"), "w") as f:
            json.dump(value, f)

    def records(self):
        with open(self.record, encoding="utf-8") as f:
            return [json.loads(line) for line in f]

    def connection(self):
        return http.client.HTTPSConnection("127.0.0.1", self.port,
                                           context=self.context, timeout=30)

    def post(self, path, body):
        connection = self.connection()
        connection.request("POST", path, json.dumps(body),
                           {"Content-Type": "application/json",
                            "X-Token": TOKEN})
        response = connection.getresponse()
        return connection, response

    def detail(self, conversation_id):
        connection, response = self.post(
            DETAIL, {"agentId": "a1", "conversationId": conversation_id,
                     "offset": 0, "limit": 20, "order": "desc"})
        data = response.read()
        connection.close()
        return response.status, json.loads(data)

    def chat(self, conversation_id, prompt="why?"):
        """The whole stream: status and its events' data lines."""
        connection, response = self.post(
            "/api/chat/" + conversation_id,
            {"prompt": prompt, "displayPrompt": prompt})
        try:
            body = response.read().decode("utf-8")
        except (http.client.IncompleteRead, ConnectionError, ssl.SSLError) \
                as cut:
            partial = getattr(cut, "partial", b"")
            body = partial.decode("utf-8", "replace") + "\0cut"
        connection.close()
        return response.status, body

    @staticmethod
    def data_lines(body):
        return [line[6:] for line in body.split("\n")
                if line.startswith("data: ")]

    @staticmethod
    def text_of(body):
        out = ""
        for data in StandinChatRoadTest.data_lines(body):
            try:
                value = json.loads(data) if data.startswith("{") else None
            except ValueError:
                value = None  # the part of an event before a cut
            if value:
                if value.get("type") == "text":
                    out += value["msg"]
        return out

    def test_new_conversation_answer_and_reload(self):
        status, page = self.detail("road-1")
        self.assertEqual(status, 200)
        self.assertEqual(page["convs"], [])
        self.assertFalse(page["hasMore"])

        status, body = self.chat("road-1", "what is the height?")
        self.assertEqual(status, 200)
        data = self.data_lines(body)
        self.assertTrue(data[0].startswith("[MSGID:ans_"), data[0])
        self.assertEqual(data[-1], "[DONE]")
        self.assertEqual(self.text_of(body), self.text)
        answer_id = data[0][len("[MSGID:"):-1]
        meta = json.loads(data[-2])
        self.assertEqual((meta["type"], meta["messageId"], meta["index"],
                          meta["replyIndex"]), ("meta", answer_id, 2, 1))

        # The reload shows the question and the finished answer, newest
        # first; a second answer gets ids of its own.
        status, page = self.detail("road-1")
        self.assertEqual(status, 200)
        convs = page["convs"]
        self.assertEqual([(c["speaker"], c["index"]) for c in convs],
                         [("ai", 2), ("human", 1)])
        self.assertEqual(convs[0]["id"], answer_id)
        self.assertEqual(convs[0]["status"], 0)
        self.assertEqual(convs[0]["speechesV2"][0]["content"][0]["text"],
                         self.text)
        self.assertEqual(convs[1]["speechesV2"][0]["content"][0]["text"],
                         "what is the height?")
        _, second = self.chat("road-1")
        self.assertNotEqual(self.data_lines(second)[0], data[0])
        # Another conversation starts empty.
        self.assertEqual(self.detail("road-other")[1]["convs"], [])

    def test_stream_modes(self):
        events = chat_road.read_events(RECORDING)
        first_texts = "".join(t for t in map(chat_road._text_of, events[:6])
                              if t is not None)
        cases = [
            # (chat step, status, text seen, cut, outcome in the record)
            ({"mode": "status", "code": 500}, 500, "", False, "ended"),
            ({"mode": "close_mid", "events": 6}, 200, first_texts, True,
             "aborted"),
            ({"mode": "slow_done", "delay_ms": 0}, 200, self.text, None,
             "closed_by_client"),
        ]
        for number, (step, status, text, cut, outcome) in enumerate(cases):
            with self.subTest(step=step):
                conversation_id = "mode-%d" % number
                self.control({"chat": [step]})
                if step["mode"] == "slow_done":
                    # Held open after "[DONE]": read up to it and hang up.
                    connection, response = self.post(
                        "/api/chat/" + conversation_id, {"prompt": "p"})
                    body = b""
                    while b"data: [DONE]" not in body:
                        piece = response.read1(65536)
                        self.assertTrue(piece)
                        body += piece
                    response.close()
                    connection.close()
                    got_status, body = response.status, body.decode("utf-8")
                else:
                    got_status, body = self.chat(conversation_id)
                self.assertEqual(got_status, status)
                self.assertEqual(self.text_of(body.split("\0")[0]), text)
                if cut is not None:
                    self.assertEqual(body.endswith("\0cut"), cut)
                stream = self.wait_stream("/api/chat/" + conversation_id)
                self.assertEqual(stream["outcome"], outcome)
                # A failed answer leaves no turn to reload; a cut one is
                # kept as interrupted.
                convs = self.detail(conversation_id)[1]["convs"]
                if status != 200:
                    self.assertEqual(convs, [])
                elif cut:
                    self.assertEqual(convs[0]["status"], 2)

    def test_silent_stream_stays_open_until_the_client_closes_it(self):
        self.control({"chat": [{"mode": "silent", "events": 5}]})
        connection, response = self.post("/api/chat/silent-1", {"prompt": "p"})
        body = b""
        while body.count(b"\n\n") < 5:
            piece = response.read1(65536)
            self.assertTrue(piece)
            body += piece
        self.assertIsNone(self.find_stream("/api/chat/silent-1"))
        response.close()
        connection.close()
        stream = self.wait_stream("/api/chat/silent-1")
        self.assertEqual((stream["outcome"], stream["events_written"]),
                         ("closed_by_client", 5))
        self.assertNotIn("done_ns", stream)
        self.assertLessEqual(stream["first_text_ns"], stream["last_text_ns"])

    def test_late_head_holds_the_headers_back(self):
        # In full once the headers come; ended by a client that goes first.
        self.control({"chat": [{"mode": "late_head", "delay_ms": 300},
                               {"mode": "late_head", "delay_ms": 30000}]})
        started = time.monotonic()
        status, body = self.chat("late-1")
        self.assertGreaterEqual(time.monotonic() - started, 0.3)
        self.assertEqual((status, self.text_of(body)), (200, self.text))
        self.assertEqual(self.wait_stream("/api/chat/late-1")["outcome"],
                         "ended")

        connection = self.connection()
        connection.request("POST", "/api/chat/late-1", json.dumps({}),
                           {"Content-Type": "application/json"})
        requested = time.time_ns()
        time.sleep(0.2)
        connection.close()
        for _ in range(200):
            streams = [e for e in self.records() if e.get("kind") == "stream"
                       and e["path"] == "/api/chat/late-1"]
            if len(streams) == 2:
                break
            time.sleep(0.05)
        self.assertEqual(len(streams), 2)
        self.assertEqual((streams[1]["outcome"], streams[1]["events_written"]),
                         ("closed_by_client", 0))
        self.assertLess(streams[1]["ended_ns"] - requested, 5 * 10 ** 9)

    def test_failed_history_load_and_stop(self):
        # A step for one conversation leaves the others alone.
        self.control({"conversations": {"failing": {"detail": [{"status": 500}]}}})
        self.assertEqual(self.detail("unharmed")[0], 200)
        status, _ = self.detail("failing")
        self.assertEqual(status, 500)
        self.assertEqual(self.detail("failing"), (200, {
            "agentId": "a1", "chatModelId": "standin", "hasMore": False,
            "endConv": False, "convs": []}))
        connection, response = self.post("/api/stop/chat/failing", {})
        self.assertEqual((response.status, json.loads(response.read())),
                         (200, {"code": 0, "message": "ok", "data": {}}))
        connection.close()

    def test_record_digests_credentials_and_keeps_bodies_only_when_asked(self):
        self.control({})
        self.detail("quiet")
        self.control({"record_bodies": True})
        self.detail("loud")
        entries = [e for e in self.records() if e.get("kind") == "request" and
                   e["path"] == DETAIL]
        quiet = [e for e in entries if "body_keys" in e][-1]
        loud = [e for e in entries if "body" in e][-1]
        self.assertNotIn("body", quiet)
        self.assertIn("conversationId", quiet["body_keys"])
        self.assertEqual(loud["body"]["conversationId"], "loud")
        digest = "sha256:" + hashlib.sha256(TOKEN.encode()).hexdigest()
        for entry in (quiet, loud):
            self.assertEqual(entry["headers"]["x-token"], digest)
        with open(self.record, encoding="utf-8") as f:
            self.assertNotIn(TOKEN, f.read())

    def find_stream(self, path):
        streams = [e for e in self.records()
                   if e.get("kind") == "stream" and e["path"] == path]
        return streams[-1] if streams else None

    def wait_stream(self, path):
        for _ in range(200):
            stream = self.find_stream(path)
            if stream:
                return stream
            time.sleep(0.05)
        self.fail("no stream record for " + path)


if __name__ == "__main__":
    unittest.main()
