#!/usr/bin/env python3
"""Drives the memory pages' view models (types 38, 49 and 50: search, list
and switch) in libquenmark itself from a host process, the way the memory
page does through the exports, in a private folder tree with no server in
reach and nobody signed in: the states each page reads first, as JSON of the
names and shapes the page takes apart, one table of action texts, accepted
or refused (read back from the log files with the project's reader after the
stack has stopped), and every observation's descriptor let go once the view
models are released.

QUENMARK_LIB names libquenmark.so; DWELP_READER the log reader.
"""
import json
import unittest

# The modules, not their test cases: those would run here too.
import chat_input_models_test as chat_input
import example_models_test as example
from example_models_test import KEY_ERROR, REFUSED, States

SEARCH, LIST, SWITCH = 38, 49, 50
# The states of each page, as the page reads them by name.
STATES = {
    SEARCH: ["search_result", "is_loading_data", "has_more_data",
             "empty_view_visible", "error_view_visible", "toast"],
    LIST: ["memory_list", "memory_loading", "toast", "memory_info_url",
           "is_editing_mode", "empty_view_visible"],
    SWITCH: ["config_result", "is_loading"],
}


def has_value(states, key):
    """Whether `key` had a value within the wait."""
    with states.lock:
        return states.lock.wait_for(lambda: key in states.values,
                                    example.WAIT_SECONDS)


def args_error(view_model, record):
    return ("parser json to TV::Memory::%sViewModelStub::%sArgs error"
            % (view_model, record))


class MemoryPageModelsTest(unittest.TestCase):
    def test_memory_pages_through_the_exports(self):
        expected, text = example.run_stack(self, "memory_page_models_",
                                           self.drive)
        for line, count in expected.items():
            self.assertEqual(text.count(line), count, line)
        # A keyword the page typed never reaches the log.
        self.assertNotIn("private keyword", text)

    def drive(self, lib):
        handles = {t: lib.KEVDAViewModelOf(t, 3) for t in STATES}
        for type_id, handle in handles.items():
            self.assertTrue(handle, type_id)
        states = {t: States() for t in STATES}
        released = chat_input.Releases()
        observations = 0
        for type_id, names in STATES.items():
            for state in range(len(names)):
                lib.KEVDAViewModelObserveState(
                    handles[type_id], state, states[type_id].callback,
                    lib.KEVDACreateArcDescriptor(None, released.release))
                observations += 1
        # A state past the page's ones is refused; its descriptor goes at
        # once.
        lib.KEVDAViewModelObserveState(
            handles[LIST], len(STATES[LIST]), states[LIST].callback,
            lib.KEVDACreateArcDescriptor(None, released.release))
        self.assertTrue(released.wait_for(1))

        # What each page shows first, under the names it reads: every state
        # has a value at once, and with no server the list's first load
        # ends in the network toast.
        for type_id, names in STATES.items():
            for name in names:
                self.assertTrue(has_value(states[type_id], name),
                                (type_id, name))
        self.assertTrue(states[LIST].wait_for(
            "toast", {"type": 5, "message": "network error"}))
        listed = states[LIST].last("memory_list")
        self.assertEqual(listed["memory_list"], [])
        self.assertFalse(listed["has_more"])
        self.assertFalse(listed["is_select_all"])
        for count in ("total_count", "selected_total_count"):
            self.assertEqual(listed[count], {"_value": "0",
                                             "_type": "uint32"}, count)
        self.assertEqual(states[LIST].last("memory_loading"), {"type": 0})
        self.assertEqual(states[LIST].last("is_editing_mode"), False)
        self.assertEqual(states[SEARCH].last("search_result"),
                         {"result_list": [], "keyword": ""})
        self.assertEqual(states[SEARCH].last("toast"),
                         {"type": 0, "message": ""})
        for flag in ("is_loading_data", "has_more_data",
                     "empty_view_visible", "error_view_visible"):
            self.assertIs(states[SEARCH].last(flag), False, flag)
        self.assertEqual(states[SWITCH].last("config_result"), {
            "enable": False, "is_full": False, "description": "",
            "more_info_url": ""})
        self.assertIs(states[SWITCH].last("is_loading"), False)

        # (type, action, text, accepted, lines it writes once each)
        table = [
            # List page.
            (LIST, 0, "{}", True, []),
            (LIST, 0, "null", False, [args_error("MemoryList", "AllSelect")]),
            (LIST, 2, "[]", False, [args_error("MemoryList", "Delete")]),
            (LIST, 3, "7", False, [args_error("MemoryList", "LoadMore")]),
            (LIST, 1, json.dumps({"memory_id": ""}), True, []),
            (LIST, 1, "{}", False,
             [KEY_ERROR + "memory_id", args_error("MemoryList",
                                                  "SingleSelect")]),
            (LIST, 4, json.dumps({"memory_id": 12}), False,
             [KEY_ERROR + "memory_id", args_error("MemoryList",
                                                  "SingleDelete")]),
            (LIST, 5, json.dumps({"selected_memory_id": "m1", "enable": 1}),
             False, [KEY_ERROR + "enable", args_error("MemoryList",
                                                      "EnterEditingModel")]),
            (LIST, 5, json.dumps({"selected_memory_id": "",
                                  "enable": True}), True, []),
            (LIST, 6, "{}", False,
             ["can not find struct_name by action_id:6"]),
            # Search page.
            (SEARCH, 0, json.dumps({"keyword": "private keyword"}), True, []),
            (SEARCH, 0, "{}", False,
             [KEY_ERROR + "keyword", args_error("MemorySearch", "Search")]),
            (SEARCH, 3, json.dumps({"id": None}), False,
             [KEY_ERROR + "id", args_error("MemorySearch", "DeleteMemory")]),
            (SEARCH, 1, "[]", False, [args_error("MemorySearch", "LoadMore")]),
            (SEARCH, 2, "null", False, [args_error("MemorySearch",
                                                   "Refresh")]),
            (SEARCH, 4, "{}", True, []),
            (SEARCH, 5, "{}", False,
             ["can not find struct_name by action_id:5"]),
            # Switch.
            (SWITCH, 1, json.dumps({"anything": 1}), True, []),
            (SWITCH, 1, "null", False, [args_error("MemoryConfig",
                                                   "GetMemoryConfig")]),
            (SWITCH, 0, "", False, [args_error("MemoryConfig", "OpenSwitch")]),
            (SWITCH, 2, "{}", False,
             ["can not find struct_name by action_id:2"]),
        ]
        refused, lines = 0, {}
        for type_id, action, text, accepted, written in table:
            lib.KEVDAViewModelHandle(handles[type_id], action, text.encode())
            refused += 0 if accepted else 1
            for line in written:
                lines[line] = lines.get(line, 0) + 1
        # The accepted EnterEditingModel put the list in its editing mode;
        # the refused one before it left nothing behind.
        # The accepted AllSelect ticked the (empty) list; the accepted
        # EnterEditingModel found nothing to edit and said so, and neither
        # it nor the refused one before it entered the editing mode.
        self.assertTrue(states[LIST].wait_for("toast",
                                              {"type": 3, "message": ""}))
        self.assertTrue(states[LIST].last("memory_list")["is_select_all"])
        self.assertNotIn(True, states[LIST].values["is_editing_mode"])
        for handle in handles.values():
            self.assertTrue(lib.KEVDAViewModelRelease(handle))
        # Every observation's descriptor goes with its view model.
        self.assertTrue(released.wait_for(observations + 1))
        return {REFUSED: refused, **lines}


if __name__ == "__main__":
    unittest.main()
