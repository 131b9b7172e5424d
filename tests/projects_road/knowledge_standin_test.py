#!/usr/bin/env python3
"""The stand-in's knowledge road over the projects road's state: the three
library requests as the application sends them, and the home page's
knowledge counts."""

import importlib
import io
import json
import os
import sys
import tempfile
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools", "service_standin"))
import fixtures  # noqa: E402
fixtures.select("tests")  # as the stand-in's --fixtures tests
import projects_road  # noqa: E402
import knowledge_road  # noqa: E402

LIBRARY = "/api/v5/projectLogic/library/"


class Handler:
    def __init__(self, path, body):
        raw = json.dumps(body).encode("utf-8")
        self.path = path
        self.command = "POST"
        self.headers = {"Content-Length": str(len(raw))}
        self.rfile = io.BytesIO(raw)
        self.wfile = io.BytesIO()
        self.status = None

    def send_response(self, status):
        self.status = status

    def send_header(self, name, value):
        pass

    def end_headers(self):
        pass


class KnowledgeStandinTest(unittest.TestCase):
    def setUp(self):
        importlib.reload(projects_road)
        importlib.reload(knowledge_road)
        self.folder = tempfile.TemporaryDirectory()
        self.record = os.path.join(self.folder.name, "requests.jsonl")
        self.lock = projects_road.threading.Lock()
        self.project = next(p["project_id"] for p in projects_road.STATE.projects
                            if p["name"] == "Thesis")

    def tearDown(self):
        self.folder.cleanup()

    def call(self, name, body):
        handler = Handler(LIBRARY + name, body)
        self.assertTrue(knowledge_road.answer_knowledge_road(
            handler, self.record, self.lock))
        return json.loads(handler.wfile.getvalue())

    def ids(self, **body):
        body.setdefault("project_id", self.project)
        reply = self.call("get-resource-list", body)
        return [f["resource_id"] for f in reply["data"]["items"]]

    def test_pages_follow_the_cursor(self):
        self.assertEqual(self.ids(page_size=2), ["kr-1", "kr-2"])
        self.assertEqual(self.ids(page_size=2, last_resource_id="kr-2"),
                         ["kr-3", "kr-4"])
        self.assertEqual(self.ids(last_resource_id="kr-5"), [])
        self.assertEqual(self.call("get-resource-list", {
            "project_id": "p-none"})["code"], projects_road.NO_SUCH)

    def test_delete_ops(self):
        for op, listed, left in [(3, ["kr-1"], ["kr-2", "kr-3", "kr-4", "kr-5"]),
                                 (2, ["kr-2"], ["kr-2"]),
                                 (1, [], [])]:
            self.call("delete-resources", {"delete_op": op,
                                           "project_id": self.project,
                                           "resource_ids": listed})
            self.assertEqual(self.ids(), left, op)
        # A deleted file is still found when the deleted ones are asked for.
        self.assertEqual(self.ids(resource_id="kr-1"), [])
        self.assertEqual(self.ids(resource_id="kr-1", need_deleted=True),
                         ["kr-1"])

    def test_bound_files_come_first_and_count_on_the_home_page(self):
        reply = self.call("add-resource", {
            "project_id": self.project, "resource_ids": ["n1", "n2"],
            "resources": [{"resource_id": "n1", "upload_time": 1},
                          {"resource_id": "n2", "upload_time": 2}],
            "status": 0})
        self.assertEqual(reply["data"]["success_count"], 2)
        self.assertEqual(self.ids()[:2], ["n2", "n1"])
        handler = Handler(projects_road.FOLDER + "project-home-page",
                          {"project_id": self.project})
        self.assertTrue(projects_road.answer_projects_road(
            handler, self.record, self.lock))
        knowledge = json.loads(handler.wfile.getvalue())["data"]["knowledge"]
        self.assertEqual(knowledge["gray_status"], 1)
        self.assertEqual(knowledge["resource_count"], 7)
        self.assertEqual(knowledge["library_parse_status"], 1)

    def test_uploads_are_refused(self):
        self.assertEqual(self.call("get-upload-info", {})["code"], 10005)


if __name__ == "__main__":
    unittest.main()
