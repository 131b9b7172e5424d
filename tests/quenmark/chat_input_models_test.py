#!/usr/bin/env python3
"""Drives the chat input box's view models (types 42, 43, 44 and 48) in
libquenmark itself from a host process, the way the chat page does through
the exports, in a private folder tree: one table of action texts, accepted
or refused (read back from the log files with the project's reader after
the stack has stopped), and the JSON of every state; types 43 and 44 have
none, so their observations are released at once.

QUENMARK_LIB names libquenmark.so; DWELP_READER the log reader.
"""
import json
import threading
import unittest

from example_models_test import KEY_ERROR, REFUSED, RELEASE, States, run_stack


class Releases:
    """Counts the descriptors the library let go."""

    def __init__(self):
        self.lock = threading.Condition()
        self.count = 0
        self.release = RELEASE(self.on_release)

    def on_release(self, _ctx):
        with self.lock:
            self.count += 1
            self.lock.notify_all()

    def wait_for(self, wanted, seconds=20):
        with self.lock:
            return self.lock.wait_for(lambda: self.count >= wanted, seconds)


class ChatInputModelsTest(unittest.TestCase):
    def test_input_box_view_models_through_the_exports(self):
        expected, text = run_stack(self, "chat_input_models_", self.drive)
        for line, count in expected.items():
            self.assertEqual(text.count(line), count, line)
        # The page's typed text never reaches the log.
        self.assertNotIn("secret words", text)

    def drive(self, lib):
        handles = {t: lib.KEVDAViewModelOf(t, 3) for t in (42, 43, 44, 48)}
        for type_id, handle in handles.items():
            self.assertTrue(handle, type_id)
        strip, quick, released = States(), States(), Releases()
        for state in (0, 1):
            lib.KEVDAViewModelObserveState(
                handles[42], state, strip.callback,
                lib.KEVDACreateArcDescriptor(None, strip.release))
        for state in range(5):
            lib.KEVDAViewModelObserveState(
                handles[48], state, quick.callback,
                lib.KEVDACreateArcDescriptor(None, quick.release))
        for type_id in (43, 44):
            lib.KEVDAViewModelObserveState(
                handles[type_id], 0, strip.callback,
                lib.KEVDACreateArcDescriptor(None, released.release))
        self.assertTrue(released.wait_for(2))
        self.assertTrue(strip.wait_for(
            "input_recommend_list", {"type": 2, "input_recommend_items": []}))
        self.assertTrue(strip.wait_for("is_temporary_chat", False))
        self.assertTrue(quick.wait_for(
            "quick_view_pannied_items",
            {"chat_input_box_quick_view_pinned_items": []}))
        self.assertTrue(quick.wait_for(
            "user_pin_result",
            {"success": False, "msg": "", "skill_id": ""}))
        self.assertTrue(quick.wait_for(
            "user_pin_push_call_back", {"received_push": False}))

        # (type, action, text, accepted, refused key)
        table = [
            (43, 0, json.dumps({"new_state": 1}), True, None),
            (43, 1, json.dumps({"has_text": True, "text": "secret words",
                                "is_not_confirmed_input": False}), True, None),
            (43, 1, json.dumps({"has_text": 1, "text": "a",
                                "is_not_confirmed_input": False}), False,
             "has_text"),
            (43, 2, "{}", False, None),
            (44, 0, json.dumps({"search_type": 0}), True, None),
            (44, 0, json.dumps({"search_type": "off"}), False, "search_type"),
            (44, 1, "{}", False, None),
            # A refresh that is read would ask the server: only a refused one.
            (42, 0, json.dumps({"count": "x"}), False, "count"),
            (42, 1, json.dumps({"index": 0, "recommend_text": "t",
                                "recommend_id": "i", "recommend_type": 5}),
             True, None),
            (42, 1, json.dumps({"index": 0, "recommend_text": "t"}), False,
             "recommend_id"),
            (42, 2, "{}", True, None),
            (42, 3, "{}", True, None),
            (42, 4, "{}", False, None),
            (48, 0, json.dumps({"skill_id": "none", "is_cancel_top": False}),
             True, None),
            (48, 1, json.dumps({"show_count": "x"}), False, "show_count"),
            (48, 2, "{}", False, None),
        ]
        refused, keys = 0, {}
        for type_id, action, text, accepted, key in table:
            lib.KEVDAViewModelHandle(handles[type_id], action, text.encode())
            refused += 0 if accepted else 1
            if key:
                keys[KEY_ERROR + key] = keys.get(KEY_ERROR + key, 0) + 1
        # Net search off hides the strip again, whatever came before.
        self.assertTrue(strip.wait_for(
            "input_recommend_list", {"type": 2, "input_recommend_items": []}))
        for handle in handles.values():
            self.assertTrue(lib.KEVDAViewModelRelease(handle))
        return {REFUSED: refused,
                "can not find struct_name by action_id:2": 2,
                "can not find struct_name by action_id:1": 1,
                "can not find struct_name by action_id:4": 1,
                "HandleClickHotRecommend recommend_type: 5 error!": 1,
                **keys}


if __name__ == "__main__":
    unittest.main()
