#!/usr/bin/env python3
"""The stand-in's photo-correction road, called as its HTTP handler calls
it: no evaluation until one is made, the control file's refusals and text,
requests without ids refused, the photo address recorded without its
query, and the push noted as not sent when no long connection is served.
"""

import io
import json
import os
import shutil
import sys
import tempfile
import threading
import time
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools", "service_standin"))
import photo_correct_road  # noqa: E402

GET = photo_correct_road.GET_PATH
CREATE = photo_correct_road.CREATE_PATH


class Handler:
    """What the road uses of the stand-in's request handler."""

    def __init__(self, path, body):
        raw = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.path = path
        self.headers = {"Content-Length": str(len(raw)),
                        "Content-Type": "application/json"}
        self.rfile = io.BytesIO(raw)
        self.wfile = io.BytesIO()
        self.status = None
        self.close_connection = False

    def send_response(self, status):
        self.status = status

    def send_header(self, name, value):
        pass

    def end_headers(self):
        pass

    def reply(self):
        return json.loads(self.wfile.getvalue().decode())


class PhotoCorrectRoadTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="standin-photo-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        self.record = os.path.join(self.folder, "requests.jsonl")
        self.lock = threading.Lock()
        photo_correct_road._evaluations.clear()
        for name in photo_correct_road._counts:
            photo_correct_road._counts[name] = 0

    def control(self, value):
        with open(os.path.join(self.folder, "chat_road.json"), "w") as f:
            json.dump({"photo_correct": value}, f)

    def ask(self, path, body):
        handler = Handler(path, body)
        self.assertTrue(photo_correct_road.answer_photo_correct_road(
            handler, self.record, self.lock))
        return handler

    def entries(self, kind="request"):
        with open(self.record, encoding="utf-8") as f:
            lines = [json.loads(line) for line in f]
        return [e for e in lines if e.get("kind") == kind]

    def test_an_evaluation_is_found_once_made(self):
        self.control({"create": [{"code": 200501}], "value": "<b>ok</b>"})
        ids = {"conversationId": "photo-1", "msgId": "a1"}
        self.assertEqual(self.ask(GET, ids).reply()["code"], 200001)
        made = dict(ids, imageUrl="https://h.test/p.png?sig=SECRET#f",
                    chatTraceId="t1")
        # Refused as busy: nothing is made.
        self.assertEqual(self.ask(CREATE, made).reply()["code"], 200501)
        self.assertEqual(self.ask(GET, ids).reply()["code"], 200001)
        self.assertEqual(self.ask(CREATE, made).reply()["code"], 0)
        found = self.ask(GET, ids).reply()
        self.assertEqual(found["code"], 0)
        self.assertEqual(found["data"]["status"], 1)
        self.assertEqual(found["data"]["evaluation"]["performance"],
                         {"title": photo_correct_road.TITLE,
                          "value": "<b>ok</b>"})
        # Another message of the conversation has none.
        self.assertEqual(self.ask(GET, dict(ids, msgId="a2")).reply()["code"],
                         200001)
        codes = [(e["path"], e["code"]) for e in self.entries()]
        self.assertEqual(codes, [(GET, 200001), (CREATE, 200501),
                                 (GET, 200001), (CREATE, 0), (GET, 0),
                                 (GET, 200001)])
        text = open(self.record, encoding="utf-8").read()
        self.assertNotIn("SECRET", text)
        self.assertEqual(self.entries()[3]["body"]["imageUrl"],
                         "https://h.test/p.png")
        # Without a long connection the push is noted as not sent.
        deadline = time.time() + 10
        while not self.entries("photo_correct_push") and time.time() < deadline:
            time.sleep(0.05)
        pushes = self.entries("photo_correct_push")
        self.assertEqual(len(pushes), 1)
        self.assertEqual((pushes[0]["conversation_id"], pushes[0]["msg_id"],
                          pushes[0]["sent"]), ("photo-1", "a1", False))

    def test_bad_requests_are_refused(self):
        cases = [
            (GET, {"conversationId": "", "msgId": "a1"}, 200, 400),
            (CREATE, {"conversationId": "c", "msgId": 7}, 200, 400),
            (GET, b"[1, 2]", 400, 400),
            (GET, b"not json", 400, 400),
        ]
        for path, body, status, code in cases:
            with self.subTest(body=body):
                handler = self.ask(path, body)
                self.assertEqual(handler.status, status)
                self.assertEqual(handler.reply()["code"], code)
        self.assertEqual(photo_correct_road._evaluations, {})

    def test_other_paths_are_not_its_own(self):
        handler = Handler("/api/memory/list", {})
        self.assertFalse(photo_correct_road.answer_photo_correct_road(
            handler, self.record, self.lock))


if __name__ == "__main__":
    sys.exit(unittest.main())
