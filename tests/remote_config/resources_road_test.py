"""The service stand-in's resource road over a real loopback server: signed
pulls of the resource hub's system answer one item per resource folder,
whose package the stand-in serves and records; other systems keep their
documents, and a pull that holds the answer's context gets no items."""

import base64
import gzip
import hashlib
import http.client
import http.server
import io
import json
import os
import subprocess
import sys
import tempfile
import threading
import unittest
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(
    __file__))))
sys.path.insert(0, os.path.join(ROOT, "tools", "service_standin"))
import remote_config  # noqa: E402
import resources_road  # noqa: E402

APP_KEY = "ROADTESTAPPKEY00"
SIGN_TEXT = "ROADTESTSIGN0000"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    record_path = ""
    record_lock = threading.Lock()

    def log_message(self, *args):
        pass

    def serve(self):
        for answer in (remote_config.answer_remote_config,
                       resources_road.answer_resources_road):
            if answer(self, self.record_path, self.record_lock):
                return
        self.send_response(418)
        self.send_header("Content-Length", "0")
        self.end_headers()

    do_GET = do_POST = do_HEAD = serve


def openssl(args, data=b""):
    return subprocess.run(["openssl", *args], input=data, check=True,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=20).stdout


def aes_ctr(key, data, decrypt):
    return openssl(["enc", "-d" if decrypt else "-e", "-aes-128-ctr", "-K",
                    key.hex(), "-iv", "0" * 32], data)


class ResourcesRoadTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys = tempfile.TemporaryDirectory()
        cls.key = os.path.join(cls.keys.name, "rc.pem")
        cls.pub = os.path.join(cls.keys.name, "rc.pub")
        openssl(["genrsa", "-out", cls.key, "1024"])
        openssl(["rsa", "-in", cls.key, "-pubout", "-out", cls.pub])

    @classmethod
    def tearDownClass(cls):
        cls.keys.cleanup()

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.resources = os.path.join(self.dir.name, "resources")
        self.write("event_reporter_sampling_config/sampling_config.json",
                   b'[{"event_code": "e", "default_sample_rate": 0}]')
        self.write("res_b/top.txt", b"top")
        self.write("res_b/sub/inner.bin", bytes(range(256)) * 40)
        # Neither a folder nor a plain name: no resource.
        self.write("loose.json", b"{}")
        self.write("bad.name/x.txt", b"x")
        for name, value in (("TAVELIN_STANDIN_RESOURCES", self.resources),
                            ("TAVELIN_STANDIN_RC_KEY", self.key),
                            ("TAVELIN_STANDIN_RC_APP_KEY", APP_KEY),
                            ("TAVELIN_STANDIN_RC_SIGN_TEXT", SIGN_TEXT)):
            os.environ[name] = value
            self.addCleanup(os.environ.pop, name, None)
        resources_road.prepare()
        self.addCleanup(resources_road.prepare, resources_road.FOLDER)
        Handler.record_path = os.path.join(self.dir.name, "record.jsonl")
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                                      Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever,
                         daemon=True).start()
        self.addCleanup(self.server.server_close)
        self.addCleanup(self.server.shutdown)
        self.port = self.server.server_address[1]

    def write(self, relative, data):
        path = os.path.join(self.resources, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    def request(self, method, path, body=None, headers=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port,
                                                timeout=20)
        try:
            connection.request(method, path, body, headers or {})
            response = connection.getresponse()
            return response.status, dict(response.getheaders()), \
                response.read()
        finally:
            connection.close()

    def pull(self, system_id, context="", host=None):
        """A pull sealed and signed as the client makes it; the opened
        answer document, or None when it was refused."""
        key = os.urandom(16)
        body = {"systemID": system_id, "appID": "app", "pullType": 1,
                "env": "online", "timestamp": 1700000000, "context": context,
                "pullParams": {"properties": {"guid": "g"}, "keys": []}}
        joined = "%s$%s$%s$%s$%s$%s$" % (system_id, "app", 1, "online",
                                         1700000000, "g")
        body["sign"] = hashlib.md5(
            (joined + SIGN_TEXT + APP_KEY).encode()).hexdigest()
        wrapped = openssl(["pkeyutl", "-encrypt", "-pubin", "-inkey",
                           self.pub, "-pkeyopt", "rsa_padding_mode:pkcs1"],
                          key)
        envelope = {"pull_key": base64.b64encode(wrapped).decode(),
                    "cipher_text": base64.b64encode(aes_ctr(
                        key, json.dumps(body).encode(), False)).decode(),
                    "public_key_version": 1}
        headers = {"Content-Type": "application/json"}
        if host:
            headers["Host"] = host
        status, _, raw = self.request(
            "POST", remote_config.PULL, json.dumps(envelope).encode(),
            headers)
        self.assertEqual(status, 200)
        answer = json.loads(raw)
        if "cipher_text" not in answer:
            return None
        return json.loads(gzip.decompress(aes_ctr(
            key, base64.b64decode(answer["cipher_text"]), True)))

    def items(self, document):
        out = {}
        for config in document["configs"]:
            self.assertEqual(config["op"], 1)
            value = json.loads(config["value"])
            item = json.loads(value["config_value"])
            self.assertEqual(item["id"], config["key"])
            out[config["key"]] = item
        return out

    def record(self, kind):
        with open(Handler.record_path, encoding="utf-8") as f:
            return [e for e in map(json.loads, f) if e.get("kind") == kind]

    def test_items_name_packages_that_hold_the_folders_files(self):
        items = self.items(self.pull(10010))
        self.assertEqual(sorted(items),
                         ["event_reporter_sampling_config", "res_b"])
        for res_id, item in items.items():
            prefix = "https://127.0.0.1:%d/standin-resources/" % self.port
            self.assertEqual(item["downloadUrl"], prefix + res_id + ".zip")
            status, headers, package = self.request(
                "GET", "/standin-resources/%s.zip" % res_id)
            self.assertEqual(status, 200)
            self.assertEqual(headers["Content-Type"], "application/zip")
            self.assertEqual(hashlib.md5(package).hexdigest(), item["md5"])
            self.assertEqual(item["size"], len(package))
            with zipfile.ZipFile(io.BytesIO(package)) as archive:
                unpacked = {name: archive.read(name)
                            for name in archive.namelist()}
            folder = os.path.join(self.resources, res_id)
            expected = {}
            for root, _, files in os.walk(folder):
                for name in files:
                    path = os.path.join(root, name)
                    with open(path, "rb") as f:
                        expected[os.path.relpath(path, folder)] = f.read()
            self.assertEqual(unpacked, expected)
            self.assertEqual(item["innerMd5"], {
                name: hashlib.md5(data).hexdigest()
                for name, data in expected.items()})
        self.assertEqual(
            [(e["path"], e["status"]) for e in self.record(
                "resource_package")],
            [("/standin-resources/event_reporter_sampling_config.zip", 200),
             ("/standin-resources/res_b.zip", 200)])
        self.assertEqual([e["system_id"] for e in self.record(
            "remote_config")], [10010])

    def test_the_same_files_give_the_same_packages_and_context(self):
        first = self.pull(10010)
        os.utime(os.path.join(self.resources, "res_b", "top.txt"), (1, 1))
        resources_road.prepare()
        self.assertEqual(self.pull(10010), first)
        # A pull that holds the context gets no items ...
        self.assertEqual(self.pull(10010, first["context"]),
                         {"configs": [], "context": first["context"]})
        # ... unless the stand-in answers on another address: the same
        # packages, there ...
        moved = self.pull(10010, first["context"], "127.0.0.1:1")
        self.assertNotEqual(moved["context"], first["context"])
        for res_id, item in self.items(moved).items():
            self.assertEqual(item["downloadUrl"],
                             "https://127.0.0.1:1/standin-resources/%s.zip"
                             % res_id)
            self.assertEqual(item["md5"], self.items(first)[res_id]["md5"])
        # ... or a file changes: another digest and another context.
        self.write("res_b/top.txt", b"changed")
        resources_road.prepare()
        second = self.pull(10010, first["context"])
        self.assertNotEqual(second["context"], first["context"])
        self.assertNotEqual(self.items(second)["res_b"]["md5"],
                            self.items(first)["res_b"]["md5"])
        self.assertEqual(self.items(second)["event_reporter_sampling_config"],
                         self.items(first)["event_reporter_sampling_config"])

    def test_other_systems_keep_their_documents(self):
        served = self.pull(10001)
        with open(os.path.join(remote_config.FOLDER, "10001.json"),
                  encoding="utf-8") as f:
            self.assertEqual(served, json.load(f))
        self.assertEqual(self.pull(10002), {})

    def test_the_desktop_gets_the_history_stores_and_the_guidance(self):
        """Read as the application reads them: a switch is on when its
        "switch_state" is 1; the conversation store's map and the guidance
        list are the texts of their values."""
        served = {}
        for config in self.pull(10001)["configs"]:
            self.assertEqual(config["op"], 1)
            served[config["key"]] = json.loads(config["value"])
        project_store = served["enable_project_db_cache"]
        self.assertEqual(project_store["switch_state"], 1)
        conversation_store = json.loads(served[
            "session.project.conversation_list_db_cache_map"]["config_value"])
        self.assertIs(conversation_store["db_cache_enable"], True)
        self.assertIsInstance(conversation_store["per_project_limit"], int)
        self.assertGreater(conversation_store["per_project_limit"], 0)
        guidance = json.loads(
            served["project_novice_guidance_info"]["config_value"])
        self.assertIsInstance(guidance, list)
        self.assertGreaterEqual(len(guidance), 1)
        for entry in guidance:
            # Every language the application reads, complete: a missing
            # text would make it inherit another language's.
            for tag in ("zh-CN", "zh-HK", "en-US"):
                texts = entry[tag]
                for field in ("title", "prompt", "question"):
                    self.assertIsInstance(texts[field], str, (tag, field))
                    self.assertTrue(texts[field].strip(), (tag, field))
            for icon in ("icon_light", "icon_dark"):
                self.assertTrue(entry[icon] == "" or
                                entry[icon].startswith("https://"), icon)
        for tag in ("zh-CN", "zh-HK", "en-US"):
            titles = [entry[tag]["title"] for entry in guidance]
            self.assertEqual(len(set(titles)), len(titles), tag)
        # Every value is the whole item the client decodes.
        for key, value in served.items():
            self.assertEqual(value["config_value_type"], 1, key)
            self.assertIsInstance(value["config_value"], str, key)

    def test_only_packages_of_the_folder_are_served(self):
        _, _, whole = self.request("GET", "/standin-resources/res_b.zip")
        cases = [
            ("GET", "/standin-resources/res_b.zip", {"Range": "bytes=100-"},
             206, whole[100:]),
            ("GET", "/standin-resources/res_b.zip",
             {"Range": "bytes=%d-" % len(whole)}, 200, whole),
            ("GET", "/standin-resources/res_b.zip", {"Range": "bytes=1-5"},
             200, whole),
            ("HEAD", "/standin-resources/res_b.zip", {}, 200, b""),
            ("GET", "/standin-resources/res_b.zip?x=1", {}, 200, whole),
            ("GET", "/standin-resources/res_c.zip", {}, 404, None),
            ("GET", "/standin-resources/res_b", {}, 404, None),
            ("GET", "/standin-resources/loose.json", {}, 404, None),
            ("GET", "/standin-resources/../resources/res_b.zip", {}, 404,
             None),
            ("GET", "/standin-resources/res_b%2F..%2Fres_b.zip", {}, 404,
             None),
            ("POST", "/standin-resources/res_b.zip", {}, 404, None),
        ]
        for method, path, headers, status, body in cases:
            with self.subTest(method=method, path=path, headers=headers):
                got, answer_headers, data = self.request(method, path,
                                                         headers=headers)
                self.assertEqual(got, status)
                if body is not None:
                    self.assertEqual(data, body)
                if status == 206:
                    self.assertEqual(answer_headers["Content-Range"],
                                     "bytes 100-%d/%d" % (len(whole) - 1,
                                                          len(whole)))
        self.assertEqual([e["status"] for e in self.record(
            "resource_package")], [200] + [c[3] for c in cases])

    def test_the_shipped_resources_hold_the_sampling_rules(self):
        packages = resources_road.prepare(resources_road.FOLDER)
        package = packages["event_reporter_sampling_config"]
        with zipfile.ZipFile(io.BytesIO(package["zip"])) as archive:
            rules = json.loads(archive.read("sampling_config.json"))
        self.assertTrue(all(isinstance(rule["event_code"], str) and
                            "default_sample_rate" in rule for rule in rules))
        self.assertEqual(resources_road.prepare(resources_road.FOLDER)[
            "event_reporter_sampling_config"]["md5"], package["md5"])


if __name__ == "__main__":
    unittest.main()
