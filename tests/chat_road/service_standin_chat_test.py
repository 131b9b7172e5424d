#!/usr/bin/env python3
"""The service stand-in's chat road over TLS on 127.0.0.1: a new
conversation's empty history, the recorded answer up to "[DONE]" with the
conversation's own ids, the reload that shows it, the stream modes, the stop,
repeated and continued answers, created conversations that a restarted
stand-in still has, the checks of ids and bodies, and what the request record
keeps."""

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
CHAT_WINDOW = os.path.join(ROOT, "tests", "fixtures", "chat_window")
MARKDOWN = os.path.join(CHAT_WINDOW, "markdown_answer.txt")
HOSTILE = os.path.join(CHAT_WINDOW, "hostile_answer.txt")
DETAIL = "/api/user/agent/conversation/v1/detail"
CREATE = "/api/user/agent/conversation/create"
CONTINUE = "/api/user/agent/conversation/continue"
TOKEN = "test-user-token"

sys.path.insert(0, os.path.join(ROOT, "tools", "service_standin"))
import chat_road  # noqa: E402


def recorded_text(path=RECORDING):
    return "".join(t for t in map(chat_road._text_of,
                                  chat_road.read_events(path))
                   if t is not None)


def wait_until(condition, timeout=10):
    """True once `condition()` holds, False when `timeout` seconds passed
    first."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.01)
    return True


def start_standin(folder, *flags):
    """A stand-in with the certificates of `folder`, its record there; the
    process and its port."""
    server = subprocess.Popen(
        ["/usr/bin/python3", STANDIN, "--cert",
         os.path.join(folder, "server.pem"), "--key",
         os.path.join(folder, "server.key"), "--record",
         os.path.join(folder, "requests.jsonl"),
         "--parent", str(os.getpid()), "--instant"] + list(flags),
        stdout=subprocess.PIPE, text=True)
    line = server.stdout.readline()
    assert line.startswith("PORT "), line
    return server, int(line.split()[1])


def make_certificates(folder):
    def run(*args):
        subprocess.run(["openssl"] + list(args), cwd=folder, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    run("req", "-x509", "-newkey", "ec", "-pkeyopt",
        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
        "-subj", "/CN=test CA", "-keyout", "ca.key", "-out", "ca.pem")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
        "-nodes", "-subj", "/CN=127.0.0.1",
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
        cls.server, cls.port = start_standin(cls.folder, "--recording",
                                             RECORDING)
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

    def connection(self, port=None):
        return http.client.HTTPSConnection("127.0.0.1", port or self.port,
                                           context=self.context, timeout=30)

    def post(self, path, body, port=None):
        connection = self.connection(port)
        connection.request("POST", path, json.dumps(body),
                           {"Content-Type": "application/json",
                            "X-Token": TOKEN})
        response = connection.getresponse()
        return connection, response

    def call(self, path, body, port=None):
        """Status and JSON answer of a plain request."""
        connection, response = self.post(path, body, port)
        data = response.read()
        connection.close()
        return response.status, json.loads(data)

    def detail(self, conversation_id, port=None):
        return self.call(DETAIL, {"agentId": "a1",
                                  "conversationId": conversation_id,
                                  "offset": 0, "limit": 20, "order": "desc"},
                         port)

    def chat(self, conversation_id, prompt="why?", path="/api/chat/",
             port=None):
        """The whole stream: status and its events' data lines."""
        return self.stream(path + conversation_id,
                           {"prompt": prompt, "displayPrompt": prompt}, port)

    def stream(self, path, body, port=None):
        connection, response = self.post(path, body, port)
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

        def entries(kind):
            return [e for e in self.records() if e.get("kind") == kind
                    and e["path"] == "/api/chat/late-1"]

        connection = self.connection()
        connection.request("POST", "/api/chat/late-1", json.dumps({}),
                           {"Content-Type": "application/json"})
        requested = time.time_ns()
        # Hung up once the stand-in has read the request and holds its head
        # back.
        self.assertTrue(wait_until(lambda: len(entries("request")) == 2),
                        "the second request was not recorded")
        connection.close()
        self.assertTrue(wait_until(lambda: len(entries("stream")) == 2),
                        "the second stream was not recorded")
        streams = entries("stream")
        self.assertEqual((streams[1]["outcome"], streams[1]["events_written"]),
                         ("closed_by_client", 0))
        self.assertLess(streams[1]["ended_ns"] - requested, 5 * 10 ** 9)

    def test_endless_answer_goes_on_after_the_recording(self):
        # The recording's text first, then the filler in events of at most
        # 256 KiB (1000 asked), 1 MiB of it, then the recording's end; the
        # history keeps the recording's text alone.
        self.control({"chat": [{"mode": "endless", "mb": 1, "kb": 1000}]})
        status, body = self.chat("endless-1")
        self.assertEqual(status, 200)
        data = self.data_lines(body)
        self.assertEqual(data[-1], "[DONE]")
        texts = [json.loads(d)["msg"] for d in data if d.startswith("{")
                 and json.loads(d).get("type") == "text"]
        filler = [t for t in texts if len(t) > 1000]
        self.assertEqual([len(t) for t in filler], [256 << 10] * 4)
        self.assertTrue(all(t.startswith(chat_road.ENDLESS_LINE)
                            for t in filler))
        text = self.text_of(body)
        self.assertTrue(text.startswith(self.text), text[:200])
        self.assertEqual(len(text), len(self.text) + (1 << 20))
        self.assertEqual(self.wait_stream("/api/chat/endless-1")["outcome"],
                         "ended")
        convs = self.detail("endless-1")[1]["convs"]
        self.assertEqual(convs[0]["speechesV2"][0]["content"][0]["text"],
                         self.text)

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

    def meta_of(self, body):
        metas = [json.loads(d) for d in self.data_lines(body)
                 if d.startswith("{") and json.loads(d)["type"] == "meta"]
        return metas[-1]

    def test_repeat_is_a_new_answer_to_the_same_question(self):
        self.control({"record_bodies": True,
                      "repeat": [{"recording": MARKDOWN},
                                 {"mode": "status", "code": 500}]})
        _, first = self.chat("again-1", "what is the height?")
        status, second = self.chat("again-1", "what is the height?",
                                   path="/api/chat/repeat/")
        self.assertEqual(status, 200)
        self.assertEqual(self.text_of(second), recorded_text(MARKDOWN))
        self.assertEqual(self.data_lines(second)[-1], "[DONE]")
        answer = self.meta_of(second)
        self.assertNotEqual(answer["messageId"],
                            self.meta_of(first)["messageId"])
        self.assertEqual((answer["index"], answer["replyIndex"]), (4, 3))
        # The history holds one answer to the question, a speech for each
        # version (oldest first), under the newest one's id and index.
        convs = self.detail("again-1")[1]["convs"]
        self.assertEqual(
            [(c["speaker"], c["index"],
              [s["content"][0]["text"] for s in c["speechesV2"]])
             for c in convs],
            [("ai", 4, [self.text, recorded_text(MARKDOWN)]),
             ("human", 1, ["what is the height?"])])
        self.assertEqual(convs[0]["id"], answer["messageId"])
        # The second repeat fails as its step says and leaves no turn.
        status, _ = self.chat("again-1", "what is the height?",
                              path="/api/chat/repeat/")
        self.assertEqual(status, 500)
        self.assertEqual(len(self.detail("again-1")[1]["convs"]), 2)
        # Without a recording of its own, a repeat takes the other wording
        # of the answer the question has, and the next one the first again.
        question = "how do I learn to swim?"
        self.assertNotEqual(chat_road.answer_for(question, 1),
                            chat_road.answer_for(question))
        self.assertEqual(chat_road.answer_for(question, 2),
                         chat_road.answer_for(question))

    def test_continue_sends_the_rest_of_an_interrupted_answer(self):
        self.control({"chat": [{"mode": "close_mid", "events": 40}],
                      "continue": [{"mode": "close_mid", "events": 70},
                                   None]})
        _, cut = self.chat("cont-1")
        self.assertTrue(cut.endswith("\0cut"))
        convs = self.detail("cont-1")[1]["convs"]
        self.assertEqual(convs[0]["status"], 2)
        answer_id = convs[0]["id"]
        so_far = convs[0]["speechesV2"][0]["content"][0]["text"]
        self.assertTrue(so_far and self.text.startswith(so_far))

        # Cut again: the history keeps all that went out in both.
        body = {"agentId": "a1", "conversationId": "cont-1",
                "msgId": answer_id, "chatModelId": "standin"}
        status, again = self.stream(CONTINUE, body)
        self.assertEqual(status, 200)
        self.assertEqual(self.data_lines(again)[0], "[MSGID:%s]" % answer_id)
        longer = self.detail("cont-1")[1]["convs"][0]
        longer_text = longer["speechesV2"][0]["content"][0]["text"]
        self.assertEqual(longer["status"], 2)
        self.assertTrue(longer_text.startswith(so_far))
        self.assertGreater(len(longer_text), len(so_far))
        self.assertTrue(self.text.startswith(longer_text))

        # Then in full: the whole answer under the same ids, finished.
        status, rest = self.stream(CONTINUE, body)
        self.assertEqual(status, 200)
        self.assertEqual(self.text_of(rest), self.text)
        texts = [json.loads(d)["msg"] for d in self.data_lines(rest)
                 if d.startswith('{"type": "text"')]
        self.assertEqual(texts[0], longer_text)
        meta = self.meta_of(rest)
        self.assertEqual((meta["messageId"], meta["index"]), (answer_id, 2))
        self.assertEqual(self.data_lines(rest)[-1], "[DONE]")
        convs = self.detail("cont-1")[1]["convs"]
        self.assertEqual(len(convs), 2)
        self.assertEqual((convs[0]["status"],
                          convs[0]["speechesV2"][0]["content"][0]["text"]),
                         (0, self.text))

        # Nothing is left to continue, and an unknown answer has nothing.
        for message_id, status in ((answer_id, 409), ("ans_none_1", 404)):
            with self.subTest(msgId=message_id):
                got, reply = self.call(CONTINUE, dict(body, msgId=message_id))
                self.assertEqual((got, reply["code"]), (status, status))

    def test_streams_name_their_ids_and_history_holds_what_clients_read(self):
        # The client takes an answer's ids from the stream's head, so an
        # answer stopped before its closing event still has them, and reads
        # a stored text entity's "msg".
        self.control({"chat": [{"mode": "close_mid", "events": 20}, None],
                      "repeat": [None], "continue": [None]})
        heads = []

        def head_of(path, body):
            connection, response = self.post(path, body)
            heads.append((response.status,
                          response.getheader("x-query-msgid"),
                          response.getheader("x-answer-msgid")))
            try:
                response.read()
            except (http.client.IncompleteRead, ConnectionError,
                    ssl.SSLError):
                pass
            connection.close()

        head_of("/api/chat/ids-1", {"prompt": "why?"})
        convs = self.detail("ids-1")[1]["convs"]
        answer_id, question_id = convs[0]["id"], convs[1]["id"]
        self.assertEqual(heads[-1], (200, question_id, answer_id))
        content = convs[0]["speechesV2"][0]["content"][0]
        self.assertEqual(content["type"], "text")
        self.assertTrue(content["msg"])
        self.assertEqual(content["msg"], content["text"])
        self.assertEqual(convs[1]["speechesV2"][0]["content"][0]["msg"],
                         "why?")

        head_of(CONTINUE, {"conversationId": "ids-1", "msgId": answer_id})
        self.assertEqual(heads[-1], (200, question_id, answer_id))
        head_of("/api/chat/repeat/ids-1", {"prompt": "why?"})
        newest = self.detail("ids-1")[1]["convs"]
        # The repeat's answer is the newest version of the one answer, kept
        # below the question it answers.
        self.assertEqual(heads[-1][0], 200)
        self.assertEqual(heads[-1][2], newest[0]["id"])
        self.assertEqual(newest[1]["id"], question_id)
        self.assertNotEqual(newest[0]["id"], answer_id)
        # A refusal is no answer and names none.
        self.control({"chat": [{"mode": "status", "code": 500}]})
        head_of("/api/chat/ids-2", {"prompt": "why?"})
        self.assertEqual(heads[-1], (500, None, None))

    def test_security_notice_streams_and_stays_in_the_history(self):
        notice_recording = os.path.join(ROOT, "tools", "service_standin",
                                        "recordings", "security_notice.txt")
        notice = chat_road._security_notice(
            chat_road.read_events(notice_recording))
        self.assertTrue(notice)
        self.control({"recording": notice_recording})
        status, streamed = self.chat("sec-1")
        self.assertEqual(status, 200)
        self.assertIn(json.dumps({"type": "security", "msg": notice}),
                      self.data_lines(streamed))
        self.control({"recording": RECORDING})
        self.chat("sec-1", prompt="and then?")
        convs = self.detail("sec-1")[1]["convs"]
        # Newest first: the plain answer carries no notice, the first does.
        plain, marked = convs[0], convs[2]
        self.assertNotIn("tipsType", plain)
        self.assertEqual(len(plain["speechesV2"][0]["content"]), 1)
        self.assertEqual(marked["tipsType"], 1)
        self.assertEqual(marked["speechesV2"][0]["content"][1],
                         {"type": "security", "msg": notice})
        self.assertNotIn("tipsType", convs[1])

    def test_created_conversations_outlive_the_standin(self):
        folder = tempfile.mkdtemp(prefix="standin_state_")
        self.addCleanup(subprocess.run, ["rm", "-rf", folder], check=False)
        for name in ("server.pem", "server.key"):
            os.link(os.path.join(self.folder, name),
                    os.path.join(folder, name))
        server, port = start_standin(folder, "--recording", RECORDING)
        status, created = self.call(CREATE, {"agentId": "a1"}, port)
        self.assertEqual((status, created["code"]), (200, 0))
        conversation_id = created["id"]
        self.assertTrue(chat_road.valid_id(conversation_id), conversation_id)
        self.assertEqual(created["data"]["id"], conversation_id)
        unused = self.call(CREATE, {"agentId": "a1"}, port)[1]["id"]
        self.assertNotEqual(unused, conversation_id)
        self.assertEqual(self.detail(conversation_id, port)[1]["convs"], [])
        self.chat(conversation_id, "first question", port=port)
        self.chat("other-one", "second question", port=port)
        server.terminate()
        server.wait(timeout=10)
        server.stdout.close()

        server, port = start_standin(folder, "--recording", RECORDING)
        try:
            for conversation, question in ((conversation_id, "first question"),
                                           ("other-one", "second question")):
                convs = self.detail(conversation, port)[1]["convs"]
                self.assertEqual(
                    [(c["speaker"], c["speechesV2"][0]["content"][0]["text"])
                     for c in convs],
                    [("ai", self.text), ("human", question)])
            # A new answer after the restart does not take the ids of one
            # from before it.
            _, body = self.chat(conversation_id, port=port)
            self.assertEqual(self.meta_of(body)["index"], 4)
        finally:
            server.terminate()
            server.wait(timeout=10)
            server.stdout.close()
        self.assertEqual(
            sorted(os.listdir(os.path.join(folder, "conversations"))),
            sorted(name + ".json"
                   for name in (conversation_id, unused, "other-one")))

    def test_ids_and_bodies_from_the_peer_are_checked(self):
        cases = [
            # (path, body, status)
            ("/api/chat/a%2Fb", {"prompt": "p"}, 400),
            ("/api/chat/..%2F..%2Fescape", {"prompt": "p"}, 400),
            ("/api/chat/" + "x" * 129, {"prompt": "p"}, 400),
            ("/api/chat/a.b", {"prompt": "p"}, 400),
            ("/api/chat/%C3%A9t%C3%A9", {"prompt": "p"}, 400),
            ("/api/chat/repeat/a%20b", {"prompt": "p"}, 400),
            ("/api/chat/repeat/", {"prompt": "p"}, 400),
            ("/api/stop/chat/a%00b", {}, 400),
            (DETAIL, {"conversationId": "../../escape"}, 400),
            (DETAIL, {"conversationId": 7}, 400),
            (CONTINUE, {"conversationId": "ok-1", "msgId": "../x"}, 400),
            (CONTINUE, {"conversationId": "", "msgId": "a"}, 400),
            (CREATE, {"agentId": "a" * 200}, 400),
            (DETAIL, {"conversationId": "y" * 128}, 200),
        ]
        for path, body, status in cases:
            with self.subTest(path=path[:40], body=str(body)[:40]):
                got, reply = self.call(path, body)
                self.assertEqual(got, status)
                if status != 200:
                    self.assertEqual(reply["code"], status)
        self.assertFalse(os.path.exists(os.path.join(self.folder, "escape")))
        self.assertFalse(os.path.exists(os.path.join(
            os.path.dirname(self.folder), "escape.json")))

        # A body over 1 MiB is refused before it is read.
        connection = self.connection()
        connection.putrequest("POST", "/api/chat/big-1")
        connection.putheader("Content-Length", str(2 * 1024 * 1024))
        connection.endheaders()
        response = connection.getresponse()
        self.assertEqual((response.status, json.loads(response.read())["code"]),
                         (413, 413))
        connection.close()

    def test_recordings_of_the_chat_window(self):
        import make_recordings
        for name, parts in (
                ("markdown_answer", ("# Planning", "\n## ", "\n1. ", "\n- ",
                                     "\n  - ", "\n| ", "|:---", "```python",
                                     "`sum()`", "](https://", "<mailto:")),
                ("hostile_answer", ("<script>", "onerror=", "<iframe",
                                    "onclick=", "](javascript:", "](data:",
                                    "](" + chat_road.MARKER_TOKEN,
                                    "<style>", "<form"))):
            with self.subTest(name=name):
                with open(os.path.join(CHAT_WINDOW, name + ".md"),
                          encoding="utf-8") as f:
                    source = f.read()
                with open(os.path.join(CHAT_WINDOW, name + ".txt"),
                          encoding="utf-8") as f:
                    self.assertEqual(f.read(), make_recordings.recording(
                        source), "run tools/service_standin/make_recordings.py")
                for part in parts:
                    self.assertIn(part, source)

        # The marker address goes in as the control file names it, and only
        # a loopback one; else the stand-in's own.
        hostile = recorded_text(HOSTILE)
        for number, (marker, expected) in enumerate((
                ("http://127.0.0.1:9/hit", "http://127.0.0.1:9/hit"),
                ("http://marker.example/hit",
                 "https://127.0.0.1:%d/marker" % self.port),
                ("http://127.0.0.1:9/\"><x>", "https://127.0.0.1:%d/marker"
                 % self.port))):
            with self.subTest(marker=marker):
                self.control({"recording": HOSTILE, "marker": marker})
                _, body = self.chat("hostile-%d" % number)
                self.assertEqual(self.text_of(body), hostile.replace(
                    chat_road.MARKER_TOKEN, expected))

    def find_stream(self, path):
        streams = [e for e in self.records()
                   if e.get("kind") == "stream" and e["path"] == path]
        return streams[-1] if streams else None

    def wait_stream(self, path):
        if not wait_until(lambda: self.find_stream(path)):
            self.fail("no stream record for " + path)
        return self.find_stream(path)


if __name__ == "__main__":
    unittest.main()
