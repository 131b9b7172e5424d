"""The service stand-in's update road over a real loopback server: the
upgrade-info query answers the recorded manifest (or 204) to the shell's
updater and the flat check answer made from it to the library's API client,
the packages are served from the recorded folder only, and every query is
recorded with the road it came from."""

import hashlib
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

    def get(self, path, headers=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port,
                                                timeout=10)
        try:
            connection.request("GET", path, headers=headers or {})
            response = connection.getresponse()
            return response.status, response.read()
        finally:
            connection.close()

    def records(self):
        if not os.path.exists(Handler.record_path):
            return []
        with open(Handler.record_path, encoding="utf-8") as f:
            return [json.loads(line) for line in f]

    def test_answer_file_makes_the_service_fail_or_fall_silent(self):
        query = update_road.QUERY + "?platform=linux"
        answer = os.path.join(self.folder, "answer.json")
        with open(os.path.join(self.folder, "manifest.json"), "w") as f:
            f.write('{"version": "9.0.0"}')
        for road in ({}, {"X-Traceid": "t"}):
            for document, status in (('{"status": 503}', 503),
                                     ('{"status": 404}', 404),
                                     # Not a failure: the ordinary answer.
                                     ('{"status": 200}', 200),
                                     ('{"status": true}', 200),
                                     ("not json", 200), ("[]", 200)):
                with self.subTest(road=road, document=document):
                    with open(answer, "w") as f:
                        f.write(document)
                    got, _ = self.get(query, road)
                    self.assertEqual(got, status)
        # Silent: the query is taken and recorded, nothing comes back while
        # the file says so, and the connection closes once it no longer
        # does.
        with open(answer, "w") as f:
            f.write('{"silent": true}')
        before = len(self.records())
        connection = http.client.HTTPConnection("127.0.0.1", self.port,
                                                timeout=0.5)
        connection.request("GET", query)
        with self.assertRaises(TimeoutError):
            connection.getresponse()
        self.assertEqual(len(self.records()), before + 1)
        os.remove(answer)
        connection.sock.settimeout(10)
        self.assertEqual(connection.sock.recv(1), b"")
        connection.close()
        self.assertEqual(self.get(query)[0], 200)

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
        self.assertEqual([r["road"] for r in records], ["plugin"] * 3)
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

    # What the library's API client sends: a trace id on every request.
    LIBRARY = {"X-Traceid": "trace-1"}

    def write(self, name, data):
        with open(os.path.join(self.folder, name), "wb") as f:
            f.write(data)

    def library_check(self, query):
        status, body = self.get(update_road.QUERY + "?" + query, self.LIBRARY)
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def test_library_check_hears_the_flat_answer_of_the_manifest(self):
        # No manifest: the library's "no newer version", not a bare 204
        # that it would take for a failed check.
        self.assertEqual(self.library_check("nonce=abc&user_id="),
                         {"upgrade_policy": 0})
        package = b"PK\x03\x04" + bytes(range(256)) * 40
        self.write("p.zip", package)
        manifest = {
            "version": "2.0.0", "upgrade_policy": "2",
            "description": "newer", "sub_description": "sub",
            "show_restart_tips": True, "notes": "not the library's",
            "platforms": {
                "linux-x86_64": {"url": "{{origin}}/standin-updates/p.zip",
                                 "signature": "c2ln"},
                "linux-aarch64": {"url": "{{origin}}/standin-updates/q.zip",
                                  "signature": "other"}}}
        self.write("manifest.json", json.dumps(manifest).encode())
        answer = self.library_check(
            "nonce=NONCEnonceAB&platform=linux&arch=x86_64&user_id=")
        self.assertEqual(answer, {
            "version": "2.0.0", "upgrade_policy": "2",
            "description": "newer", "sub_description": "sub",
            "show_restart_tips": True,
            "package_url": "https://127.0.0.1:%d/standin-updates/p.zip"
                           % self.port,
            "signature": "c2ln", "size": len(package),
            "md5": hashlib.md5(package).hexdigest()})
        # The same address without the trace id is the shell's: the manifest.
        status, body = self.get(update_road.QUERY + "?arch=x86_64")
        self.assertEqual(json.loads(body)["platforms"]["linux-x86_64"]["url"],
                         "https://127.0.0.1:%d/standin-updates/p.zip"
                         % self.port)
        records = self.records()
        self.assertEqual([r["road"] for r in records],
                         ["library", "library", "plugin"])
        # Blank values stay in the record: the check names its user_id even
        # when nobody is signed in.
        self.assertEqual(records[1]["query"],
                         [["nonce", "NONCEnonceAB"], ["platform", "linux"],
                          ["arch", "x86_64"], ["user_id", ""]])

    def test_library_answer_takes_the_asked_platform_and_served_files_only(self):
        self.write("p.zip", b"package")
        self.write("secret", b"outside")
        origin = "https://127.0.0.1:%d" % self.port
        one = {"linux-x86_64": {"url": "{{origin}}/standin-updates/p.zip"}}
        cases = [
            # (platforms, arch asked, expected package_url, size expected)
            (one, "x86_64", origin + "/standin-updates/p.zip", True),
            # The only platform serves any arch.
            (one, "riscv", origin + "/standin-updates/p.zip", True),
            # The query's address may carry a query of its own.
            ({"linux-x86_64": {"url": "{{origin}}/standin-updates/p.zip?t=1"}},
             "x86_64", origin + "/standin-updates/p.zip?t=1", True),
            # Of two platforms, one the query does not name: none.
            (dict(one, **{"linux-arm": {"url": "x"}}), "riscv", None, False),
            # Nothing outside the folder is measured.
            ({"linux-x86_64": {"url": "{{origin}}/standin-updates/../secret"}},
             "x86_64", origin + "/standin-updates/../secret", False),
            ({"linux-x86_64": {"url": "https://elsewhere/standin-updates/p.zip"}},
             "x86_64", "https://elsewhere/standin-updates/p.zip", False),
            ({"linux-x86_64": {"url": "{{origin}}/standin-updates/manifest.json"}},
             "x86_64", origin + "/standin-updates/manifest.json", False),
            ({"linux-x86_64": {"url": "{{origin}}/standin-updates/absent.zip"}},
             "x86_64", origin + "/standin-updates/absent.zip", False),
        ]
        for platforms, arch, url, sized in cases:
            with self.subTest(platforms=platforms, arch=arch):
                self.write("manifest.json", json.dumps(
                    {"version": "2.0.0", "upgrade_policy": 2,
                     "platforms": platforms}).encode())
                answer = self.library_check("arch=" + arch)
                self.assertEqual(answer.get("package_url"), url)
                self.assertEqual("size" in answer, sized)
                self.assertEqual("md5" in answer, sized)
                if sized:
                    self.assertEqual(answer["size"], len(b"package"))
                self.assertEqual(answer["upgrade_policy"], 2)
        # A manifest that is not an object fails the check rather than
        # passing for "no update".
        self.write("manifest.json", b"[1]")
        status, _ = self.get(update_road.QUERY, self.LIBRARY)
        self.assertEqual(status, 500)


if __name__ == "__main__":
    unittest.main()
