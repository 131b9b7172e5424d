#!/usr/bin/env python3
"""Drives the call page's view models (types 19 to 23, 29, 32, 33, 34 and 36)
in libquenmark itself from a host process, the way the call page does through
the exports, in a private folder tree with no call running: every state's
first text as JSON under the name the page reads, one table of action texts
accepted or refused (read back from the log files with the project's reader
after the stack has stopped), the wrapper-only types 24 to 26 giving no
handle, and one release of the page's context per observation.

QUENMARK_LIB names libquenmark.so; DWELP_READER the log reader.
"""
import json
import threading
import unittest

# The modules, not their test cases: those would run here too.
import chat_input_models_test as chat_input
import example_models_test as example
from example_models_test import JSON_CALLBACK, KEY_ERROR, REFUSED

MAIN, BGM, TOOL_BAR, MIC, HANG_UP = 19, 20, 21, 22, 23
STATUS, BALL, DEBUG, TIMEOUT, RECOMMEND = 29, 32, 33, 34, 36
# The states of each view model, in id order, as the page reads them.
STATES = {
    MAIN: ["video_on", "subtitle_on", "recommend_visible", "position",
           "ui_style", "call_base_info", "toast_key", "toast_content"],
    BGM: ["style", "is_music_on", "is_visible", "is_video_on"],
    TOOL_BAR: ["extension_info"],
    MIC: ["state"],
    HANG_UP: ["haung_up_enable"],
    STATUS: ["state", "click_enable", "ui_style", "video_enable",
             "mic_ani_enable"],
    BALL: ["state", "subtitle_opened", "pulse_param", "ui_style", "visible"],
    DEBUG: ["send", "recv", "call_mode", "scene_type", "voice_interrupt",
            "ip", "debug_enable"],
    TIMEOUT: ["show_timeout_alert_info"],
    RECOMMEND: ["recommend_list", "recommend_visible"],
}
NO_STRUCT = "can not find struct_name by action_id:"


def refused(view_model, record):
    return ("parser json to TV::Call::%sViewModelStub::%sArgs error"
            % (view_model, record))


class Texts:
    """Every text the library handed one observation's callback, parsed or
    not."""

    def __init__(self):
        self.lock = threading.Condition()
        self.raw = []
        self.callback = JSON_CALLBACK(self.on_text)

    def on_text(self, text, _ctx):
        # Kept raw: an exception here would be lost inside ctypes.
        with self.lock:
            self.raw.append(text.decode("utf-8", errors="replace"))
            self.lock.notify_all()

    def wait_for(self, count):
        with self.lock:
            return self.lock.wait_for(lambda: len(self.raw) >= count,
                                      example.WAIT_SECONDS)


class CallPageModelsTest(unittest.TestCase):
    def test_call_page_through_the_exports(self):
        expected, text = example.run_stack(self, "call_page_models_",
                                           self.drive)
        for line, count in expected.items():
            self.assertEqual(text.count(line), count, line)

    def drive(self, lib):
        # No view model behind the subtitle adapters: no handle.
        for type_id in (24, 25, 26):
            self.assertFalse(lib.KEVDAViewModelOf(type_id, 3), type_id)
        handles = {t: lib.KEVDAViewModelOf(t, 3) for t in STATES}
        states = STATES
        for type_id, handle in handles.items():
            self.assertTrue(handle, type_id)
        released = chat_input.Releases()
        observed = {}
        for type_id, names in states.items():
            # One past the last state: nothing observed, the context goes at
            # once.
            for state in range(len(names) + 1):
                texts = Texts()
                lib.KEVDAViewModelObserveState(
                    handles[type_id], state, texts.callback,
                    lib.KEVDACreateArcDescriptor(None, released.release))
                observed[(type_id, state)] = texts
        past_ends = len(states)
        self.assertTrue(released.wait_for(past_ends))

        # Every state has its first value at once, one JSON object whose only
        # member is the state's name.
        for type_id, names in states.items():
            for state, name in enumerate(names):
                texts = observed[(type_id, state)]
                self.assertTrue(texts.wait_for(1), (type_id, name))
                value = json.loads(texts.raw[0])
                self.assertEqual(list(value), [name], (type_id, state))
        first = {(t, s): json.loads(observed[(t, s)].raw[0])
                 for t, names in states.items() for s in range(len(names))}
        self.assertEqual(first[(BALL, 2)]["pulse_param"],
                         {"_value": "0", "_type": "int32"})
        self.assertEqual(first[(TIMEOUT, 0)]["show_timeout_alert_info"],
                         {"type": 0})
        self.assertEqual(first[(RECOMMEND, 0)]["recommend_list"],
                         {"recommend_list": []})
        self.assertEqual(set(first[(MAIN, 5)]["call_base_info"]),
                         {"session_id", "voice_call_id"})
        self.assertIs(first[(DEBUG, 4)]["voice_interrupt"], False)
        self.assertIs(first[(DEBUG, 6)]["debug_enable"], False)
        for (type_id, state), texts in observed.items():
            if state == len(states[type_id]):
                self.assertEqual(texts.raw, [], (type_id, state))

        connect = json.dumps({"params": {
            "session_id": "s", "agent_id": "a", "voice_share": "abc",
            "is_temporary": 0, "voice_interrupt": "", "route_env": "",
            "project_id": "", "cms_id": "", "reconnect_if_not_join": True,
            "report_data": {"enter_type": 0, "widget_id": "",
                            "preview_page": ""}}})
        # (type, action, text, accepted, lines it writes once each)
        table = [
            # Main: accepted actions that need no call.
            (MAIN, 3, json.dumps({"toast_key": "2"}), True, []),
            (MAIN, 3, json.dumps({"toast_key": "abc"}), False,
             [KEY_ERROR + "toast_key", refused("CallMain", "ShowToast")]),
            (MAIN, 1, connect, False,
             [KEY_ERROR + "voice_share", KEY_ERROR + "params",
              refused("CallMain", "Connect")]),
            (MAIN, 1, json.dumps({"params": {"session_id": 5}}), False,
             [KEY_ERROR + "session_id", KEY_ERROR + "params",
              refused("CallMain", "Connect")]),
            (MAIN, 1, json.dumps({"params": "x"}), False,
             [KEY_ERROR + "params", refused("CallMain", "Connect")]),
            (MAIN, 0, json.dumps({"peer_url": "u"}), False,
             [KEY_ERROR + "model_path", refused("CallMain", "InitContext")]),
            (MAIN, 2, "[]", False, [refused("CallMain", "ClickReConnect")]),
            (MAIN, 2, "not json", False,
             [refused("CallMain", "ClickReConnect")]),
            (MAIN, 4, "{}", False, [NO_STRUCT + "4"]),
            (BGM, 1, json.dumps({"is_muisc_on": True}), True, []),
            (BGM, 1, json.dumps({"is_music_on": True}), False,
             [KEY_ERROR + "is_muisc_on",
              refused("CallBgm", "InitDefaultValue")]),
            (BGM, 0, "[1]", False, [refused("CallBgm", "SwitchMode")]),
            (TOOL_BAR, 0, "{}", False, [NO_STRUCT + "0"]),
            (MIC, 0, json.dumps({"audio_interruption": "true"}), False,
             [KEY_ERROR + "audio_interruption",
              refused("CallMic", "ClickMicButton")]),
            (MIC, 1, "{}", False, [NO_STRUCT + "1"]),
            (HANG_UP, 0, json.dumps({"type": True}), False,
             [KEY_ERROR + "type", refused("CallHangUp", "HangUp")]),
            (HANG_UP, 0, "{}", False,
             [KEY_ERROR + "type", refused("CallHangUp", "HangUp")]),
            (STATUS, 1, json.dumps({"enable": 1}), False,
             [KEY_ERROR + "enable",
              refused("CallStatus", "AudioInterrupt")]),
            (STATUS, 0, "null", False, [refused("CallStatus", "Click")]),
            (BALL, 0, "{}", False, [NO_STRUCT + "0"]),
            (DEBUG, 2, "{}", True, ["[call dbug vm], debug enable : 1"]),
            (DEBUG, 3, json.dumps({"ip": "10.0.0.9"}), True,
             ["[call dbug vm], ip : 10.0.0.9"]),
            (DEBUG, 3, json.dumps({"ip": 1}), False,
             [KEY_ERROR + "ip", refused("CallDebug", "SetIpConfig")]),
            (DEBUG, 4, json.dumps({"call_mode": "e2e"}), True, []),
            (DEBUG, 0, "[]", False, [refused("CallDebug", "UpdateSend")]),
            (DEBUG, 6, "{}", False, [NO_STRUCT + "6"]),
            (TIMEOUT, 0, json.dumps({"k": 1}), True, []),
            (TIMEOUT, 1, "0", False,
             [refused("CallTimeoutLogic", "ExitCall")]),
            (RECOMMEND, 0, json.dumps({"item_id": 42}), False,
             [KEY_ERROR + "item_id", refused("CallRecommend", "ClickItem")]),
            (RECOMMEND, 1, "[]", False,
             [refused("CallRecommend", "SwipeList")]),
            (RECOMMEND, 2, "{}", False, [NO_STRUCT + "2"]),
        ]
        refusals, lines = 0, {}
        for type_id, action, text, accepted, written in table:
            lib.KEVDAViewModelHandle(handles[type_id], action, text.encode())
            refusals += 0 if accepted else 1
            for line in written:
                lines[line] = lines.get(line, 0) + 1
        # The accepted settings reached the debug panel, each heard once.
        debug_enable = observed[(DEBUG, 6)]
        self.assertTrue(debug_enable.wait_for(2))
        self.assertEqual(json.loads(debug_enable.raw[1]),
                         {"debug_enable": True})
        self.assertTrue(observed[(DEBUG, 5)].wait_for(2))
        self.assertTrue(observed[(DEBUG, 2)].wait_for(2))
        for handle in handles.values():
            self.assertTrue(lib.KEVDAViewModelRelease(handle))
        # Every observation's context goes with its view model, once.
        observations = sum(len(names) for names in states.values())
        self.assertTrue(released.wait_for(past_ends + observations))
        # Every text any callback saw is JSON.
        for key, texts in observed.items():
            for raw in texts.raw:
                json.loads(raw)
        with released.lock:
            self.assertEqual(released.count, past_ends + observations)
        return {REFUSED: refusals, **lines}


if __name__ == "__main__":
    unittest.main()
