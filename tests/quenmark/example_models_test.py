#!/usr/bin/env python3
"""Drives the example feature's view models in libquenmark itself from a host
process, the way a page does through the exports, in a private folder tree:
the start-up's information block and fail-over watch (kLog, kFailOver), the
strings of the built resources file, and the adapters of types 1, 2, 3 and
10 as one table of action texts, accepted or refused, read back from the log
files with the project's reader after the stack has stopped.

QUENMARK_LIB names libquenmark.so; DWELP_READER the log reader.
"""
import ctypes
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

JSON_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.c_void_p)
RELEASE = ctypes.CFUNCTYPE(None, ctypes.c_void_p)
SECOND_INSTANCE = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.c_uint32)
WAIT_SECONDS = 20
KEY_ERROR = "parser json key error,key name:"
REFUSED = "HandleVmActionInternal error;"


def load():
    lib = ctypes.CDLL(os.environ["QUENMARK_LIB"], mode=ctypes.RTLD_GLOBAL)
    lib.SetDataString.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    lib.SetDataString.restype = None
    lib.InitKevda.argtypes = [SECOND_INSTANCE]
    lib.InitKevda.restype = None
    lib.UnInitKevda.argtypes = []
    lib.UnInitKevda.restype = None
    lib.KEVDACreateArcDescriptor.argtypes = [ctypes.c_void_p, RELEASE]
    lib.KEVDACreateArcDescriptor.restype = ctypes.c_void_p
    lib.KEVDAViewModelOf.argtypes = [ctypes.c_int, ctypes.c_int]
    lib.KEVDAViewModelOf.restype = ctypes.c_void_p
    lib.KEVDAViewModelHandle.argtypes = [ctypes.c_void_p, ctypes.c_int,
                                         ctypes.c_char_p]
    lib.KEVDAViewModelHandle.restype = None
    lib.KEVDAViewModelObserveState.argtypes = [ctypes.c_void_p, ctypes.c_int,
                                               JSON_CALLBACK, ctypes.c_void_p]
    lib.KEVDAViewModelObserveState.restype = None
    lib.KEVDAViewModelRelease.argtypes = [ctypes.c_void_p]
    lib.KEVDAViewModelRelease.restype = ctypes.c_bool
    return lib


def private_tree(root):
    for name in ("HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                 "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"):
        path = os.path.join(root, name.lower())
        os.makedirs(path, mode=0o700, exist_ok=True)
        os.environ[name] = path


def run_stack(case, prefix, drive):
    """Starts the library's stack in a private folder tree under a new
    temporary folder (removed once `case` is over), runs `drive(lib)` and
    stops the stack whatever drive did; answers what drive answered and the
    text of the log files the stack wrote."""
    root = tempfile.mkdtemp(prefix=prefix)
    case.addCleanup(shutil.rmtree, root, ignore_errors=True)
    private_tree(root)
    lib = load()
    for key, value in (("dkey_root_data_dir", os.path.join(root, "data")),
                       ("dkey_temp_dir", os.path.join(root, "tmp")),
                       ("dkey_has_devtools", "false"),
                       ("dkey_env_type", "0")):
        lib.SetDataString(key.encode(), value.encode())
    # Kept alive while the stack may call it.
    second_instance = SECOND_INSTANCE(lambda _data, _size: None)
    lib.InitKevda(second_instance)
    try:
        result = drive(lib)
    finally:
        lib.UnInitKevda()
    return result, ExampleModelsTest.logs(root)


class States:
    """Every value the library wrote for the observed states, by key."""

    def __init__(self):
        self.lock = threading.Condition()
        self.values = {}
        self.callback = JSON_CALLBACK(self.on_text)
        self.release = RELEASE(lambda _ctx: None)

    def on_text(self, text, _ctx):
        value = json.loads(text.decode())
        with self.lock:
            for key, item in value.items():
                self.values.setdefault(key, []).append(item)
            self.lock.notify_all()

    def last(self, key):
        with self.lock:
            return self.values.get(key, [None])[-1]

    def wait_for(self, key, wanted):
        deadline = time.monotonic() + WAIT_SECONDS
        with self.lock:
            while self.values.get(key, [None])[-1] != wanted:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.lock.wait(left)
        return True


class ExampleModelsTest(unittest.TestCase):
    def test_example_feature_through_the_exports(self):
        expected_lines, text = run_stack(self, "example_models_", self.drive)
        # The start-up made kLog, whose block is in the log, and kFailOver,
        # which started the watch.
        self.assertGreaterEqual(text.count("device_model="), 1, text[-3000:])
        self.assertIn("\nkevda_build=", text)
        self.assertNotIn("type model not built yet: kLog", text)
        self.assertNotIn("type model not built yet: kFailOver", text)
        self.assertIn("start watch fail over", text)
        for line, count in expected_lines.items():
            self.assertEqual(text.count(line), count, line)

    def drive(self, lib):
        """Runs the table; answers the count each log line must reach."""
        states, panel_states, item_states = States(), States(), States()
        page = lib.KEVDAViewModelOf(1, 3)
        panel = lib.KEVDAViewModelOf(2, 3)
        item = lib.KEVDAViewModelOf(3, 3)
        for handle in (page, panel, item):
            self.assertTrue(handle)
        self.assertFalse(lib.KEVDAViewModelOf(10, 3))
        for handle, ids, seen in ((page, range(7), states),
                                  (panel, range(4), panel_states),
                                  (item, range(1), item_states)):
            for state in ids:
                lib.KEVDAViewModelObserveState(
                    handle, state, seen.callback,
                    lib.KEVDACreateArcDescriptor(None, seen.release))
        # The strings of the resources file beside the library, in the
        # language the start-up chose.
        english = {"title": "No message", "send_button_text": "Send Message",
                   "pick_image_button_text": "Pick Image",
                   "formatted_content": "String: Hello, World, Integer: -123, ",
                   "panel": "DebugAssistant（With ViewModel）",
                   "count": "Message Count: 1"}
        chinese = {"title": "当前无新消息", "send_button_text": "发送消息",
                   "pick_image_button_text": "选择图片",
                   "formatted_content": "字符串：Hello, World，整数：-123，",
                   "panel": "调试助手（接入了独立ViewModel）",
                   "count": "当前消息数: 1"}
        self.assertTrue(
            states.wait_for("title", english["title"])
            or states.wait_for("title", chinese["title"]), states.values)
        texts = english if states.last("title") == english["title"] \
            else chinese
        # Each state's first value comes with its observation, which the
        # library takes on its own thread.
        for key in ("send_button_text", "pick_image_button_text"):
            self.assertTrue(states.wait_for(key, texts[key]), states.values)
        self.assertTrue(states.wait_for(
            "messages", {"conversation_id": "", "messages": []}))
        self.assertTrue(states.last("formatted_content").startswith(
            texts["formatted_content"]), states.last("formatted_content"))
        self.assertTrue(panel_states.wait_for("title", texts["panel"]))
        self.assertTrue(panel_states.wait_for("current_env", ""))
        self.assertTrue(item_states.wait_for("text", ""))

        handles = {1: page, 2: panel, 3: item}
        send = {"conversation_id": "c1", "msg_id": "m1", "message": "hi"}
        # (type, action, text, accepted, refused key)
        table = [
            (1, 0, json.dumps({**send, "timestamp": "42"}), True, None),
            (1, 0, json.dumps({**send, "timestamp": 42}), True, None),
            (1, 0, json.dumps(send), False, "timestamp"),
            (1, 1, json.dumps({"msg_id": "m1", "forever": True}), True, None),
            (1, 1, json.dumps({"msg_id": "m1", "forever": "true"}), False,
             "forever"),
            (1, 2, "{}", True, None),
            (1, 2, "", False, None),
            (2, 0, "{}", True, None),
            (2, 1, "{}", True, None),
            (2, 2, "{}", False, None),
            (3, 0, json.dumps({"message_id": ""}), True, None),
            (3, 0, json.dumps({"message_id": 3}), False, "message_id"),
        ]
        refused = 0
        keys = {}
        for type_id, action, text, accepted, key in table:
            lib.KEVDAViewModelHandle(handles[type_id], action, text.encode())
            refused += 0 if accepted else 1
            if key:
                keys[KEY_ERROR + key] = keys.get(KEY_ERROR + key, 0) + 1
        # The accepted send reached the page: its list fills 2000 ms later.
        self.assertTrue(states.wait_for(
            "messages", {"conversation_id": "c1",
                         "messages": [{"content": "hi", "msg_id": "m1"}]}))
        self.assertTrue(states.wait_for("title", texts["count"]))
        self.assertTrue(states.wait_for("send_button_enabled", True))
        for handle in (page, panel, item):
            self.assertTrue(lib.KEVDAViewModelRelease(handle))
        self.texts = texts
        return {REFUSED: refused,
                "invalid model type: 10": 1,
                "parser json to TV::Example::ExampleViewModelStub::"
                "PickImageArgs error": 1,
                "can not find struct_name by action_id:2": 1,
                **keys}

    @staticmethod
    def logs(root):
        reader = os.environ["DWELP_READER"]
        text = []
        for top in ("data", "tmp"):
            for folder, _dirs, files in os.walk(os.path.join(root, top)):
                for name in files:
                    if name.endswith(".dwelp"):
                        text.append(subprocess.run(
                            [reader, os.path.join(folder, name)],
                            capture_output=True, text=True, errors="replace",
                            timeout=30).stdout)
        return "\n".join(text)


if __name__ == "__main__":
    unittest.main()
