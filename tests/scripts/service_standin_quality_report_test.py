#!/usr/bin/env python3
"""The stand-in's monitoring platform for the read-aloud quality reports, as
scripts/run.sh sets it up: scripts/standin_documents.sh makes the app secret
in the stand-in's folder and writes it into the network settings with the
stand-in's own origin, and the stand-in checks each report's sign against
it (the sign made here with md5sum, as another program would), answers it
and records what the report measured, never the secret or the sign.

  service_standin_quality_report_test.py [unittest arguments]
"""

import http.client
import json
import os
import shutil
import ssl
import stat
import subprocess
import tempfile
import time
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))
STANDIN = os.path.join(ROOT, "tools", "service_standin", "service_standin.py")
DOCUMENTS = os.path.join(ROOT, "scripts", "standin_documents.sh")
PATH = "/api/aigc/v1/datareport/molvetmonitor/report"
APP_ID = "yatucyo_lqv"
SECRET_FILE = "quality_report.secret"
TIMEOUT = 30.0 * float(os.environ.get("TAVELIN_TEST_TIME_FACTOR") or 1)


def md5sum(text):
    done = subprocess.run(["md5sum"], input=text.encode("utf-8"),
                          capture_output=True, check=True)
    return done.stdout.decode().split()[0]


def report(**changes):
    """A report as the media service writes it, with `changes` made to its
    one entry ("indicators.total_time": 0 changes a member, None removes
    it)."""
    entry = {
        "appMark": "7523_623697_uvnaqde_fef",
        "sec_lvl_en_name": "tts_v2",
        "indicators": {
            "send_configure_time": 12, "first_frame_receive_time": 310,
            "first_frame_written_time": 312, "enough_frame_receive_time": 700,
            "player_prepare_time": 760, "total_time": 4200, "fail_count": 1,
            "success_count": 0},
        "latitudes": {
            "device_model": "Model-Of-Device-7",
            "bundle_id": "standin.tavelin",
            "os_version": "OS-Version-13", "app_version": "1.2.3",
            "app_state": "1", "first_frame_app_state": "1",
            "enough_frame_app_state": "1", "player_prepare_app_state": "1",
            "is_release": False, "user_id": "user-who-listened",
            "os_type": "linux", "voice_type": "3", "voice_source": "0",
            "stream_type": "pcm", "is_local": False, "agent_id": "agent-7",
            "err_type": "2", "err_code": "404",
            "err_info": "message not found here", "deep_think_on": True,
            "net_search_on": False, "filter_think": True, "env_type": "0"},
    }
    for name, value in changes.items():
        at = entry
        *parents, last = name.split(".")
        for parent in parents:
            at = at[parent]
        if value is None:
            del at[last]
        else:
            at[last] = value
    # Styled, as the base library's writer makes it.
    return json.dumps([entry], indent=3).encode("utf-8")


class Standin:
    """service_standin.py on `folder`, its port and analytics port files
    written there as scripts/run.sh has it write them."""

    def __init__(self, folder):
        self.folder = folder
        self.record = os.path.join(folder, "requests.jsonl")
        self.process = subprocess.Popen(
            ["/usr/bin/python3", STANDIN,
             "--cert", os.path.join(folder, "server.pem"),
             "--key", os.path.join(folder, "server.key"),
             "--record", self.record, "--port-file",
             os.path.join(folder, "port"), "--parent", str(os.getpid()),
             "--no-voice", "--analytics-key",
             os.path.join(folder, "analytics_rsa1024.pem"),
             "--analytics-port-file", os.path.join(folder, "anport")],
            stdout=subprocess.PIPE, text=True)
        words = self.process.stdout.readline().split()
        if not words or words[0] != "PORT":
            self.stop()
            raise AssertionError("stand-in did not start: %r" % words)
        self.port = int(words[1])
        # Told once the analytics port listens too.
        self.process.stdout.readline()
        self.context = ssl.create_default_context(
            cafile=os.path.join(folder, "ca.pem"))

    def stop(self):
        self.process.terminate()
        self.process.wait(10)
        self.process.stdout.close()

    def post(self, body, headers, method="POST", path=PATH):
        connection = http.client.HTTPSConnection(
            "127.0.0.1", self.port, context=self.context, timeout=TIMEOUT)
        try:
            connection.request(method, path, body, headers)
            response = connection.getresponse()
            return response.status, json.loads(response.read())
        finally:
            connection.close()

    def records(self):
        try:
            with open(self.record, encoding="utf-8") as f:
                return [json.loads(line) for line in f
                        if '"kind": "quality_report"' in line]
        except FileNotFoundError:
            return []


def documents(*args):
    subprocess.run(["bash", DOCUMENTS, *args], check=True,
                   capture_output=True, timeout=120)


class QualityReportRoadTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="standin-quality-")
        cls.standin = None
        try:
            # The certificates and the secret as run.sh makes them, then the
            # stand-in, then the settings.
            documents("keys", cls.folder)
            cls.standin = Standin(cls.folder)
            # The long connection is not part of this: its port file is
            # only read for the settings.
            with open(os.path.join(cls.folder, "lcport"), "w") as f:
                f.write(str(cls.standin.port))
            documents("settings", cls.folder)
        except BaseException:
            cls.tearDownClass()
            raise
        with open(os.path.join(cls.folder, SECRET_FILE)) as f:
            cls.secret = f.read().strip()

    @classmethod
    def tearDownClass(cls):
        if cls.standin is not None:
            cls.standin.stop()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def headers(self, secret=None, ts=None, app_id=APP_ID, **extra):
        ts = str(int(time.time() * 1000)) if ts is None else ts
        headers = {"Content-Type": "application/json", "appid": app_id,
                   "ts": ts, "sign": md5sum(app_id + (
                       self.secret if secret is None else secret) + ts),
                   "X-Language": "en-US"}
        headers.update(extra)
        return {k: v for k, v in headers.items() if v is not None}

    def test_the_settings_carry_the_origin_and_the_secret(self):
        self.assertRegex(self.secret, r"^[0-9a-f]{8}$")
        path = os.path.join(self.folder, SECRET_FILE)
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        with open(os.path.join(self.folder, "net_settings.json")) as f:
            settings = json.load(f)
        self.assertEqual(settings["quality_report"], {
            "origin": "https://127.0.0.1:%d" % self.standin.port,
            "app_secret": self.secret})
        # The update checks ask the stand-in as well, not a service that
        # is not there.
        self.assertEqual(settings["update"]["web_service_origin"],
                         "https://127.0.0.1:%d" % self.standin.port)
        # The document holds a secret now: the user's alone.
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(
            self.folder, "net_settings.json")).st_mode), 0o600)
        # Made once: the keys again, and the stand-in, keep it.
        documents("keys", self.folder)
        with open(path) as f:
            self.assertEqual(f.read().strip(), self.secret)

    def test_a_report_signed_with_the_secret_is_recorded(self):
        before = len(self.standin.records())
        headers = self.headers()
        self.assertEqual(self.standin.post(report(), headers),
                         (200, {"code": 0, "message": "ok", "data": {}}))
        entry = self.standin.records()[before]
        self.assertEqual((entry["status"], entry["sign_ok"], entry["entries"],
                          entry["language"]), (200, True, 1, "en-US"))
        self.assertTrue(0 <= entry["ts_age_ms"] < TIMEOUT * 1000)
        self.assertEqual((entry["app_mark"], entry["sec_lvl_en_name"]),
                         ("7523_623697_uvnaqde_fef", "tts_v2"))
        sent = json.loads(report())[0]
        self.assertEqual(entry["indicators"], sent["indicators"])
        self.assertEqual(entry["latitude_names"], sorted(sent["latitudes"]))
        kept = entry["latitudes"]
        self.assertEqual((kept["err_type"], kept["err_code"],
                          kept["deep_think_on"], kept["agent_id"]),
                         ("2", "404", True, "agent-7"))
        self.assertEqual(entry["err_info_length"],
                         len("message not found here"))
        for private in ("user_id", "device_model", "os_version", "err_info"):
            self.assertNotIn(private, kept)
        with open(self.standin.record, encoding="utf-8") as f:
            text = f.read()
        # The sign neither: the secret is short enough to be found from it.
        for secret in (self.secret, headers["sign"], "user-who-listened",
                       "Model-Of-Device-7", "message not found here"):
            self.assertNotIn(secret, text)

    def test_reports_signed_otherwise_or_malformed_are_refused(self):
        ts = str(int(time.time() * 1000))
        other = "%08x" % (int(self.secret, 16) ^ 1)
        cases = [
            ("another secret", report(), self.headers(secret=other), 403),
            ("the sign of another time", report(),
             dict(self.headers(ts=ts), ts=str(int(ts) + 1)), 403),
            ("no sign", report(), self.headers(sign=None), 403),
            ("no time", report(), self.headers(ts="", sign=md5sum(
                APP_ID + self.secret)), 403),
            ("another app id", report(), self.headers(app_id="other_app"),
             403),
            ("not JSON", b"[{", self.headers(), 400),
            ("an object, not an array", json.dumps(json.loads(report())[0]),
             self.headers(), 400),
            ("two reports", json.dumps(json.loads(report()) * 2),
             self.headers(), 400),
            ("an indicator missing",
             report(**{"indicators.total_time": None}), self.headers(), 400),
            ("an indicator as text",
             report(**{"indicators.total_time": "4200"}), self.headers(),
             400),
            ("a negative time",
             report(**{"indicators.send_configure_time": -1}),
             self.headers(), 400),
            ("a flag as text", report(**{"latitudes.is_local": "0"}),
             self.headers(), 400),
            ("a latitude more", report(**{"latitudes.extra": "x"}),
             self.headers(), 400),
            ("another appMark", report(appMark="other"), self.headers(), 400),
            ("not sent as JSON", report(),
             self.headers(**{"Content-Type": "text/plain"}), 400),
        ]
        for name, body, headers, status in cases:
            with self.subTest(name):
                before = len(self.standin.records())
                got, answer = self.standin.post(body, headers)
                self.assertEqual((got, answer["code"]), (status, status))
                entry = self.standin.records()[before]
                self.assertEqual((entry["status"], entry["sign_ok"]),
                                 (status, status != 403))
                # Of a refused report only why is kept; of one whose sign
                # fails not even that: its body is not looked at.
                self.assertEqual("indicators" in entry, False)
                self.assertEqual("body_error" in entry, status == 400)
        got, _ = self.standin.post(None, self.headers(), method="GET")
        self.assertEqual(got, 405)

    def test_a_stand_in_without_the_secret_makes_its_own(self):
        for name, damaged in (("missing", None), ("damaged", "ABCDEFGH\n")):
            with self.subTest(name):
                folder = tempfile.mkdtemp(prefix="standin-quality-own-")
                self.addCleanup(shutil.rmtree, folder, True)
                for certificate in ("ca.pem", "server.pem", "server.key"):
                    shutil.copy(os.path.join(self.folder, certificate),
                                folder)
                path = os.path.join(folder, SECRET_FILE)
                if damaged is not None:
                    with open(path, "w") as f:
                        f.write(damaged)
                standin = Standin(folder)
                self.addCleanup(standin.stop)
                # There before the port was told.
                with open(path) as f:
                    secret = f.read().strip()
                self.assertRegex(secret, r"^[0-9a-f]{8}$")
                self.assertNotEqual(secret, self.secret)
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
                self.assertEqual(standin.post(report(), self.headers(
                    secret=secret))[0], 200)
                self.assertEqual(standin.post(report(), self.headers())[0],
                                 403)


if __name__ == "__main__":
    unittest.main()
