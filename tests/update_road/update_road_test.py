"""The service stand-in's update road over a real loopback server: the
upgrade-info query answers the recorded manifest (or 204), the packages
are served from the recorded folder only, and every query is recorded."""

import http.client
import http.server
import json
import os
import sys
import tempfile
import threading
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(
    __file__))))
sys.path.insert(0, os.path.join(ROOT, "tools", "service_standin"))
import update_road  # noqa: E402


class Handler(http.server.BaseHTTPRequestHandler):
    record_path = ""
    record_lock = threading.Lock()

    def log_message(self, *args):
        pass

    def do_GET(self):
        if not update_road.answer_update_road(self, self.record_path,
                                              self.record_lock):
            self.send_response(418)
            self.send_header("Content-Length", "0")
            self.end_headers()


class UpdateRoadTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.folder = os.path.join(self.dir.name, "updates")
        os.mkdir(self.folder)
        Handler.record_path = os.path.join(self.dir.name, "record.jsonl")
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                                      Handler)
        threading.Thread(target=self.server.serve_forever,
                         daemon=True).start()
        self.addCleanup(self.server.server_close)
        self.addCleanup(self.server.shutdown)
        self.port = self.server.server_address[1]
        os.environ["TAVELIN_STANDIN_UPDATES"] = self.folder
        self.addCleanup(os.environ.pop, "TAVELIN_STANDIN_UPDATES", None)

    def get(self, path):
        connection = http.client.HTTPConnection("127.0.0.1", self.port,
                                                timeout=10)
        try:
            connection.request("GET", path)
            response = connection.getresponse()
            return response.status, response.read()
        finally:
            connection.close()

    def records(self):
        if not os.path.exists(Handler.record_path):
            return []
        with open(Handler.record_path, encoding="utf-8") as f:
            return [json.loads(line) for line in f]

    def test_query_answers_the_recorded_manifest_or_no_update(self):
        query = update_road.QUERY + "?platform=linux&base_ver=1.0.0"
        # No manifest, then no folder at all: no update.
        self.assertEqual(self.get(query), (204, b""))
        os.environ["TAVELIN_STANDIN_UPDATES"] = os.path.join(self.dir.name,
                                                             "absent")
        self.assertEqual(self.get(query), (204, b""))
        os.environ["TAVELIN_STANDIN_UPDATES"] = self.folder
        with open(os.path.join(self.folder, "manifest.json"), "w") as f:
            f.write('{"url": "{{origin}}/standin-updates/p.zip"}')
        status, body = self.get(query)
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body)["url"],
                         "https://127.0.0.1:%d/standin-updates/p.zip"
                         % self.port)
        records = self.records()
        self.assertEqual(len(records), 3)
        self.assertEqual(records[0]["kind"], "update")
        self.assertEqual(records[0]["query"],
                         [["platform", "linux"], ["base_ver", "1.0.0"]])

    def test_packages_come_only_from_the_folder(self):
        with open(os.path.join(self.folder, "manifest.json"), "w") as f:
            f.write("{}")
        with open(os.path.join(self.folder, "p.zip"), "wb") as f:
            f.write(b"PK\x03\x04package")
        with open(os.path.join(self.dir.name, "secret"), "w") as f:
            f.write("outside")
        self.assertEqual(self.get("/standin-updates/p.zip"),
                         (200, b"PK\x03\x04package"))
        for path in ["/standin-updates/../secret",
                     "/standin-updates/%2e%2e/secret",
                     "/standin-updates/.hidden",
                     "/standin-updates/sub/p.zip",
                     "/standin-updates/manifest.json",
                     "/standin-updates/absent.zip",
                     "/standin-updates/"]:
            status, _ = self.get(path)
            self.assertEqual(status, 404, path)
        # Other roads' paths are left to them; packages are not recorded.
        self.assertEqual(self.get("/other")[0], 418)
        self.assertEqual(self.records(), [])


if __name__ == "__main__":
    unittest.main()
