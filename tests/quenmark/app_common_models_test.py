#!/usr/bin/env python3
"""Drives the application-common business models of libquenmark from a host
process, the way the shell does: data strings, InitKevda in a private folder
tree, model calls through KEVDABizModelCall, UnInitKevda. A second process on
the same tree reads back what the first stored.

QUENMARK_LIB names libquenmark.so itself (no test models).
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

SECOND_INSTANCE = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.c_uint32)
SWITCH = "infra.platform.auto_lanch_hide_main_switch"
REFUSED = "refused"
# The mark of the shell's own key-value calls; pages cannot send it.
NATIVE = {"store_owner": "native"}


def load():
    lib = ctypes.CDLL(os.environ["QUENMARK_LIB"], mode=ctypes.RTLD_GLOBAL)
    lib.SetDataString.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    lib.SetDataString.restype = None
    lib.InitKevda.argtypes = [SECOND_INSTANCE]
    lib.InitKevda.restype = None
    lib.UnInitKevda.argtypes = []
    lib.UnInitKevda.restype = None
    lib.KEVDABizModelCall.argtypes = [ctypes.c_char_p, ctypes.c_int,
                                      ctypes.c_char_p,
                                      ctypes.POINTER(ctypes.c_char_p)]
    lib.KEVDABizModelCall.restype = ctypes.c_bool
    return lib


class Host:
    """One started library stack on `root`."""

    def __init__(self, root):
        self.root = root
        self.lib = load()
        for key, value in (
                ("dkey_root_data_dir", os.path.join(root, "data")),
                ("dkey_temp_dir", os.path.join(root, "tmp")),
                ("dkey_has_devtools", "false"),
                ("dkey_env_type", "0")):
            self.lib.SetDataString(key.encode(), value.encode())
        self.second_instance = SECOND_INSTANCE(lambda _data, _size: None)
        self.lib.InitKevda(self.second_instance)

    def call(self, model, method, args=None):
        """The answer as JSON (None for a null answer), or REFUSED when the
        call answered false."""
        answer = ctypes.c_char_p()
        text = json.dumps(args).encode() if args is not None else None
        if not self.lib.KEVDABizModelCall(model.encode(), method, text,
                                          ctypes.byref(answer)):
            return REFUSED
        return json.loads(answer.value.decode())

    def stop(self):
        self.lib.UnInitKevda()


def private_tree(root):
    """Points the XDG folders and HOME into `root` (the single-instance guard
    and the cold-start marker live there)."""
    for name in ("HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                 "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"):
        path = os.path.join(root, name.lower())
        os.makedirs(path, mode=0o700, exist_ok=True)
        os.environ[name] = path


def process_create_time_ms():
    """This process's creation as the kernel tells it, ms since 1970."""
    with open("/proc/self/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    ticks = int(fields[19])
    boot = time.time() - time.clock_gettime(time.CLOCK_BOOTTIME)
    return (boot + ticks / os.sysconf("SC_CLK_TCK")) * 1000


def child_reads_back(root, handle_path):
    """The second process: opens the store and prints what it holds."""
    private_tree(root)
    host = Host(root)
    opened = host.call("kZkv", 1, {"path": handle_path, **NATIVE})
    value = host.call("kZkv", 3, {"key": "greeting", "zkv": opened["value"],
                                  **NATIVE})
    cold = host.call("kSignpost", 8)
    host.stop()
    print(json.dumps({"value": value, "cold": cold}))


class AppCommonModelsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="app_common_models_")
        # After tearDownClass, and also when the set-up fails half-way.
        cls.addClassCleanup(shutil.rmtree, cls.root, ignore_errors=True)
        private_tree(cls.root)
        cls.host = Host(cls.root)
        cls.stopped = False

    @classmethod
    def tearDownClass(cls):
        if not cls.stopped:
            cls.host.stop()

    def common_store(self):
        return os.path.join(self.root, "data", "Global", "Database", "common")

    def test_launch_switch_is_on_for_a_new_install(self):
        self.assertIsNone(self.host.call("kCommon", 9))
        self.assertIsNone(self.host.call("kCommon", 10, {"key": SWITCH}))
        self.assertEqual(self.host.call("kCommon", 11, {"key": SWITCH}),
                         {"enable": True})

    def test_blur_window_is_off_and_the_system_counts_as_older(self):
        self.assertEqual(self.host.call("kBlurWindow", 3), {"enable": False})
        self.assertEqual(self.host.call("kBlurWindow", 4), {"value": True})

    def test_key_value_store_opens_inside_the_root_only(self):
        opened = self.host.call("kZkv", 1,
                                {"path": self.common_store(), **NATIVE})
        self.assertNotEqual(opened["value"], 0)
        self.assertTrue(os.path.exists(self.common_store()))
        outside = os.path.join(self.root, "outside_store")
        for path in (outside, "bare_name", self.root + "/data/../escaped"):
            self.assertEqual(REFUSED, self.host.call(
                "kZkv", 1, {"path": path, **NATIVE}))
        self.assertFalse(os.path.exists(outside))

    def test_unmarked_calls_reach_only_the_web_stores(self):
        shell_store = self.host.call("kZkv", 1,
                                     {"path": self.common_store(), **NATIVE})
        web_store = os.path.join(self.root, "data", "Global", "Database",
                                 "web_db")
        self.assertEqual(REFUSED,
                         self.host.call("kZkv", 1,
                                        {"path": self.common_store()}))
        self.assertEqual(REFUSED, self.host.call(
            "kZkv", 3, {"key": "language", "zkv": shell_store["value"]}))
        opened = self.host.call("kZkv", 1, {"path": web_store})
        self.assertIsNone(self.host.call(
            "kZkv", 2, {"key": "k", "value": "v", "zkv": opened["value"]}))

    def test_dynamic_resources_are_subscribed_through_the_hub(self):
        # The resource hub hands out one id per live subscription.
        first = self.host.call("kDynamicManager", 1,
                               {"res_id": "web_content_pkg",
                                "first_load_handler": 0, "update_handler": 0})
        second = self.host.call("kDynamicManager", 1,
                                {"res_id": "web_content_pkg",
                                 "first_load_handler": 0,
                                 "update_handler": 0})
        self.assertNotEqual(first["subscribe_id"], 0)
        self.assertNotEqual(first["subscribe_id"], second["subscribe_id"])
        for answer in (first, second):
            self.host.call("kDynamicManager", 2,
                           {"res_id": "web_content_pkg",
                            "subscribe_id": answer["subscribe_id"]})

    def test_signpost_answers_this_process_start(self):
        answer = self.host.call("kSignpost", 7)
        # The kernel counts in clock ticks; both sides round alike.
        self.assertAlmostEqual(answer["process_create_time"],
                               process_create_time_ms(), delta=50)
        self.assertEqual(self.host.call("kSignpost", 8),
                         {"is_cold_startup": True})

    def test_window_state_takes_focus_changes(self):
        self.assertIsNone(
            self.host.call("kWindowState", 1, {"window_name": "main"}))
        self.assertEqual(
            REFUSED, self.host.call("kWindowState", 1, {"window_name": ""}))

    def test_z_second_process_reads_back_what_the_first_wrote(self):
        opened = self.host.call("kZkv", 1,
                                {"path": self.common_store(), **NATIVE})
        self.assertIsNone(self.host.call(
            "kZkv", 2, {"key": "greeting", "value": "hello",
                        "zkv": opened["value"], **NATIVE}))
        self.host.stop()
        type(self).stopped = True
        child = subprocess.run(
            [sys.executable, __file__, "--child", self.root,
             self.common_store()],
            capture_output=True, text=True, timeout=60, check=True)
        answer = json.loads(child.stdout.strip().splitlines()[-1])
        self.assertEqual(answer["value"], {"value": "hello"})
        # The marker of the first start is still there.
        self.assertEqual(answer["cold"], {"is_cold_startup": False})


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--child":
        child_reads_back(sys.argv[2], sys.argv[3])
    else:
        unittest.main()
