#!/usr/bin/env python3
"""The account services of libquenmark seen from a host process, as the
shell drives them: the login policy file handed down as a data string and
answered by "kLoginConfig"; "kAccount"'s account list fetched once from the
API peer and then answered from its cache; and the working time that
"kDataCollector" reports as "AppOut" when the mocked login manager locks the
session.

QUENMARK_HOST_LIB names the test host library (see quenmark_host_test.py);
it records the business events in place of the reporter.
"""
import ctypes
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import dbus
import dbusmock

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from quenmark_host_test import WAIT_SECONDS, Receiver, load  # noqa: E402
from photo_answer_road_test import make_certificate, wait_until  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
API_PEER = os.path.join(HERE, "..", "peers", "api", "api_peer.py")
LIST = "/api/v5/accountLogic/login/accountList"
LOGIN = "org.freedesktop.login1"
TEAM = "team-42"


def start_peer(command):
    process = subprocess.Popen(command, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True)
    return process, process.stdout.readline().split()


class AccountServicesTest(dbusmock.DBusTestCase):
    @classmethod
    def setUpClass(cls):
        # Each thing made is undone by a class clean-up registered right
        # after it, so that a set-up that fails half way leaves no bus,
        # login manager or peer running (unittest runs them then too).
        cls.root = tempfile.mkdtemp(prefix="account_services_")
        cls.addClassCleanup(shutil.rmtree, cls.root, ignore_errors=True)
        for name in ("HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                     "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"):
            path = os.path.join(cls.root, name.lower())
            os.makedirs(path, mode=0o700)
            os.environ[name] = path
        # The machine's policy: the shell names the file, the library
        # checks its owner and mode.
        cls.policy = os.path.join(cls.root, "etc", "tavelin", "policies",
                                  "login.json")
        os.makedirs(os.path.dirname(cls.policy))
        with open(cls.policy, "w") as out:
            json.dump({"force_account_team_id": TEAM}, out)
        os.chmod(cls.policy, 0o644)

        # A login manager on a bus of the test's own, with this session.
        cls.start_system_bus()
        cls.addClassCleanup(cls.tearDownClass_bus)
        cls.logind, cls.logind_mock = cls.spawn_server_template(
            "logind", {}, stdout=subprocess.DEVNULL)
        cls.addClassCleanup(cls.stop_process, cls.logind)
        cls.logind_mock.AddSession("c1", "seat0", dbus.UInt32(1000), "user",
                                   True)
        os.environ["XDG_SESSION_ID"] = "c1"

        cls.api_dir = os.path.join(cls.root, "api")
        os.makedirs(cls.api_dir)
        ca, cert, key = make_certificate(cls.api_dir)
        cls.api, api_line = start_peer(
            [sys.executable, API_PEER, "--dir", cls.api_dir, "--cert", cert,
             "--key", key])
        cls.addClassCleanup(cls.stop_peer, cls.api)
        assert api_line and api_line[0] == "PORT", api_line
        api = "127.0.0.1:" + api_line[1]
        environment = {"api": api, "web": api, "long_connection": api,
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
        cls.expire_at = int(time.time()) + 1800
        cls.script({LIST: {"body": {"code": 0, "message": "ok", "data": {
            "accounts": [{"userId": "u-host", "subToken": "sub-SECRET"}],
            "expireAt": cls.expire_at}}}})

        cls.host, cls.lib = load()
        cls.host.QuenmarkHostForTestTrustCa.argtypes = [ctypes.c_char_p]
        cls.host.QuenmarkHostForTestTrustCa.restype = ctypes.c_bool
        cls.host.QuenmarkHostForTestSignIn.argtypes = [ctypes.c_char_p,
                                                       ctypes.c_char_p]
        cls.host.QuenmarkHostForTestSignIn.restype = ctypes.c_bool
        cls.host.QuenmarkHostForTestRecordReports.argtypes = []
        cls.host.QuenmarkHostForTestRecordReports.restype = None
        cls.host.QuenmarkHostForTestReports.argtypes = []
        cls.host.QuenmarkHostForTestReports.restype = ctypes.c_char_p
        cls.lib.KEVDABizModelCall.argtypes = [
            ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p,
            ctypes.POINTER(ctypes.c_char_p)]
        cls.lib.KEVDABizModelCall.restype = ctypes.c_bool
        for key_name, value in (
                ("dkey_root_data_dir", os.path.join(cls.root, "data")),
                ("dkey_temp_dir", os.path.join(cls.root, "tmp")),
                ("dkey_has_devtools", "false"),
                ("dkey_env_type", "0"),
                ("dkey_app_full_version", "2.1.0.7"),
                ("dkey_login_policy_machine_file", cls.policy),
                ("dkey_login_policy_user_file",
                 os.path.join(cls.root, "none", "login.json"))):
            cls.lib.SetDataString(key_name.encode(), value.encode())
        cls.second_instance = ctypes.CFUNCTYPE(
            None, ctypes.c_char_p, ctypes.c_uint32)(lambda _d, _s: None)
        cls.lib.InitKevda(cls.second_instance)
        cls.addClassCleanup(cls.lib.UnInitKevda)
        cls.host.QuenmarkHostForTestRecordReports()
        assert cls.host.QuenmarkHostForTestTrustCa(ca.encode())
        assert cls.host.QuenmarkHostForTestSignIn(b"u-host", b"tok-host")

    @classmethod
    def tearDownClass(cls):
        # The class clean-ups undo the set-up; DBusTestCase's own tear-down
        # would end the bus before them.
        pass

    @staticmethod
    def stop_peer(peer):
        peer.stdin.close()
        try:
            peer.wait(timeout=WAIT_SECONDS)
        except subprocess.TimeoutExpired:
            peer.kill()
            peer.wait()
        peer.stdout.close()

    @staticmethod
    def stop_process(process):
        process.terminate()
        try:
            process.wait(timeout=WAIT_SECONDS)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()

    @classmethod
    def tearDownClass_bus(cls):
        # DBusTestCase's own class tear-down ends the bus it started. Its
        # folder of the bus configuration and service files is forgotten
        # there before it is removed (so it stays): it goes here.
        datadir = dbusmock.DBusTestCase._DBusTestCase__datadir
        dbusmock.DBusTestCase.tearDownClass()
        if datadir:
            shutil.rmtree(datadir, ignore_errors=True)
        dbusmock.DBusTestCase._DBusTestCase__datadir = None

    @classmethod
    def script(cls, replies):
        with open(os.path.join(cls.api_dir, "replies.json"), "w") as out:
            json.dump(replies, out)

    def call(self, model, method, args=None):
        answer = ctypes.c_char_p()
        text = json.dumps(args).encode() if args is not None else None
        if not self.lib.KEVDABizModelCall(model.encode(), method, text,
                                          ctypes.byref(answer)):
            return None
        return json.loads(answer.value.decode())

    def requests_to(self, path):
        log = os.path.join(self.api_dir, "requests.jsonl")
        if not os.path.exists(log):
            return []
        with open(log) as lines:
            return [r for r in map(json.loads, lines) if r["path"] == path]

    def reports(self, code):
        events = json.loads(self.host.QuenmarkHostForTestReports().decode())
        return [e["params"] for e in events if e["code"] == code]

    def test_the_policy_forces_the_team(self):
        # Only root can own the machine's file as it must be owned.
        expected = TEAM if os.geteuid() == 0 else ""
        self.assertEqual(self.call("kLoginConfig", 1), {"team_id": expected})
        self.assertEqual(self.call("kLoginConfig", 1, {"x": 1}),
                         {"team_id": expected})
        self.assertIsNone(self.call("kLoginConfig", 2))

    def test_the_account_list_is_fetched_once_and_then_cached(self):
        # Made while signed in, the model fetches the list by itself.
        self.call("kAccount", 1)
        self.assertTrue(wait_until(
            lambda: (self.call("kAccount", 1) or {}).get("data")))
        answers = []
        for _ in range(2):
            receiver = Receiver(self.lib)
            self.assertTrue(self.lib.KEVDABizModelAsyncCall(
                b"kAccount", 1, json.dumps({"frequency_limit": True}).encode(),
                receiver.on_text, receiver.descriptor))
            answers.extend(json.loads(t) for t in receiver.wait_for_texts(1))
        self.assertEqual(len(answers), 2)
        for answer in answers:
            self.assertTrue(answer["suc"])
            self.assertEqual(answer["msg"], "success")
            self.assertEqual(answer["data"]["expire_at"], self.expire_at)
        self.assertEqual(len(self.requests_to(LIST)), 1)

    def test_a_lock_ends_the_working_period(self):
        self.assertTrue(self.lib.KEVDABizModelCall(
            b"kWindowState", 1, json.dumps({"window_name": "main"}).encode(),
            None))
        # The period opens a second after the start; it must last a second
        # more to be reported.
        time.sleep(2.5)
        bus = self.get_dbus(system_bus=True)
        session = bus.get_object(LOGIN, "/org/freedesktop/login1/session/c1")
        session.Lock(dbus_interface="org.freedesktop.login1.Session")
        self.assertTrue(wait_until(lambda: self.reports("AppOut")))
        report = self.reports("AppOut")[0]
        self.assertEqual(report["MV71"], "end")
        self.assertEqual(report["MV70"], "1")
        self.assertEqual(report["MV59"], "0")
        self.assertTrue(report["MV60"].startswith("u-host_"), report)
        self.assertGreaterEqual(int(report["MV58"]), 1000)


if __name__ == "__main__":
    unittest.main()
