#!/usr/bin/env python3
"""The model grants' check against the pages, on small packages of its own:
a table that matches its pages passes, and each way a page and the table can
drift apart fails the check with a line that names it."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                    "tools", "gen_permissions", "gen_model_grants.py")

MODEL_IDS = """// Generated.
export const CallMainViewModel = Object.freeze({
  "type": 19,
  "state": Object.freeze({})
});

export const ChatListViewModel = Object.freeze({
  "type": 4,
  "state": Object.freeze({})
});

export const ChatTypeModel = Object.freeze({
  "name": "kChat",
  "method": Object.freeze({})
});

export const CallBizModel = strictIds("kCall", {
  "name": "kCall",
  "sync": strictIds("kCall sync", {
    "SendMessage": 3
  }),
  "async": strictIds("kCall async", {}),
  "event": strictIds("kCall event", {
    "CallStatusChanged": 2
  })
});

export const PerformanceBizModel = strictIds("kPerformance", {
  "name": "kPerformance",
  "sync": strictIds("kPerformance sync", {
    "ReportCustomError": 1,
    "ReportPagePerformance": 3
  }),
  "async": strictIds("kPerformance async", {}),
  "event": strictIds("kPerformance event", {})
});
"""

# Every page loads theme.js (kPerformance's lag report); the call page
# also its view model and kCall; the tool bar nothing else.
PAGES = {
    "theme.js": """// PerformanceBizModel.sync.ReportCustomError is not sent.
const model = bridge.ids.PerformanceBizModel;
bridge.call(model, model.sync.ReportPagePerformance, {});
""",
    "bridge.js": "export function call() {}\n",
    "call.js": """import {CallBizModel, CallMainViewModel} from "./model-ids.js";
import {call} from "./bridge.js";
call(CallBizModel, CallBizModel.sync.SendMessage, {});
createViewModel(CallMainViewModel);
""",
    "call.html": '<script src="theme.js"></script>\n'
                 '<script type="module" src="call.js"></script>\n',
    "bar.html": '<script src="theme.js"></script>\n',
}

PERF = {"sync": ["ReportPagePerformance"]}


def table(call_row=None, bar_row=None):
    call = {"windows": ["main"], "pages": ["call.html"],
            "view_models": ["CallMainViewModel"],
            "biz_models": {"kCall": "all", "kPerformance": PERF}}
    bar = {"windows": ["sysmenu"], "pages": ["bar.html"],
           "biz_models": {"kPerformance": PERF}}
    call.update(call_row or {})
    bar.update(bar_row or {})
    return {"rows": [call, bar]}


class CheckTest(unittest.TestCase):
    def run_check(self, grants, pages):
        with tempfile.TemporaryDirectory() as root:
            package = os.path.join(root, "pages")
            os.makedirs(package)
            for name, text in pages.items():
                with open(os.path.join(package, name), "w") as f:
                    f.write(text)
            ids = os.path.join(root, "model-ids.js")
            with open(ids, "w") as f:
                f.write(MODEL_IDS)
            path = os.path.join(root, "grants.json")
            with open(path, "w") as f:
                json.dump(grants, f)
            out = os.path.join(root, "out", "model_grants.h")
            done = subprocess.run(
                [sys.executable, TOOL, "--grants", path, "--model-ids", ids,
                 "--pages", package, "--out", out],
                capture_output=True, text=True)
            return done.returncode, done.stderr, os.path.exists(out)

    def test_a_table_that_matches_its_pages_passes(self):
        code, err, written = self.run_check(table(), PAGES)
        self.assertEqual(code, 0, err)
        self.assertTrue(written)

    def test_each_drift_fails_and_writes_nothing(self):
        with_page = lambda **more: dict(PAGES, **more)
        cases = [
            ("a page creates a view model its window lacks",
             table(), with_page(**{"bar.html": PAGES["bar.html"] +
                                   '<script type="module" src="call.js"></script>\n'}),
             "window sysmenu: a page creates CallMainViewModel, not granted"),
            ("a view model is granted and no page uses it",
             table(bar_row={"view_models": ["ChatListViewModel"]}), PAGES,
             "window sysmenu: ChatListViewModel is granted and no page uses it"),
            ("a page calls a method its window lacks",
             table(), with_page(**{"theme.js": PAGES["theme.js"] +
                                   "call(model, model.sync.ReportCustomError);\n"}),
             "a page calls kPerformance sync ReportCustomError, not granted"),
            ("a shared model granted whole",
             table(bar_row={"biz_models": {"kPerformance": "all"}}), PAGES,
             "kPerformance is used by more than one window"),
            ("a method picked by a computed name",
             table(), with_page(**{"theme.js": PAGES["theme.js"] +
                                   "call(model, model.sync[name]);\n"}),
             "a page picks a sync of kPerformance by a computed name"),
            ("a page no row shows",
             table(), with_page(**{"tips.html": "<p>tips</p>\n"}),
             "tips.html: no window shows it"),
            ("a page links to one its row does not list",
             table(), with_page(**{"call.html": PAGES["call.html"] +
                                   '<a href="bar.html">bar</a>\n'}),
             "window main: shows bar.html (linked from its pages)"),
            ("a type model no row grants",
             table(), with_page(**{"call.js": PAGES["call.js"] +
                                   "import {ChatTypeModel as CHAT} from \"./model-ids.js\";\n"
                                   "call(CHAT, 1);\n"}),
             "window main: a page calls kChat, not granted"),
        ]
        for name, grants, pages, line in cases:
            with self.subTest(name):
                code, err, written = self.run_check(grants, pages)
                self.assertNotEqual(code, 0)
                self.assertIn(line, err)
                self.assertFalse(written)


if __name__ == "__main__":
    unittest.main()
