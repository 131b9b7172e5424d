#!/usr/bin/env python3
"""A server push over the long connection, seen from another language: the
library started with InitKevda and signed in through the test host
connects to the long connection's peer (TLS on 127.0.0.1, the host of the
network settings with its port), authenticates, and a photo-correction
evaluation the peer pushes (a directed push of type 15) reaches the photo
correction's view model (51), which shows it without being asked.

QUENMARK_HOST_LIB names the test host library (see quenmark_host_test.py),
LC_PROTO_PY the build's generated protobuf modules for the peer.
"""
import ctypes
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from quenmark_host_test import WAIT_SECONDS, Receiver, load  # noqa: E402
from photo_answer_road_test import make_certificate, wait_until  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
API_PEER = os.path.join(HERE, "..", "peers", "api", "api_peer.py")
LC_PEER = os.path.join(HERE, "..", "peers", "long_connection", "lc_peer.py")
CREATE = "/api/user/agent/conversation/message/createHomeworkEvaluation"
GET = "/api/user/agent/conversation/message/getHomeworkEvaluation"
TOKEN = "lc-host-token-SECRET-c0d1"


def directed_hex(push_type, content):
    data = content.encode()
    return (bytes([0x08, push_type, 0x12, len(data)]) + data).hex()


def evaluation(value):
    return {"body": {"code": 0, "message": "ok", "data": {
        "status": 1, "evaluation": {"performance": {"title": "T",
                                                    "value": value}}}}}


def start_peer(command):
    process = subprocess.Popen(command, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True)
    return process, process.stdout.readline().split()


class LongConnectionPushTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="lc_push_")
        # After tearDownClass, and also when the set-up fails half-way.
        cls.addClassCleanup(shutil.rmtree, cls.root, ignore_errors=True)
        for name in ("HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                     "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"):
            path = os.path.join(cls.root, name.lower())
            os.makedirs(path, mode=0o700)
            os.environ[name] = path
        cls.api_dir = os.path.join(cls.root, "api")
        cls.lc_dir = os.path.join(cls.root, "lc")
        os.makedirs(cls.api_dir)
        os.makedirs(cls.lc_dir)
        ca, cert, key = make_certificate(cls.api_dir)
        with open(os.path.join(cls.lc_dir, "plan.json"), "w") as out:
            json.dump({"token": TOKEN}, out)
        cls.api, api_line = start_peer(
            [sys.executable, API_PEER, "--dir", cls.api_dir, "--cert", cert,
             "--key", key])
        cls.lc, lc_line = start_peer(
            [sys.executable, LC_PEER, "--dir", cls.lc_dir, "--proto-py",
             os.environ["LC_PROTO_PY"], "--cert", cert, "--key", key])
        assert api_line and api_line[0] == "PORT", api_line
        assert lc_line and lc_line[0] == "PORT", lc_line
        cls.control_port = int(lc_line[3])
        api = "127.0.0.1:" + api_line[1]
        environment = {"api": api, "web": api,
                       "long_connection": "127.0.0.1:" + lc_line[1],
                       "quic": api}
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

    @classmethod
    def tearDownClass(cls):
        cls.host.QuenmarkHostForTestStop()
        cls.lib.UnInitKevda()
        for peer in (cls.api, cls.lc):
            peer.stdin.close()
            peer.wait(timeout=WAIT_SECONDS)
            peer.stdout.close()

    def script(self, replies):
        with open(os.path.join(self.api_dir, "replies.json"), "w") as out:
            json.dump(replies, out)

    def frames(self):
        path = os.path.join(self.lc_dir, "frames.jsonl")
        if not os.path.exists(path):
            return []
        with open(path) as log:
            return [json.loads(line) for line in log if line.strip()]

    def control(self, command):
        import socket
        with socket.create_connection(("127.0.0.1", self.control_port),
                                      timeout=10) as sock:
            sock.sendall((json.dumps(command) + "\n").encode())
            self.assertEqual(sock.recv(8), b"ok\n")

    def test_an_evaluation_pushed_reaches_the_photo_correction_page(self):
        self.script({GET: {"body": {"code": 200001, "message": "none yet"}},
                     CREATE: {"body": {"code": 200, "message": "created"}}})
        self.assertTrue(self.host.QuenmarkHostForTestSignIn(
            b"user-lc", TOKEN.encode()))

        # Signed in: the long connection authenticates as this user.
        def authenticated():
            binds = [f for f in self.frames() if f.get("cmd") == "auth-bind"]
            return binds and binds[0]["token_ok"]
        self.assertTrue(wait_until(authenticated), self.frames())
        bind = [f for f in self.frames() if f.get("cmd") == "auth-bind"][0]
        self.assertEqual(bind["message"]["auth_info"]["uid"], "user-lc")
        self.assertEqual(bind["message"]["auth_info"]["source"], "web")

        page = self.lib.KEVDAViewModelOf(51, 3)
        self.assertTrue(page)
        states = Receiver(self.lib)
        self.lib.KEVDAViewModelObserveState(page, 0, states.on_text,
                                            states.descriptor)
        self.lib.KEVDAViewModelHandle(page, 0, json.dumps({
            "conversation_id": "c1", "message_id": "m1",
            "img_url": "https://img.test/1.png", "trace_id": "tr-1"}).encode())
        self.assertTrue(wait_until(
            lambda: any(f.get("path") == CREATE for f in self.api_requests())))

        # The server evaluated the photo and says so over the long
        # connection; the page shows it without asking.
        self.script({GET: evaluation("Well done")})
        pushed = json.dumps({"conversation_id": "c1", "msg_id": "m1"})
        self.control({"push": {"cmd": "directed", "msg_id": "ev-1",
                               "body_hex": directed_hex(15, pushed)}})

        def shown():
            return any(json.loads(t).get("subTitle") == "Well done"
                       for t in states.snapshot())
        self.assertTrue(wait_until(shown), states.snapshot())

        self.assertTrue(self.lib.KEVDAViewModelRelease(page))
        self.assertTrue(states.released.wait(WAIT_SECONDS))
        for frame in self.frames():
            self.assertNotIn(TOKEN, json.dumps(frame))

    def api_requests(self):
        path = os.path.join(self.api_dir, "requests.jsonl")
        if not os.path.exists(path):
            return []
        with open(path) as log:
            return [json.loads(line) for line in log if line.strip()]


if __name__ == "__main__":
    unittest.main()
