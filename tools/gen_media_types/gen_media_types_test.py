#!/usr/bin/env python3
"""The generator refuses media-type tables that would serve a wrong type, and
writes the real one (idl/content/media_types.tsv) sorted for its binary
search.

  gen_media_types_test.py GENERATOR TABLE.tsv
"""

import os
import re
import subprocess
import sys
import tempfile
import unittest

GENERATOR = TABLE = None


def run(text):
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "t.tsv")
        out = os.path.join(tmp, "t.cc")
        with open(src, "w", encoding="utf-8") as f:
            f.write(text)
        done = subprocess.run([sys.executable, GENERATOR, src, out],
                              capture_output=True, text=True)
        written = None
        if os.path.exists(out):
            with open(out, encoding="utf-8") as f:
                written = f.read()
        return done, written


class GeneratorTest(unittest.TestCase):
    def test_refused_tables(self):
        cases = [
            ("a suffix given twice", "js\ttext/javascript\njs\ttext/plain\n",
             "given twice"),
            ("an upper-case suffix", "JS\ttext/javascript\n", "bad suffix"),
            ("a suffix with its dot", ".js\ttext/javascript\n", "bad suffix"),
            ("no tab", "js text/javascript\n", "suffix<TAB>type"),
            ("a type without a slash", "js\tjavascript\n", "bad type"),
            ("a type with a blank", "js\ttext/java script\n", "bad type"),
        ]
        for name, text, message in cases:
            with self.subTest(name):
                done, written = run(text)
                self.assertNotEqual(done.returncode, 0)
                self.assertIn(message, done.stderr)
                self.assertIsNone(written)

    def test_the_real_table_is_written_in_byte_order(self):
        with open(TABLE, encoding="utf-8") as f:
            done, written = run(f.read())
        self.assertEqual(done.returncode, 0, done.stderr)
        suffixes = re.findall(r'^    \{"([^"]+)", "[^"]+"\},$', written, re.M)
        self.assertGreater(len(suffixes), 1000)
        self.assertEqual(suffixes, sorted(suffixes))
        for row in ('{"js", "text/javascript"}', '{"css", "text/css"}',
                    '{"mjs", "application/javascript"}',
                    '{"woff", "application/font-woff"}',
                    '{"map", "text/plain"}', '{"html", "text/html"}'):
            self.assertIn(row, written)


if __name__ == "__main__":
    GENERATOR, TABLE = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1])
