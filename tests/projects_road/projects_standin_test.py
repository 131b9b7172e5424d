#!/usr/bin/env python3
"""The stand-in's project operations over its in-memory state: each
operation as the application sends it, and what the state shows after."""

import gzip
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


class Handler:
    def __init__(self, path, body, gzipped=False):
        raw = json.dumps(body).encode("utf-8")
        if gzipped:
            raw = gzip.compress(raw)
        self.path = path
        self.command = "POST"
        self.headers = {"Content-Length": str(len(raw))}
        if gzipped:
            self.headers["Content-Encoding"] = "gzip"
        self.rfile = io.BytesIO(raw)
        self.wfile = io.BytesIO()
        self.status = None

    def send_response(self, status):
        self.status = status

    def send_header(self, name, value):
        pass

    def end_headers(self):
        pass


class ProjectsStandinTest(unittest.TestCase):
    def setUp(self):
        importlib.reload(projects_road)
        self.folder = tempfile.TemporaryDirectory()
        self.record = os.path.join(self.folder.name, "requests.jsonl")
        self.lock = projects_road.threading.Lock()

    def tearDown(self):
        self.folder.cleanup()

    def call(self, path, body, gzipped=False):
        handler = Handler(path, body, gzipped)
        self.assertTrue(projects_road.answer_projects_road(
            handler, self.record, self.lock))
        return handler.status, json.loads(handler.wfile.getvalue())

    def projects(self):
        _, reply = self.call(projects_road.FOLDER + "get-user-projects",
                             {"offset": 0, "page_size": 40})
        return [(p["name"], bool(p["top_time"]))
                for p in reply["data"]["items"]]

    def project_id(self, name):
        for p in projects_road.STATE.projects:
            if p["name"] == name:
                return p["project_id"]
        self.fail("no project " + name)

    def conversation_ids(self, project_id):
        _, reply = self.call(projects_road.LIST, {
            "project_id": project_id, "page_size": 100})
        return [c["id"] for c in reply["data"]["list"]]

    def test_project_operations_change_the_list(self):
        seeded = self.projects()
        self.assertEqual(seeded[0], ("Thesis", True))
        cases = [
            ("create", "create", {"project_type": 2, "name": "Garden"},
             lambda p: p[1] == ("Garden", False)),
            ("rename", "update", {"name": "Vegetable garden", "type": 0,
                                  "top_operate": 0, "pid": "Garden"},
             lambda p: ("Vegetable garden", False) in p),
            ("pin moves it first", "update",
             {"name": "", "type": 0, "top_operate": 1, "pid": "Recipes"},
             lambda p: p[0] == ("Recipes", True)),
            ("unpin", "update",
             {"name": "", "type": 0, "top_operate": 2, "pid": "Recipes"},
             lambda p: ("Recipes", False) in p and p[0][0] == "Thesis"),
            ("delete", "delete", {"pid": "Vegetable garden"},
             lambda p: all(n != "Vegetable garden" for n, _ in p)),
        ]
        for name, op, body, check in cases:
            with self.subTest(name):
                body = dict(body)
                if "pid" in body:
                    body["project_id"] = self.project_id(body.pop("pid"))
                status, reply = self.call(projects_road.FOLDER + op, body)
                self.assertEqual((status, reply["code"]), (200, 0))
                self.assertTrue(check(self.projects()), self.projects())

    def test_unknown_project_is_refused(self):
        for op in ("delete", "update", "project-home-page"):
            with self.subTest(op):
                _, reply = self.call(projects_road.FOLDER + op,
                                     {"project_id": "p-none"})
                self.assertEqual(reply["code"], projects_road.NO_SUCH)

    def test_move_takes_a_conversation_out_of_the_home_drawer(self):
        target = self.project_id("Recipes")
        cid = projects_road.HOME_DRAWER[0]["id"]
        _, reply = self.call(projects_road.CONV + "move", {
            "agent_id": "a", "source_cid": cid, "target_project_id": target})
        self.assertEqual(reply["data"]["cid"], cid)
        self.assertEqual(self.conversation_ids(target), [cid])
        _, home = self.call(projects_road.LIST, {"page_size": 100})
        self.assertNotIn(cid, [c["id"] for c in home["data"]["list"]])

    def test_copy_keeps_the_source(self):
        target = self.project_id("Recipes")
        cid = projects_road.HOME_DRAWER[1]["id"]
        _, reply = self.call(projects_road.CONV + "v2/copy", {
            "source_cid": cid, "target_project_id": target})
        self.assertNotEqual(reply["data"]["cid"], cid)
        self.assertEqual(self.conversation_ids(target), [reply["data"]["cid"]])
        _, home = self.call(projects_road.LIST, {"page_size": 100})
        self.assertIn(cid, [c["id"] for c in home["data"]["list"]])

    def test_batch_move(self):
        source = self.project_id("Travel plans")
        target = self.project_id("Recipes")
        cases = [
            ("chosen ids", {"source_cids": [source + "-c1"],
                            "operation_type": 1}, 1, 2),
            ("all of the source", {"source_cids": [],
                                   "operation_type": 0}, 3, 0),
        ]
        for name, body, moved, left in cases:
            with self.subTest(name):
                body.update({"source_project_id": source,
                             "target_project_id": target,
                             "move_timestamp": 0})
                _, reply = self.call(projects_road.CONV + "batchMove", body)
                self.assertEqual(reply["code"], 0)
                self.assertTrue(reply["data"]["last_cid"])
                self.assertEqual(len(self.conversation_ids(target)), moved)
                self.assertEqual(len(self.conversation_ids(source)), left)

    def test_history_clear(self):
        cases = [
            ("listed ids", 1, ["-c1"], False, 2),
            ("all but the listed", 2, ["-c1"], False, 1),
            ("all, compressed", 0, [], True, 0),
        ]
        for name, kind, listed, gzipped, left in cases:
            with self.subTest(name):
                importlib.reload(projects_road)
                source = self.project_id("Travel plans")
                _, reply = self.call(
                    projects_road.CONV + "v1/batchHistoryConversationClear",
                    {"project_id": source,
                     "cid_list": [source + c for c in listed],
                     "operate_type": kind, "clear_timestamp": 0}, gzipped)
                self.assertEqual(reply["code"], 0)
                self.assertEqual(len(self.conversation_ids(source)), left)
                if kind == 1:
                    self.assertNotIn(source + "-c1",
                                     self.conversation_ids(source))

    def test_search_marks_the_hit(self):
        project = self.project_id("Travel plans")
        _, reply = self.call("/api/search/projectConversations", {
            "query": "COAST", "page": 1, "page_size": 20,
            "project_id": project})
        items = reply["data"]["items"]
        self.assertEqual([i["displayName"] for i in items],
                         ["Train times to the coast"])
        self.assertEqual(items[0]["titleAbstract"],
                         [{"text": "Train times to the ", "hit": False},
                          {"text": "coast", "hit": True}])

    def test_prompt_round_trip_and_templates(self):
        project = self.project_id("Thesis")
        _, before = self.call(projects_road.PROMPT + "get-project-prompt",
                              {"project_id": project})
        self.assertEqual(before["data"], {})
        self.call(projects_road.PROMPT + "set-project-prompt", {
            "project_id": project, "prompt": {
                "prompt_key": "Reviewer", "content": "Be strict.",
                "template_type": 1, "template_id": "tpl-2",
                "extra_info": ""}})
        _, after = self.call(projects_road.PROMPT + "get-project-prompt",
                             {"project_id": project})
        self.assertEqual(after["data"]["prompt"]["content"], "Be strict.")
        for scene, count in ((1, 2), (2, 4)):
            _, reply = self.call(projects_road.PROMPT +
                                 "get-prompt-templates",
                                 {"project_id": project, "offset": 0,
                                  "page_size": 20, "scene": scene})
            self.assertEqual(len(reply["data"]["template_list"]), count)

    def test_scripted_steps(self):
        with open(os.path.join(self.folder.name, "chat_road.json"), "w") as f:
            json.dump({"projects": {"ops": {
                "update": [{"code": 10001, "message": "名称不可用"}],
                "get-user-projects": [{"status": 500}]}}}, f)
        project = self.project_id("Thesis")
        _, reply = self.call(projects_road.FOLDER + "update", {
            "project_id": project, "name": "Other"})
        self.assertEqual((reply["code"], reply["message"]),
                         (10001, "名称不可用"))
        self.assertEqual(projects_road.STATE.project(project)["name"],
                         "Thesis")
        status, _ = self.call(projects_road.FOLDER + "get-user-projects", {})
        self.assertEqual(status, 500)
        with open(os.path.join(self.folder.name, "chat_road.json"), "w") as f:
            json.dump({"projects": {"ops": {"delete": {"status": 503}}}}, f)
        for _ in range(2):
            status, _ = self.call(projects_road.FOLDER + "delete",
                                  {"project_id": project})
            self.assertEqual(status, 503)
        self.assertEqual(len(self.projects()), 3)

    def guide_heads(self):
        _, reply = self.call(projects_road.FOLDER + "get-user-projects",
                             {"offset": 0, "page_size": 40})
        return [(p["type"], p["need_project_guide"])
                for p in reply["data"]["items"]
                if p["project_id"] == projects_road.GUIDE_PROJECT]

    def control(self, projects):
        with open(os.path.join(self.folder.name, "chat_road.json"), "w") as f:
            json.dump({"projects": projects}, f)

    def test_the_guide_project_is_offered_once_until_it_is_finished(self):
        # Withheld unless asked for: the seeded list stays as it is.
        self.assertEqual(self.guide_heads(), [])
        self.assertEqual(len(self.projects()), 3)
        self.control({"guide": True})
        for _ in range(2):
            self.assertEqual(self.guide_heads(), [(1, True)])
        # The choice of an example renames it and sets its prompt; the guide
        # goes on.
        guide = projects_road.GUIDE_PROJECT
        for path, body in (
                (projects_road.FOLDER + "update",
                 {"project_id": guide, "name": "Trip planner", "type": 0,
                  "top_operate": 0}),
                (projects_road.PROMPT + "set-project-prompt",
                 {"project_id": guide, "prompt": {"content": "Plan trips."}})):
            _, reply = self.call(path, body)
            self.assertEqual(reply["code"], 0, path)
        self.assertEqual(self.guide_heads(), [(1, True)])
        self.assertEqual(projects_road.STATE.project(guide)["name"],
                         "Trip planner")
        # Finished: the application makes it an ordinary project.
        _, reply = self.call(projects_road.FOLDER + "update", {
            "project_id": guide, "name": "", "type": 2, "top_operate": 0})
        self.assertEqual(reply["code"], 0)
        self.assertEqual(self.guide_heads(), [(2, False)])
        _, home = self.call(projects_road.FOLDER + "project-home-page",
                            {"project_id": guide})
        self.assertFalse(home["data"]["project_info"]["need_project_guide"])
        # Deleted, it does not come back.
        self.call(projects_road.FOLDER + "delete", {"project_id": guide})
        self.assertEqual(self.guide_heads(), [])

    def test_the_guide_follows_the_start_switch_unless_the_control_says(self):
        projects_road.settings["novice_guide"] = True
        self.control({"guide": False})
        self.assertEqual(self.guide_heads(), [])
        self.control({})
        self.assertEqual(self.guide_heads(), [(1, True)])
        # Not offered again once withheld after it was made.
        self.control({"guide": False})
        self.assertEqual(self.guide_heads(), [(1, True)])


if __name__ == "__main__":
    unittest.main()
