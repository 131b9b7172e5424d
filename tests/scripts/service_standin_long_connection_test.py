#!/usr/bin/env python3
"""The stand-in's long connection as scripts/run.sh starts it: TLS on a
second port, any token taken, the pushes fixture sent after authentication,
more pushes through the control line, and every frame recorded without a
token.

  service_standin_long_connection_test.py PROTO_PY_DIR
"""

import json
import os
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))
STANDIN_DIR = os.path.join(ROOT, "tools", "service_standin")
sys.path.insert(0, os.path.join(ROOT, "tests", "chat_road"))
from service_standin_chat_test import make_certificates  # noqa: E402

PROTO_PY = sys.argv.pop(1) if len(sys.argv) > 1 else ""
MAGIC = 0x86BB
TOKEN = "standin-tok-SECRET-31aa"


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError("closed")
        data += chunk
    return data


class StandinLongConnectionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        sys.path.insert(0, PROTO_PY)
        import conn_common_pb2
        cls.pb = conn_common_pb2

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="standin-lc-")
        # Runs after tearDown (the stand-in has ended by then), and also when
        # the set-up below fails half-way.
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        make_certificates(self.folder)
        self.record = os.path.join(self.folder, "requests.jsonl")
        self.lc_port_file = os.path.join(self.folder, "lcport")
        self.control_file = os.path.join(self.folder, "lccontrol")
        self.process = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(STANDIN_DIR,
                                              "service_standin.py"),
             "--cert", os.path.join(self.folder, "server.pem"),
             "--key", os.path.join(self.folder, "server.key"),
             "--record", self.record, "--proto-py", PROTO_PY,
             "--lc-port-file", self.lc_port_file,
             "--lc-control-file", self.control_file,
             "--parent", str(os.getpid())],
            stdout=subprocess.PIPE, text=True)
        self.addCleanup(self.stop_standin)
        first = self.process.stdout.readline().split()
        second = self.process.stdout.readline().split()
        self.assertEqual(first[0], "PORT")
        self.assertEqual(second[0], "LCPORT")
        self.lc_port = int(second[1])
        with open(self.lc_port_file) as f:
            self.assertEqual(int(f.read()), self.lc_port)
        context = ssl.create_default_context(
            cafile=os.path.join(self.folder, "ca.pem"))
        raw = socket.create_connection(("127.0.0.1", self.lc_port), timeout=10)
        self.sock = context.wrap_socket(raw, server_hostname="127.0.0.1")

    def tearDown(self):
        self.sock.close()

    def stop_standin(self):
        self.process.terminate()
        self.process.wait(10)
        self.process.stdout.close()

    def send(self, cmd, body=b"", module="conn_access", msg_id="m"):
        head = self.pb.Head(cmd_type=0, cmd=cmd, seq_no=1, msg_id=msg_id,
                            module=module).SerializeToString()
        self.sock.sendall(struct.pack(">HHI", MAGIC, len(head), len(body)) +
                          head + body)

    def receive(self):
        magic, head_len, body_len = struct.unpack(">HHI",
                                                  read_exact(self.sock, 8))
        self.assertEqual(magic, MAGIC)
        head = self.pb.Head.FromString(read_exact(self.sock, head_len))
        return head, read_exact(self.sock, body_len)

    def authenticate(self):
        req = self.pb.AuthBindReq(
            auth_info=self.pb.AuthInfo(uid="u-1", source="web", token=TOKEN))
        self.send("auth-bind", req.SerializeToString(), msg_id="auth")
        head, body = self.receive()
        self.assertEqual((head.cmd_type, head.cmd), (1, "auth-bind"))
        self.assertEqual(self.pb.AuthBindRsp.FromString(body).code, 0)

    def wait_for_frames(self, count, timeout=10):
        """The record's text and entries once it holds `count` frames of the
        long connection (a line still being written is read again)."""
        deadline = time.monotonic() + timeout
        while True:
            with open(self.record, encoding="utf-8") as f:
                text = f.read()
            whole = text[:text.rfind("\n") + 1]
            lines = [json.loads(line) for line in whole.splitlines()]
            if len([e for e in lines
                    if e.get("kind") == "long_connection"]) >= count:
                return text, lines
            self.assertLess(time.monotonic(), deadline,
                            "fewer than %d frames were recorded" % count)
            time.sleep(0.01)

    def test_any_token_is_taken_and_the_fixture_pushes_follow(self):
        self.authenticate()
        types = []
        for _ in range(4):
            head, body = self.receive()
            self.assertEqual((head.cmd_type, head.cmd), (2, "directed"))
            types.append(body[1])  # DirectedPush: 0x08, then the type
        self.assertEqual(sorted(types), [2, 3, 4, 8])

    def test_ping_update_meta_and_control_pushes_are_answered(self):
        self.authenticate()
        for _ in range(4):
            self.receive()
        self.send("ping", self.pb.PingReq().SerializeToString(), msg_id="p")
        head, _ = self.receive()
        self.assertEqual((head.cmd, head.msg_id), ("ping", "p"))
        meta = self.pb.UpdateMetaReq(
            meta_infos=[self.pb.Meta(key="language", value="fr-FR")])
        self.send("update-meta", meta.SerializeToString(), msg_id="u")
        head, body = self.receive()
        self.assertEqual((head.cmd, head.msg_id), ("update-meta", "u"))
        self.assertEqual(self.pb.UpdateMetaRsp.FromString(body).code, 0)
        with open(self.control_file) as f:
            control_port = int(f.read())
        with socket.create_connection(("127.0.0.1", control_port), 10) as c:
            c.sendall(b'{"push": {"cmd": "directed", "msg_id": "x-1"}}\n')
            self.assertEqual(c.recv(8), b"ok\n")
        head, _ = self.receive()
        self.assertEqual((head.cmd_type, head.msg_id), (2, "x-1"))

        # The peer records a frame before it answers it, so the three are
        # in the record once the answer to "update-meta" came; read through
        # the wait all the same, so that a peer recording later is waited
        # for rather than raced.
        text, lines = self.wait_for_frames(3)
        self.assertNotIn(TOKEN, text)
        frames = [e for e in lines if e.get("kind") == "long_connection"]
        self.assertEqual([e["cmd"] for e in frames],
                         ["auth-bind", "ping", "update-meta"])
        self.assertGreater(frames[0]["body_len"], 0)
        self.assertEqual(set(frames[0]) - {"kind"},
                         {"cmd_type", "cmd", "seq_no", "msg_id", "module",
                          "need_ack", "status", "body_len"})


if __name__ == "__main__":
    unittest.main()
