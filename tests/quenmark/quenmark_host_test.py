#!/usr/bin/env python3
"""Drives the exported functions of libquenmark from another language: loads
the library with ctypes, starts it the way the shell does (data strings, then
InitKevda in a private folder tree), makes a business-model call, waits for an
asynchronous answer, observes a view-model state and shuts down with
UnInitKevda.

QUENMARK_HOST_LIB names the test host library: libquenmark's code and
exported functions, with hooks that put the test's models in place of the
built-in ones.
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

WAIT_SECONDS = 30

JSON_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.c_void_p)
RELEASE = ctypes.CFUNCTYPE(None, ctypes.c_void_p)
SECOND_INSTANCE = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.c_uint32)


def load():
    host = ctypes.CDLL(os.environ["QUENMARK_HOST_LIB"], mode=ctypes.RTLD_GLOBAL)
    lib = host
    host.QuenmarkHostForTestStart.restype = ctypes.c_bool
    host.QuenmarkHostForTestStop.restype = None

    lib.SetDataString.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    lib.SetDataString.restype = None
    lib.GetDataString.argtypes = [ctypes.c_char_p]
    lib.GetDataString.restype = ctypes.c_char_p
    lib.InitKevda.argtypes = [SECOND_INSTANCE]
    lib.InitKevda.restype = None
    lib.UnInitKevda.argtypes = []
    lib.UnInitKevda.restype = None

    lib.KEVDABizModelCall.argtypes = [ctypes.c_char_p, ctypes.c_int,
                                      ctypes.c_char_p,
                                      ctypes.POINTER(ctypes.c_char_p)]
    lib.KEVDABizModelCall.restype = ctypes.c_bool
    lib.KEVDABizModelAsyncCall.argtypes = [ctypes.c_char_p, ctypes.c_int,
                                           ctypes.c_char_p, JSON_CALLBACK,
                                           ctypes.c_void_p]
    lib.KEVDABizModelAsyncCall.restype = ctypes.c_bool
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
    return host, lib


class Receiver:
    """One callback context: the texts it got and whether it was released."""

    def __init__(self, lib):
        self.lock = threading.Lock()
        # Told of every text, for the waits below.
        self.changed = threading.Condition(self.lock)
        self.texts = []
        self.got_text = threading.Event()
        self.released = threading.Event()
        self.release_count = 0
        # Kept referenced for as long as the library may call them.
        self.on_text = JSON_CALLBACK(self._on_text)
        self.on_release = RELEASE(self._on_release)
        self.descriptor = lib.KEVDACreateArcDescriptor(None, self.on_release)

    def _on_text(self, text, _ctx):
        with self.lock:
            self.texts.append(text.decode("utf-8"))
            self.changed.notify_all()
        self.got_text.set()

    def _on_release(self, _ctx):
        with self.lock:
            self.release_count += 1
        self.released.set()

    def snapshot(self):
        with self.lock:
            return list(self.texts)

    def wait_for(self, predicate):
        """Whether `predicate` of the texts so far held within the wait,
        asked again as each text arrives (on the library's main looper)."""
        with self.changed:
            return self.changed.wait_for(
                lambda: predicate(list(self.texts)), WAIT_SECONDS)

    def wait_for_texts(self, count):
        """The texts once there are `count` of them, or what there is after
        the wait."""
        self.wait_for(lambda texts: len(texts) >= count)
        return self.snapshot()


class QuenmarkHostTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # A private tree: the single-instance guard and every file of the
        # stack stay inside it.
        cls.root = tempfile.mkdtemp(prefix="quenmark_host_")
        # After tearDownClass, and also when the set-up fails half-way.
        cls.addClassCleanup(shutil.rmtree, cls.root, ignore_errors=True)
        for name in ("HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                     "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"):
            path = os.path.join(cls.root, name.lower())
            os.makedirs(path, mode=0o700)
            os.environ[name] = path
        cls.host, cls.lib = load()
        for key, value in (
                ("dkey_root_data_dir", os.path.join(cls.root, "data")),
                ("dkey_temp_dir", os.path.join(cls.root, "tmp")),
                ("dkey_has_devtools", "false"),
                # A number: under the preloaded sanitizer a C++ exception in
                # the library cannot be thrown (its runtime finds no
                # __cxa_throw in the uninstrumented interpreter).
                ("dkey_env_type", "0"),
                ("dkey_app_full_version", "2.1.0.7")):
            cls.lib.SetDataString(key.encode(), value.encode())
        cls.second_instance = SECOND_INSTANCE(lambda _data, _size: None)
        cls.lib.InitKevda(cls.second_instance)
        assert cls.host.QuenmarkHostForTestStart()

    @classmethod
    def tearDownClass(cls):
        cls.host.QuenmarkHostForTestStop()
        cls.lib.UnInitKevda()

    def test_start_up_filled_the_store(self):
        # The store's own device strings exist only after InitKevda.
        self.assertTrue(self.lib.GetDataString(b"dkey_os_version"))
        self.assertEqual(self.lib.GetDataString(b"dkey_app_full_version"),
                         b"2.1.0.7")

    def test_synchronous_call_and_refusals(self):
        answer = ctypes.c_char_p()
        self.assertTrue(self.lib.KEVDABizModelCall(
            b"kCommon", 1, b'{"window_name":"main"}', ctypes.byref(answer)))
        self.assertEqual(json.loads(answer.value.decode()),
                         {"echo": {"window_name": "main"}})
        for name, args in ((b"kNoSuchModel", None), (b"kCommon", b"{oops")):
            self.assertFalse(self.lib.KEVDABizModelCall(name, 1, args, None))

    def test_asynchronous_answer_arrives_once_then_releases(self):
        receiver = Receiver(self.lib)
        self.assertTrue(self.lib.KEVDABizModelAsyncCall(
            b"kCommon", 1, b"[1,2]", receiver.on_text, receiver.descriptor))
        self.assertTrue(receiver.got_text.wait(WAIT_SECONDS))
        self.assertTrue(receiver.released.wait(WAIT_SECONDS))
        self.assertEqual([json.loads(t) for t in receiver.snapshot()],
                         [{"echo": [1, 2]}])
        self.assertEqual(receiver.release_count, 1)

        refused = Receiver(self.lib)
        self.assertFalse(self.lib.KEVDABizModelAsyncCall(
            b"kNoSuchModel", 1, None, refused.on_text, refused.descriptor))
        self.assertEqual(refused.release_count, 1)  # before the call returned
        self.assertEqual(refused.snapshot(), [])

    def test_chat_door_answers_json_or_refuses(self):
        lib = self.lib
        cases = (
            (15, b'{"is_temporary_mode":true}', {}),
            (16, None, {"is_temporary_mode": True}),
            (15, b'{"is_temporary_mode":false}', {}),
            (8, b'{"conversation_id":"nobody"}',
             {"conversation": {"state": 0, "has_more_message": False,
                               "is_end_conv": False}}),
            (15, b'{"is_temporary_mode":1}', None),  # the key's type
            (8, b'{}', None),  # the key is missing
            (8, b'{"conversation_id":"a/b"}', None),
            (8, b'{"conversation_id":"' + b"x" * 129 + b'"}', None),
            (8, b'{"conversation_id":"c1","p":"' + b"x" * (1 << 20) + b'"}',
             None),
            (0, b'{"conversation_id":"c1"}', None),  # asynchronous
        )
        for method, args, expected in cases:
            with self.subTest(method=method, args=(args or b"")[:40]):
                answer = ctypes.c_char_p()
                ok = lib.KEVDABizModelCall(b"kChat", method, args,
                                           ctypes.byref(answer))
                if expected is None:
                    self.assertFalse(ok)
                else:
                    self.assertTrue(ok)
                    self.assertEqual(json.loads(answer.value.decode()),
                                     expected)
        # A type model the registry does not open to pages.
        self.assertFalse(lib.KEVDABizModelCall(b"kChatInputQuickBar", 4, b"{}", None))
        closed = Receiver(lib)
        self.assertFalse(lib.KEVDABizModelAsyncCall(
            b"kChatInputQuickBar", 4, b"{}", closed.on_text, closed.descriptor))
        self.assertEqual(closed.release_count, 1)
        # The opening of a bad id: refused, released before returning.
        bad = Receiver(lib)
        self.assertFalse(lib.KEVDABizModelAsyncCall(
            b"kChat", 20, b'{"conversation_id":"../x"}', bad.on_text,
            bad.descriptor))
        self.assertEqual(bad.release_count, 1)
        self.assertEqual(bad.snapshot(), [])

    def test_chat_door_subscriptions_one_per_token(self):
        lib = self.lib
        lib.KEVDABizModelSubscribe.argtypes = [
            ctypes.c_char_p, ctypes.c_uint32, ctypes.c_uint64, JSON_CALLBACK,
            ctypes.c_void_p]
        lib.KEVDABizModelSubscribe.restype = ctypes.c_bool
        lib.KEVDABizModelUnSubscribe.argtypes = [
            ctypes.c_char_p, ctypes.c_uint32, ctypes.c_uint64]
        lib.KEVDABizModelUnSubscribe.restype = ctypes.c_bool
        first, second = Receiver(lib), Receiver(lib)
        self.assertTrue(lib.KEVDABizModelSubscribe(
            b"kChat", 2, 77, first.on_text, first.descriptor))
        self.assertFalse(lib.KEVDABizModelSubscribe(
            b"kChat", 2, 77, second.on_text, second.descriptor))
        self.assertEqual(second.release_count, 1)
        self.assertFalse(lib.KEVDABizModelUnSubscribe(b"kChat", 2, 78))
        self.assertEqual(first.release_count, 0)
        self.assertTrue(lib.KEVDABizModelUnSubscribe(b"kChat", 2, 77))
        self.assertTrue(first.released.wait(WAIT_SECONDS))
        self.assertEqual(first.release_count, 1)
        self.assertFalse(lib.KEVDABizModelUnSubscribe(b"kChat", 2, 77))

    def test_view_model_state_follows_actions(self):
        handle = self.lib.KEVDAViewModelOf(1, 3)
        self.assertTrue(handle)
        receiver = Receiver(self.lib)
        self.lib.KEVDAViewModelObserveState(handle, 5, receiver.on_text,
                                            receiver.descriptor)
        self.lib.KEVDAViewModelHandle(
            handle, 0,
            json.dumps({"conversation_id": "c1", "msg_id": "m1",
                        "message": "hello", "timestamp": 1}).encode())
        states = [json.loads(t)["messages"] for t in receiver.wait_for_texts(2)]
        self.assertEqual(len(states), 2)
        self.assertEqual(states[0]["messages"], [])
        self.assertEqual(states[1]["conversation_id"], "c1")
        self.assertEqual(states[1]["messages"],
                         [{"content": "hello", "msg_id": "m1"}])

        self.assertTrue(self.lib.KEVDAViewModelRelease(handle))
        self.assertFalse(self.lib.KEVDAViewModelRelease(handle))
        # The view model ends on the main looper, and its observer with it.
        self.assertTrue(receiver.released.wait(WAIT_SECONDS))
        self.assertEqual(receiver.release_count, 1)

    def test_observing_hands_over_the_current_value_before_returning(self):
        # A page reads its state right after observing it: the current value
        # (or the refusal of an id the adapter does not know, which releases
        # the context) is there when the call returns, not a looper turn
        # later.
        handle = self.lib.KEVDAViewModelOf(7, 3)
        self.assertTrue(handle)
        known, unknown = Receiver(self.lib), Receiver(self.lib)
        self.lib.KEVDAViewModelObserveState(handle, 0, known.on_text,
                                            known.descriptor)
        self.assertEqual([json.loads(t) for t in known.snapshot()],
                         [{"is_streaming": False}])
        self.assertEqual(known.release_count, 0)
        self.lib.KEVDAViewModelObserveState(handle, 3, unknown.on_text,
                                            unknown.descriptor)
        self.assertEqual(unknown.release_count, 1)
        self.assertEqual(unknown.snapshot(), [])
        self.assertTrue(self.lib.KEVDAViewModelRelease(handle))
        self.assertTrue(known.released.wait(WAIT_SECONDS))
        self.assertEqual(known.release_count, 1)
        self.assertEqual(len(known.snapshot()), 1)

    def test_chat_adapters_write_json_and_release_each_context_once(self):
        markdown = self.lib.KEVDAViewModelOf(7, 3)
        chat_list = self.lib.KEVDAViewModelOf(4, 3)
        item = self.lib.KEVDAViewModelOf(6, 3)
        self.assertTrue(markdown)
        self.assertTrue(chat_list)
        self.assertTrue(item)
        # (view model, state id) -> the first value the page gets, or None
        # for an id outside the adapter's table.
        cases = [
            (markdown, 0, {"is_streaming": False}),
            (markdown, 1, {"markdown": {
                "markdown": "", "msg_id": "",
                "version": {"_value": "0", "_type": "int64"}}}),
            (markdown, 2, {"replace_data_list": {"replace_data_list": []}}),
            (markdown, 3, None),
            (markdown, -1, None),
            (chat_list, 3, {"is_loading_earlier_more": False}),
            (chat_list, 5, None),
            (item, 0, {"entities": {"entities": []}}),
            (item, 7, None),
        ]
        observed = []
        for handle, state, _ in cases:
            receiver = Receiver(self.lib)
            self.lib.KEVDAViewModelObserveState(handle, state, receiver.on_text,
                                                receiver.descriptor)
            observed.append(receiver)
        for (handle, state, first), receiver in zip(cases, observed):
            with self.subTest(state=state, handle=handle):
                if first is None:
                    # Released at once, never called.
                    self.assertTrue(receiver.released.wait(WAIT_SECONDS))
                    self.assertEqual(receiver.snapshot(), [])
                    continue
                texts = receiver.wait_for_texts(1)
                self.assertEqual(json.loads(texts[0]), first)
                self.assertEqual(receiver.release_count, 0)
        # A refused action changes no state and calls no callback.
        self.lib.KEVDAViewModelHandle(markdown, 0, b'{"conversation_id":"c"}')
        self.lib.KEVDAViewModelHandle(markdown, 9, b"{}")

        self.assertTrue(self.lib.KEVDAViewModelRelease(markdown))
        self.assertTrue(self.lib.KEVDAViewModelRelease(chat_list))
        self.assertTrue(self.lib.KEVDAViewModelRelease(item))
        for receiver in observed:
            self.assertTrue(receiver.released.wait(WAIT_SECONDS))
            for text in receiver.snapshot():
                json.loads(text)
        for (_, _, first), receiver in zip(cases, observed):
            self.assertEqual(receiver.release_count, 1)
            self.assertEqual(len(receiver.snapshot()), 0 if first is None else 1)


    def test_photo_correct_adapter_writes_json_and_refuses_bad_actions(self):
        handle = self.lib.KEVDAViewModelOf(51, 3)
        self.assertTrue(handle)
        sub_title = Receiver(self.lib)
        outside = Receiver(self.lib)
        self.lib.KEVDAViewModelObserveState(handle, 0, sub_title.on_text,
                                            sub_title.descriptor)
        self.lib.KEVDAViewModelObserveState(handle, 1, outside.on_text,
                                            outside.descriptor)
        self.assertEqual([json.loads(t) for t in sub_title.wait_for_texts(1)],
                         [{"subTitle": ""}])
        # Released at once, never called.
        self.assertTrue(outside.released.wait(WAIT_SECONDS))
        self.assertEqual(outside.snapshot(), [])
        # Refused: a missing key, a number for a string, no object, an id
        # outside the table. Accepted: action 0 with every key (signed out,
        # its fetch fails and nothing is shown).
        for action, text in (
                (1, {"conversation_id": "c", "message_id": "m",
                     "img_url": "u"}),
                (0, {"conversation_id": 1, "message_id": "m", "img_url": "u",
                     "trace_id": "t"}),
                (0, ["c", "m", "u", "t"]),
                (2, {}),
                (0, {"conversation_id": "c", "message_id": "m", "img_url": "",
                     "trace_id": "t"})):
            with self.subTest(action=action, text=text):
                self.lib.KEVDAViewModelHandle(handle, action,
                                              json.dumps(text).encode())
        self.assertTrue(self.lib.KEVDAViewModelRelease(handle))
        self.assertTrue(sub_title.released.wait(WAIT_SECONDS))
        self.assertEqual([json.loads(t) for t in sub_title.snapshot()],
                         [{"subTitle": ""}])
        self.assertEqual(sub_title.release_count, 1)
        self.assertEqual(outside.release_count, 1)

    def test_photo_answer_adapters_hand_over_or_refuse(self):
        pane = self.lib.KEVDAViewModelOf(8, 3)
        bar = self.lib.KEVDAViewModelOf(11, 3)
        self.assertTrue(pane)
        self.assertTrue(bar)
        # (view model, state id) -> the first value the page gets, or None
        # for an id outside the adapter's table.
        cases = [
            (pane, 3, {"like_feedback_wnd": {
                "visible": False,
                "server_index": {"_value": "-1", "_type": "int64"},
                "content_index": {"_value": "-1", "_type": "int32"},
                "trace_id": "", "conversation_id": ""}}),
            (pane, 6, {"is_recording": False}),
            (pane, 7, None),
            (bar, 2, {"init_input_state": {"mode": 0, "text": ""}}),
            (bar, 3, None),
        ]
        observed = []
        for handle, state, _ in cases:
            receiver = Receiver(self.lib)
            self.lib.KEVDAViewModelObserveState(handle, state, receiver.on_text,
                                                receiver.descriptor)
            observed.append(receiver)
        for (_, state, first), receiver in zip(cases, observed):
            with self.subTest(state=state):
                if first is None:
                    self.assertTrue(receiver.released.wait(WAIT_SECONDS))
                    self.assertEqual(receiver.snapshot(), [])
                else:
                    self.assertEqual(json.loads(receiver.wait_for_texts(1)[0]),
                                     first)
        recording, bar_input = observed[1], observed[3]

        # Refused: a number for the conversation, a number for the flag; the
        # pane stays inactive, so binding it changes nothing either.
        self.lib.KEVDAViewModelHandle(pane, 0, b'{"conversation_id":5}')
        self.lib.KEVDAViewModelHandle(bar, 4, b'{"is_recording":1}')
        self.lib.KEVDAViewModelHandle(pane, 2, b"{}")
        # Handed over: the input of "S" saved with the mode as the text "2".
        self.lib.KEVDAViewModelHandle(
            bar, 3,
            b'{"conversation_id":"S","input_state":{"mode":"2","text":"t"}}')
        self.lib.KEVDAViewModelHandle(pane, 0, b'{"conversation_id":"S"}')
        self.lib.KEVDAViewModelHandle(pane, 2, b"{}")
        self.lib.KEVDAViewModelHandle(bar, 4, b'{"is_recording":true}')
        self.assertEqual(json.loads(bar_input.wait_for_texts(2)[-1]),
                         {"init_input_state": {"mode": 2, "text": "t"}})
        self.assertEqual([json.loads(t) for t in recording.wait_for_texts(2)],
                         [{"is_recording": False}, {"is_recording": True}])
        self.assertEqual(len(bar_input.snapshot()), 2)

        self.assertTrue(self.lib.KEVDAViewModelRelease(pane))
        self.assertTrue(self.lib.KEVDAViewModelRelease(bar))
        for receiver in observed:
            self.assertTrue(receiver.released.wait(WAIT_SECONDS))
            self.assertEqual(receiver.release_count, 1)

    def log_text(self):
        """The decoded text of the library's log files so far."""
        reader = os.environ["DWELP_READER"]
        text = []
        for folder, _dirs, files in os.walk(os.path.join(self.root, "data")):
            for name in files:
                if name.endswith(".dwelp"):
                    text.append(subprocess.run(
                        [reader, os.path.join(folder, name)],
                        capture_output=True, text=True, errors="replace",
                        timeout=30).stdout)
        return "\n".join(text)

    def pass_the_main_looper(self, handle):
        """Returns once the library's main looper has handled every action
        posted before this call, and their lines are in the log: an action
        without parameters is refused on that looper, after those, with a
        line of its own."""
        marker = "KEVDAViewModelHandle without params"
        before = self.log_text().count(marker)
        self.lib.KEVDAViewModelHandle(handle, 0, None)
        deadline = time.monotonic() + WAIT_SECONDS
        while self.log_text().count(marker) <= before:
            self.assertLess(time.monotonic(), deadline,
                            "the main looper did not reach the marker")
            time.sleep(0.05)

    def test_chat_menu_adapters_accept_or_refuse(self):
        lib = self.lib
        handles = {t: lib.KEVDAViewModelOf(t, 3) for t in (5, 9, 12, 13, 14)}
        for view_type, handle in handles.items():
            self.assertTrue(handle, view_type)
        # Type 16's view model is made as well now that it is bound.
        new_context = lib.KEVDAViewModelOf(16, 3)
        self.assertTrue(new_context)
        self.assertTrue(lib.KEVDAViewModelRelease(new_context))

        # (type, state) -> the name of the one member of its first value, or
        # None for an id outside the adapter's table.
        states = [(5, 0, "q_text"), (5, 1, "checkbox_state"), (5, 2, None),
                  (9, 0, "buttons"), (9, 1, "copy_text"), (9, 2, "like_data"),
                  (9, 3, "dislike_data"), (9, 4, "toast"), (9, 5, None),
                  (12, 0, "buttons"), (12, 1, "copy_text"), (12, 2, "toast"),
                  (12, 3, None), (13, 0, "buttons"), (13, 1, "like_data"),
                  (13, 2, "dislike_data"), (13, 3, "copy_text"),
                  (13, 4, "toast"), (13, 5, None), (14, 0, "selected_data"),
                  (14, 1, None), (14, -1, None)]
        observed = []
        for view_type, state, _ in states:
            receiver = Receiver(lib)
            lib.KEVDAViewModelObserveState(handles[view_type], state,
                                           receiver.on_text,
                                           receiver.descriptor)
            observed.append(receiver)
        for (view_type, state, name), receiver in zip(states, observed):
            with self.subTest(view_type=view_type, state=state):
                if name is None:
                    # Released at once, never called.
                    self.assertTrue(receiver.released.wait(WAIT_SECONDS))
                    self.assertEqual(receiver.snapshot(), [])
                    continue
                texts = receiver.wait_for_texts(1)
                self.assertTrue(texts)
                self.assertEqual(list(json.loads(texts[0])), [name])

        # (type, action, text) -> the refusal's own line, "" for a refusal
        # with no line of its own, or None for an accepted action.
        binding = {"conversation_id": "c1", "msg_id": "a1",
                   "content_index": 0, "item_index": -1}
        actions = [
            (5, 0, {"conversation_id": "c1", "id": "a1", "item_index": "2"},
             None),
            (5, 0, {"conversation_id": "c1", "item_index": 2},
             "parser json key error,key name:id"),
            (5, 2, {"checked": 1}, ""),
            (5, 2, {"checked": True}, None),
            (9, 0, binding, None),
            (9, 0, {"conversation_id": "c1", "msg_id": "a1",
                    "content_index": 0},
             "parser json key error,key name:item_index"),
            # A negative number's text is its unsigned 32-bit value.
            (9, 2, {"id": "-1"}, None),
            (9, 2, {"id": "-1x"}, "parser json key error,key name:id"),
            (9, 2, {"id": 0}, None),
            (9, 3, {"panel_type": 1}, None),
            (9, 5, {}, "can not find struct_name by action_id:5"),
            (12, 0, binding, None),
            (12, 2, {"id": "x"}, "parser json key error,key name:id"),
            (13, 0, binding, None),
            (13, 2, {"id": 4}, None),
            (13, 3, {}, "can not find struct_name by action_id:3"),
            (14, 0, {"conversation_id": "c1"}, None),
            (14, 0, {"conversation_id": 7},
             "parser json key error,key name:conversation_id"),
            (14, 1, [], ""),
            (14, 2, {}, None),
        ]
        lines = {}
        for *_, line in actions:
            if line:
                lines[line] = lines.get(line, 0) + 1

        def counts():
            text = self.log_text()
            return (text.count("HandleVmActionInternal error;"),
                    {line: text.count(line) for line in lines})
        # The cases before this one refused actions of their own: only what
        # is added from here counts.
        self.pass_the_main_looper(handles[5])
        errors_before, seen_before = counts()
        for view_type, action, text, _ in actions:
            lib.KEVDAViewModelHandle(handles[view_type], action,
                                     json.dumps(text).encode())
        refused = sum(1 for *_, line in actions if line is not None)
        # Every action has been handled, so an accepted action that was
        # refused after all would show as one error too many.
        self.pass_the_main_looper(handles[5])
        errors, seen = counts()
        self.assertEqual(errors - errors_before, refused)
        self.assertEqual({line: seen[line] - seen_before[line]
                          for line in lines}, lines)

        for handle in handles.values():
            self.assertTrue(lib.KEVDAViewModelRelease(handle))
        for receiver in observed:
            self.assertTrue(receiver.released.wait(WAIT_SECONDS))
            self.assertEqual(receiver.release_count, 1)
            for text in receiver.snapshot():
                json.loads(text)


    def test_tips_and_extras_adapters_accept_or_refuse(self):
        lib = self.lib
        handles = {t: lib.KEVDAViewModelOf(t, 3) for t in (15, 16, 17, 46, 47)}
        for view_type, handle in handles.items():
            self.assertTrue(handle, view_type)
        # Type 45 has an adapter and no view model.
        self.assertFalse(lib.KEVDAViewModelOf(45, 3))

        # (type, state) -> the first value, or None for an id outside the
        # adapter's table.
        int32_zero = {"_value": "0", "_type": "int32"}
        states = [
            (15, 0, {"tips": ""}), (15, 1, None),
            (16, 0, {"type": 0}), (16, 1, None),
            (17, 0, {"tips": {"type": 0}}), (17, 1, {"toast": {"type": 0}}),
            (17, 2, None),
            (46, 0, {"edit_state": {"is_editing": False, "url": "",
                                    "width": int32_zero,
                                    "height": int32_zero,
                                    "index": int32_zero}}),
            (46, 1, None),
            (47, 2, {"pop_self": False}),
            (47, 5, {"alert_state": {
                "id": {"_value": "0", "_type": "int64"}, "visible": False,
                "title": "", "content": "", "positive_btn_text": "",
                "negative_btn_text": ""}}),
            (47, 6, None),
        ]
        observed = []
        for view_type, state, _ in states:
            receiver = Receiver(lib)
            lib.KEVDAViewModelObserveState(handles[view_type], state,
                                           receiver.on_text,
                                           receiver.descriptor)
            observed.append(receiver)
        for (view_type, state, value), receiver in zip(states, observed):
            with self.subTest(view_type=view_type, state=state):
                if value is None:
                    self.assertTrue(receiver.released.wait(WAIT_SECONDS))
                    self.assertEqual(receiver.snapshot(), [])
                    continue
                texts = receiver.wait_for_texts(1)
                self.assertTrue(texts)
                self.assertEqual(json.loads(texts[0]), value)

        # (type, action, text) -> the refusal's own line, "" for a refusal
        # with no line of its own, or None for an accepted action.
        bind = {"c_id": "no-such", "msg_id": "m"}
        actions = [
            (15, 0, dict(bind, content_index=2, entity_id=4294967296), None),
            (15, 0, dict(bind, content_index="2", entity_id="4294967296"),
             None),
            (15, 0, dict(bind, content_index=2,
                         entity_id={"_value": "1", "_type": "int64"}),
             "parser json key error,key name:entity_id"),
            (15, 1, [], ""),
            (15, 2, {}, "can not find struct_name by action_id:2"),
            (16, 0, bind, None),
            (16, 0, {"c_id": "c"}, "parser json key error,key name:msg_id"),
            (17, 0, {"c_id": "", "msg_id": ""}, None),
            (17, 0, {"msg_id": "m"}, "parser json key error,key name:c_id"),
            (17, 1, {"any": 1}, None),
            (17, 2, None, ""),
            (17, 3, {}, "can not find struct_name by action_id:3"),
            (46, 0, {}, "can not find struct_name by action_id:0"),
            (47, 0, {"native_id": "12345"}, None),
            (47, 0, {"native_id": 12345}, None),
            (47, 0, {"native_id": True},
             "parser json key error,key name:native_id"),
            (47, 3, {"id": 1, "action": "4294967295"}, None),
            (47, 3, {"id": 1, "action": "4294967296"},
             "parser json key error,key name:action"),
            (47, 4, {}, "can not find struct_name by action_id:4"),
        ]
        lines = {}
        for *_, line in actions:
            if line:
                lines[line] = lines.get(line, 0) + 1

        def counts():
            text = self.log_text()
            return (text.count("HandleVmActionInternal error;"),
                    {line: text.count(line) for line in lines})
        self.pass_the_main_looper(handles[15])
        errors_before, seen_before = counts()
        for view_type, action, text, _ in actions:
            lib.KEVDAViewModelHandle(handles[view_type], action,
                                     json.dumps(text).encode())
        refused = sum(1 for *_, line in actions if line is not None)
        self.pass_the_main_looper(handles[15])
        errors, seen = counts()
        self.assertEqual(errors - errors_before, refused)
        self.assertEqual({line: seen[line] - seen_before[line]
                          for line in lines}, lines)

        for handle in handles.values():
            self.assertTrue(lib.KEVDAViewModelRelease(handle))
        for receiver in observed:
            self.assertTrue(receiver.released.wait(WAIT_SECONDS))
            self.assertEqual(receiver.release_count, 1)

if __name__ == "__main__":
    unittest.main()
