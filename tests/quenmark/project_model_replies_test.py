#!/usr/bin/env python3
"""Drives "kProject" of libquenmark.so from a host process, as the shell
does, and checks the exact keys of its reply maps: {"success", "data",
"code", "msg"} for every answer, and the list data of the conversation-list
methods. Nobody is signed in, so the server is never reached: the list
methods answer with the model's (empty) list and the API client's refusal.

QUENMARK_LIB names libquenmark.so itself.
"""
import ctypes
import json
import os
import shutil
import sys
import tempfile
import threading
import unittest

WAIT_SECONDS = 30
JSON_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.c_void_p)
RELEASE = ctypes.CFUNCTYPE(None, ctypes.c_void_p)
SECOND_INSTANCE = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.c_uint32)
REPLY_KEYS = ["success", "data", "code", "msg"]


def load():
    lib = ctypes.CDLL(os.environ["QUENMARK_LIB"], mode=ctypes.RTLD_GLOBAL)
    lib.SetDataString.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    lib.SetDataString.restype = None
    lib.InitKevda.argtypes = [SECOND_INSTANCE]
    lib.InitKevda.restype = None
    lib.UnInitKevda.argtypes = []
    lib.UnInitKevda.restype = None
    lib.KEVDABizModelAsyncCall.argtypes = [ctypes.c_char_p, ctypes.c_int,
                                           ctypes.c_char_p, JSON_CALLBACK,
                                           ctypes.c_void_p]
    lib.KEVDABizModelAsyncCall.restype = ctypes.c_bool
    lib.KEVDACreateArcDescriptor.argtypes = [ctypes.c_void_p, RELEASE]
    lib.KEVDACreateArcDescriptor.restype = ctypes.c_void_p
    return lib


class Receiver:
    """One call's answers, as texts, and whether its context was released."""

    def __init__(self, lib):
        self.lock = threading.Lock()
        self.texts = []
        self.released = threading.Event()
        self.on_text = JSON_CALLBACK(self._on_text)
        self.on_release = RELEASE(lambda _ctx: self.released.set())
        self.descriptor = lib.KEVDACreateArcDescriptor(None, self.on_release)

    def _on_text(self, text, _ctx):
        with self.lock:
            self.texts.append(text.decode("utf-8"))

    def answers(self, count):
        for _ in range(WAIT_SECONDS * 20):
            with self.lock:
                if len(self.texts) >= count:
                    break
            threading.Event().wait(0.05)
        with self.lock:
            # The reply's own key order, as the host reads the text.
            return [json.loads(t, object_pairs_hook=lambda p: p)
                    for t in self.texts]


def keys(pairs):
    return [k for k, _ in pairs] if isinstance(pairs, list) else None


def value(pairs, key):
    return dict(pairs)[key]


class ProjectModelRepliesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="project_replies_")
        # After tearDownClass, and also when the set-up fails half-way.
        cls.addClassCleanup(shutil.rmtree, cls.root, ignore_errors=True)
        for name in ("HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                     "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"):
            path = os.path.join(cls.root, name.lower())
            os.makedirs(path, mode=0o700)
            os.environ[name] = path
        cls.lib = load()
        for key, val in (
                ("dkey_root_data_dir", os.path.join(cls.root, "data")),
                ("dkey_temp_dir", os.path.join(cls.root, "tmp")),
                ("dkey_has_devtools", "false"),
                ("dkey_env_type", "0")):
            cls.lib.SetDataString(key.encode(), val.encode())
        cls.second_instance = SECOND_INSTANCE(lambda _data, _size: None)
        cls.lib.InitKevda(cls.second_instance)

    @classmethod
    def tearDownClass(cls):
        cls.lib.UnInitKevda()

    def call(self, method, args):
        receiver = Receiver(self.lib)
        started = self.lib.KEVDABizModelAsyncCall(
            b"kProject", method, json.dumps(args).encode(), receiver.on_text,
            receiver.descriptor)
        return started, receiver

    def test_every_answer_has_exactly_the_four_keys(self):
        cases = (
            # method, arguments, started, data keys (None: null data)
            (22, {"project_id": ""}, True, ["list", "total_count"]),
            (22, {"project_id": "p", "force": True}, True,
             ["list", "total_count"]),
            (10, {"conversation_id": "c", "project_id": "",
                  "top_operate": 3}, False, None),
            (24, {"project_id": "p"}, False, None),
            (23, {"source_cids": [], "source_project_id": "a",
                  "target_project_id": "b", "operation_type": 1}, False,
             None),
            (26, {}, True, ["list", "total_count", "project_id"]),
            (21, {"project_id": "p1"}, True,
             ["list", "total_count", "project_id", "show_start_new_conv"]),
        )
        for method, args, started, data_keys in cases:
            with self.subTest(method=method, args=args):
                ok, receiver = self.call(method, args)
                self.assertEqual(ok, started)
                answers = receiver.answers(1)
                self.assertEqual(len(answers), 1)
                reply = answers[0]
                self.assertEqual(keys(reply), REPLY_KEYS)
                data = value(reply, "data")
                if data_keys is None:
                    self.assertIsNone(data)
                    self.assertEqual(value(reply, "code"), -1)
                    self.assertEqual(value(reply, "msg"), "")
                    self.assertIs(value(reply, "success"), False)
                else:
                    self.assertEqual(keys(data), data_keys)
                    self.assertEqual(value(data, "list"), [])
                self.assertTrue(receiver.released.wait(WAIT_SECONDS))

    def test_refused_numbers_never_answer(self):
        for method in (0, 7, 8, 9, 27):
            with self.subTest(method=method):
                ok, receiver = self.call(method, {})
                self.assertFalse(ok)
                self.assertTrue(receiver.released.wait(WAIT_SECONDS))
                self.assertEqual(receiver.answers(0), [])


if __name__ == "__main__":
    sys.exit(unittest.main(verbosity=2))
