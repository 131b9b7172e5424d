#!/usr/bin/env python3
"""The photo-answer page's road from another language: a question with a
picture address handed to the question list (view model 35) through the
exported functions reaches the API peer on 127.0.0.1 as the new
conversation's history load and then its chat request, and the chat list
(view model 4, a kChat subscriber) sees the answer stream to its end.

QUENMARK_HOST_LIB names the test host library (see quenmark_host_test.py).
The peer is tests/peers/api/api_peer.py with a certificate made here.
"""
import ctypes
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from quenmark_host_test import WAIT_SECONDS, Receiver, load  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
PEER = os.path.join(HERE, "..", "peers", "api", "api_peer.py")
DETAIL = "/api/user/agent/conversation/v1/detail"
ANSWER = ("data: {\"type\":\"text\",\"msg\":\"Hel\"}\n\n"
          "data: {\"type\":\"text\",\"msg\":\"lo\"}\n\n"
          "data: {\"type\":\"meta\",\"messageId\":\"ans_12\",\"index\":12,"
          "\"replyId\":\"q_11\",\"replyIndex\":11}\n\n"
          "data: [DONE]\n\n")
QUESTION = {
    "conversation_id": "pq1",
    "params": {
        "agent_id": "naQivTmsDa", "model_id": "model-1",
        "display_prompt": "what is 2+2?",
        "medias": {"type": 1, "width": 640, "height": 480,
                   "url": "https://img.test/q.png?sig=SIGNED-7f3a&exp=9"},
        "skill_option": {"skill_id": ""},
        "model_ext_info": {"model_id": "model-1", "supportFunctions": []},
        "main_conversation_info": {"cid": "main", "question_msg_id": "mq",
                                   "answer_msg_id": "ma"},
        "edu_chat_options": {"right_answer_count": 3,
                             "is_oral_all_right": False},
        "imageQuestionSource": 2, "image_question_scene": 4}}


def run(*command):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=60)


def make_certificate(directory):
    """A test CA and a certificate for 127.0.0.1 signed by it."""
    p = os.path.join(directory, "api")
    with open(p + ".ext", "w") as ext:
        ext.write("subjectAltName=IP:127.0.0.1\n")
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
        "/CN=photo-road-ca", "-keyout", p + "_ca_key.pem", "-out",
        p + "_ca.pem")
    run("openssl", "req", "-newkey", "ec", "-pkeyopt",
        "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=127.0.0.1",
        "-keyout", p + "_key.pem", "-out", p + ".csr")
    run("openssl", "x509", "-req", "-in", p + ".csr", "-CA", p + "_ca.pem",
        "-CAkey", p + "_ca_key.pem", "-CAcreateserial", "-days", "2",
        "-extfile", p + ".ext", "-out", p + "_cert.pem")
    return p + "_ca.pem", p + "_cert.pem", p + "_key.pem"


def wait_until(predicate):
    deadline = time.monotonic() + WAIT_SECONDS
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


class PhotoAnswerRoadTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="photo_answer_road_")
        # After tearDownClass, and also when the set-up fails half-way.
        cls.addClassCleanup(shutil.rmtree, cls.root, ignore_errors=True)
        for name in ("HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                     "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"):
            path = os.path.join(cls.root, name.lower())
            os.makedirs(path, mode=0o700)
            os.environ[name] = path
        cls.peer_dir = os.path.join(cls.root, "peer")
        os.makedirs(cls.peer_dir)
        ca, cert, key = make_certificate(cls.peer_dir)
        cls.peer = subprocess.Popen(
            [sys.executable, PEER, "--dir", cls.peer_dir, "--cert", cert,
             "--key", key], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            text=True)
        line = cls.peer.stdout.readline().split()
        assert line and line[0] == "PORT", line
        address = "127.0.0.1:" + line[1]
        environment = {"api": address, "web": address,
                       "long_connection": address, "quic": address}
        settings = os.path.join(cls.root, "net_settings.json")
        with open(settings, "w") as out:
            json.dump({"probe_url": "https://127.0.0.1:9/nettest/index.html",
                       "environments": {
                           "production": environment,
                           "test": dict(environment, backend="127.0.0.1"),
                           "pre_release": environment},
                       "anycast": {"long_connection": [], "quic": [],
                                   "api": []}}, out)
        os.environ["TAVELIN_NET_SETTINGS"] = settings

        cls.host, cls.lib = load()
        cls.host.QuenmarkHostForTestTrustCa.argtypes = [ctypes.c_char_p]
        cls.host.QuenmarkHostForTestTrustCa.restype = ctypes.c_bool
        cls.host.QuenmarkHostForTestSignIn.argtypes = [ctypes.c_char_p,
                                                       ctypes.c_char_p]
        cls.host.QuenmarkHostForTestSignIn.restype = ctypes.c_bool
        cls.host.QuenmarkHostForTestSignedIn.argtypes = [ctypes.c_char_p]
        cls.host.QuenmarkHostForTestSignedIn.restype = ctypes.c_bool
        cls.host.QuenmarkHostForTestFlushLog.argtypes = []
        cls.host.QuenmarkHostForTestFlushLog.restype = None
        for key_name, value in (
                ("dkey_root_data_dir", os.path.join(cls.root, "data")),
                ("dkey_temp_dir", os.path.join(cls.root, "tmp")),
                ("dkey_has_devtools", "false"),
                ("dkey_env_type", "0"),
                ("dkey_app_full_version", "2.1.0.7")):
            cls.lib.SetDataString(key_name.encode(), value.encode())
        cls.second_instance = ctypes.CFUNCTYPE(
            None, ctypes.c_char_p, ctypes.c_uint32)(lambda _d, _s: None)
        cls.lib.InitKevda(cls.second_instance)
        assert cls.host.QuenmarkHostForTestTrustCa(ca.encode())
        assert cls.host.QuenmarkHostForTestStart()
        assert cls.host.QuenmarkHostForTestSignIn(b"user-1", b"token-1")
        assert wait_until(
            lambda: cls.host.QuenmarkHostForTestSignedIn(b"token-1"))

    @classmethod
    def tearDownClass(cls):
        cls.host.QuenmarkHostForTestStop()
        cls.lib.UnInitKevda()
        cls.peer.stdin.close()
        cls.peer.wait(timeout=WAIT_SECONDS)
        cls.peer.stdout.close()

    def script(self, replies):
        with open(os.path.join(self.peer_dir, "replies.json"), "w") as out:
            json.dump(replies, out)

    def requests(self):
        path = os.path.join(self.peer_dir, "requests.jsonl")
        if not os.path.exists(path):
            return []
        with open(path) as log:
            return [json.loads(line) for line in log if line.strip()]

    def test_question_is_loaded_asked_and_answered(self):
        self.script({
            DETAIL: {"body": {"agentId": "naQivTmsDa", "hasMore": False,
                              "endConv": False, "convs": []}},
            "/api/chat/pq1": {"text": ANSWER, "headers": {
                "x-query-msgid": "q_11", "x-answer-msgid": "ans_12",
                "x-traceid": "tr-1"}}})
        questions = self.lib.KEVDAViewModelOf(35, 3)
        chat_list = self.lib.KEVDAViewModelOf(4, 3)
        self.assertTrue(questions)
        self.assertTrue(chat_list)
        streaming = Receiver(self.lib)
        self.lib.KEVDAViewModelObserveState(chat_list, 0, streaming.on_text,
                                            streaming.descriptor)
        self.lib.KEVDAViewModelHandle(
            chat_list, 0, json.dumps({"conversation_id": "pq1",
                                      "need_hold_interrupted_tips": False})
            .encode())
        self.lib.KEVDAViewModelHandle(questions, 0, json.dumps({
            "source": 1, "agent_id": "naQivTmsDa", "chat_model_id": "model-1",
            "page_id": "PhotoPage", "refer_page_id": "main-chat",
            "trid": "tr-77"}).encode())
        self.lib.KEVDAViewModelHandle(questions, 1, json.dumps({
            "questions": {"questions": [QUESTION]},
            "preload_count": 1}).encode())

        # The chat list saw the answer stream and end.
        def streamed_to_end(texts):
            values = [json.loads(t)["is_streaming"] for t in texts]
            return True in values and values[-1] is False
        self.assertTrue(streaming.wait_for(streamed_to_end),
                        streaming.snapshot())

        paths = [r["path"] for r in self.requests()]
        self.assertIn(DETAIL, paths)
        self.assertIn("/api/chat/pq1", paths)
        self.assertLess(paths.index(DETAIL), paths.index("/api/chat/pq1"))
        self.assertEqual(paths.count("/api/chat/pq1"), 1)
        chat = self.requests()[paths.index("/api/chat/pq1")]
        headers = {k.lower(): v for k, v in chat["headers"]}
        self.assertEqual(headers.get("x-event-input-type"), "14")
        self.assertEqual(headers.get("x-event-chat-source"), "1")
        for name in ("trid", "refer", "reportpageid"):
            self.assertNotIn(name, headers)
        body = json.loads(chat["body"])
        self.assertEqual(body["chatScene"], 19)
        self.assertIn("skillId", body)
        self.assertIs(body["hideConv"], True)
        self.assertEqual(body["multimedia"][0]["url"],
                         "https://img.test/q.png?sig=SIGNED-7f3a&exp=9")
        options = body["options"]
        if isinstance(options, str):
            options = json.loads(options)
        self.assertEqual(options["mainConversationInfo"]["cid"], "main")
        self.assertEqual(options["eduChatOptions"],
                         {"rightAnswerNum": 3, "isOralAllRight": False})

        self.assertTrue(self.lib.KEVDAViewModelRelease(questions))
        self.assertTrue(self.lib.KEVDAViewModelRelease(chat_list))
        self.assertTrue(streaming.released.wait(WAIT_SECONDS))
        self.assertEqual(streaming.release_count, 1)
        self.assert_logs_keep_no_secret()

    def logs(self):
        """The text of every log file the road wrote, .dwelp files decoded
        by the project's reader."""
        reader = os.environ["DWELP_READER"]
        # The library still runs: what its logger has queued goes to the
        # files first.
        self.host.QuenmarkHostForTestFlushLog()
        text = []
        walked = [w for top in ("data", "tmp")
                  for w in os.walk(os.path.join(self.root, top))]
        for folder, _dirs, files in walked:
            for name in files:
                path = os.path.join(folder, name)
                if name.endswith(".dwelp"):
                    text.append(subprocess.run(
                        [reader, path], capture_output=True, text=True,
                        errors="replace", timeout=30).stdout)
                elif name.endswith(".log"):
                    with open(path, errors="replace") as log:
                        text.append(log.read())
        return "\n".join(text)

    def assert_logs_keep_no_secret(self):
        text = self.logs()
        # The road was logged at all, or the search below proves nothing.
        self.assertIn("pq1", text)
        for secret in ("SIGNED-7f3a", "sig=SIGNED", "token-1",
                       "what is 2+2?"):
            at = text.find(secret)
            self.assertEqual(at, -1, "%r reached a log: %s" % (
                secret, text[max(0, at - 200):at + 50]))


if __name__ == "__main__":
    unittest.main()
