#!/usr/bin/env python3
"""The stand-in's partner road: the gray answer under the control file, the
links, and the partner project made over the projects road's state."""

import importlib
import io
import json
import os
import sys
import tempfile
import threading
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools", "service_standin"))
import projects_road  # noqa: E402
import partner_road  # noqa: E402


class Handler:
    def __init__(self, path, body):
        raw = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.path = path
        self.command = "POST"
        self.headers = {"Content-Length": str(len(raw))}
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


class PartnerStandinTest(unittest.TestCase):
    def setUp(self):
        importlib.reload(projects_road)
        importlib.reload(partner_road)
        self.folder = tempfile.TemporaryDirectory()
        self.record = os.path.join(self.folder.name, "requests.jsonl")
        self.lock = threading.Lock()

    def tearDown(self):
        self.folder.cleanup()

    def control(self, partner):
        with open(os.path.join(self.folder.name, "chat_road.json"), "w") as f:
            json.dump({"partner": partner}, f)

    def call(self, path, body):
        """The answer of whichever road takes the request."""
        handler = Handler(path, body)
        if not partner_road.answer_partner_road(handler, self.record,
                                                self.lock):
            self.assertTrue(projects_road.answer_projects_road(
                handler, self.record, self.lock))
        return handler.status, json.loads(handler.wfile.getvalue())

    def test_gray_follows_the_control_file(self):
        for partner, gray in [(None, True), ({"gray": False}, False),
                              ({"gray": True}, True), ({"gray": "yes"}, False)]:
            if partner is not None:
                self.control(partner)
            status, reply = self.call(partner_road.GRAY, {})
            self.assertEqual((status, reply["data"]["gray"]), (200, gray),
                             partner)
        # The application sends the text of an empty value.
        status, reply = self.call(partner_road.GRAY, b"null")
        self.assertEqual((status, reply["code"]), (200, 0))
        status, _ = self.call(partner_road.GRAY, b"[1")
        self.assertEqual(status, 400)
        self.control({"status": 503})
        status, _ = self.call(partner_road.GRAY, {})
        self.assertEqual(status, 503)

    def test_links_need_the_partners_type(self):
        _, reply = self.call(partner_road.LINK, {"linkType": "corbelin"})
        self.assertEqual(reply["data"]["nickName"], "Velmo friend")
        _, reply = self.call(partner_road.LINK, {"linkType": "other"})
        self.assertEqual(reply["code"], 10001)
        _, reply = self.call(partner_road.UNLINK, {"linkType": "corbelin"})
        self.assertEqual(reply["code"], 0)

    def test_the_check_tells_whether_the_account_is_linked(self):
        def linked():
            status, reply = self.call(partner_road.CHECK_BIND, {"scene": 0})
            self.assertEqual((status, reply["code"]), (200, 0))
            return reply["data"]["corbelin_link_status"]

        self.assertEqual(linked(), 0)
        self.control({"linked": True})
        self.assertEqual(linked(), 1)
        # A link or unlink is what the account is from then on.
        for path, expected in [(partner_road.UNLINK, 0),
                               (partner_road.LINK, 1)]:
            self.call(path, {"linkType": "corbelin"})
            self.assertEqual(linked(), expected, path)
        self.control({"linked": False})
        self.assertEqual(linked(), 1)
        # A refused link changes nothing.
        self.call(partner_road.UNLINK, {"linkType": "other"})
        self.assertEqual(linked(), 1)
        self.control({"status": 500})
        status, _ = self.call(partner_road.CHECK_BIND, {"scene": 0})
        self.assertEqual(status, 500)

    def test_the_partner_project_is_made_once_and_guided_until_set(self):
        before = len(projects_road.STATE.projects)
        for _ in range(2):
            _, reply = self.call(partner_road.CREATE, {
                "project_type": 1, "project_id": "velmo_contact"})
            self.assertEqual(reply["data"]["project_id"], "velmo_contact")
            self.assertTrue(reply["data"]["need_project_guide"])
        self.assertEqual(len(projects_road.STATE.projects), before + 1)
        _, home = self.call(projects_road.FOLDER + "project-home-page",
                            {"project_id": "velmo_contact"})
        self.assertEqual(home["data"]["project_info"]["name"], "Velmo partner")
        # An ordinary project still goes to the projects road.
        _, made = self.call(partner_road.CREATE,
                            {"project_type": 2, "name": "Garden"})
        self.assertEqual(made["data"]["name"], "Garden")
        _, reply = self.call(partner_road.SET_PROMPT, {
            "project_id": "velmo_contact",
            "prompt": {"content": "Answer as my partner"}})
        self.assertEqual(reply["code"], 0)
        self.assertFalse(
            projects_road.STATE.project("velmo_contact")["need_project_guide"])
        self.assertEqual(
            projects_road.STATE.prompts["velmo_contact"]["content"],
            "Answer as my partner")


if __name__ == "__main__":
    unittest.main()
