#!/usr/bin/env python3
"""The generator refuses tables that would make paths unreadable or wrong.

Each case changes the real table (idl/vomrex/property_paths.json) in one way
and expects the generator to stop with a message naming the fault; the real
table itself must go through.

  gen_vomrex_paths_test.py GENERATOR TABLE.json
"""

import copy
import json
import os
import subprocess
import sys
import tempfile
import unittest

GENERATOR = TABLE = None


def run(table):
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "t.json")
        with open(src, "w") as f:
            json.dump(table, f)
        return subprocess.run(
            [sys.executable, GENERATOR, src, os.path.join(tmp, "t.cc")],
            capture_output=True, text=True)


def with_path(table, **entry):
    t = copy.deepcopy(table)
    t["paths"].append(entry)
    return t


class GeneratorTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(TABLE) as f:
            cls.table = json.load(f)

    def test_real_table_goes_through(self):
        result = run(self.table)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_refusals(self):
        t = self.table
        cases = [
            ("listed twice",
             with_path(t, path="stream.%s.enabled", name="stream", kind="dict",
                       ops=["get"], does="x")),
            ("at most one %s",
             with_path(t, path="stream.%s.%s.x", name="stream", kind="bool",
                       ops=["get"], does="x")),
            ("needs a known prefix",
             with_path(t, path="%s.x", name="stream", kind="bool",
                       ops=["get"], does="x")),
            ("bad segment",
             with_path(t, path="stream.%s.Enabled", name="stream",
                       kind="bool", ops=["get"], does="x")),
            ("unknown kind",
             with_path(t, path="stream.%s.x", name="stream", kind="int",
                       ops=["get"], does="x")),
            ("update merges keys",
             with_path(t, path="stream.%s.x", name="stream", kind="bool",
                       ops=["update"], does="x")),
            ("keeps no value",
             with_path(t, path="stream.%s.x", name="stream", kind="bool",
                       ops=["get", "execute"], does="x")),
            ("a fixed path has no name",
             with_path(t, path="device.x", name="mic", kind="bool",
                       ops=["get"], does="x")),
            ("reads as",
             with_path(t, path="stream.x.enabled", kind="bool", ops=["get"],
                       does="x")),
            # Camera names come from the system and cannot be refused.
            ("are not added before use",
             with_path(t, path="device.camera.%s.codec.setting",
                       name="camera", kind="dict", ops=["get"], does="x")),
            # "stream.a.q.a.b" is both; neither knows more of it.
            ("read the same paths equally",
             with_path(with_path(t, path="stream.a.%s.b", name="stream",
                                 kind="bool", ops=["get"], does="x"),
                       path="stream.%s.a.b", name="stream", kind="bool",
                       ops=["get"], does="x")),
            ("does must say",
             with_path(t, path="stream.%s.x", name="stream", kind="bool",
                       ops=["get"])),
        ]
        for message, table in cases:
            with self.subTest(message):
                result = run(table)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(message, result.stderr)


if __name__ == "__main__":
    GENERATOR, TABLE = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1])
