#!/usr/bin/env python3
"""The layer check on small trees of its own: what it refuses, what it lets
through, and that it takes no list of exceptions."""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "kevda_layers.py")

ORDER = """\
# lower first
framework
util \\
  net
services/chat services/memory
services/conversation services/parental_verify
composition
"""

# A tree that follows ORDER: every include runs down the order; tests reach
# anything.
TREE = {
    "kevda/framework/runtime/runtime.h": "#include <string>\n",
    "kevda/util/store.cc": '#include "kevda/framework/runtime/runtime.h"\n'
                           '#include "kevda/generated/tables.h"\n',
    "kevda/net/socket.cc": '#include "kevda/framework/runtime/runtime.h"\n',
    "kevda/services/chat/chat.h": '#include "kevda/util/store.h"\n',
    "kevda/services/memory/memory.cc": '#include "kevda/net/socket.h"\n',
    "kevda/services/conversation/c.h": '#include "kevda/services/chat/chat.h"\n',
    "kevda/services/parental_verify/p.cc":
        '#include "kevda/services/chat/chat.h"\n',
    "kevda/composition/root.cc": '#include "kevda/services/chat/chat.h"\n'
                                 '#include "kevda/services/memory/memory.h"\n',
    # Tests and their helpers compose what they test.
    "kevda/framework/runtime/runtime_test.cc":
        '#include "kevda/composition/root.h"\n',
    "kevda/util/store_fixture_for_test.h":
        '#include "kevda/services/chat/chat.h"\n',
}


class LayerCheck(unittest.TestCase):
    def run_check(self, changes=None, order=ORDER, extra=()):
        with tempfile.TemporaryDirectory() as root:
            files = dict(TREE)
            files.update(changes or {})
            for path, text in files.items():
                if text is None:
                    continue
                full = os.path.join(root, path)
                os.makedirs(os.path.dirname(full), exist_ok=True)
                with open(full, "w") as f:
                    f.write(text)
            with open(os.path.join(root, "kevda", "layers.txt"), "w") as f:
                f.write(order)
            done = subprocess.run(
                [sys.executable, SCRIPT, "--root", root, *extra],
                capture_output=True, text=True, timeout=60)
            # Paths in the report are the tree's own.
            return done.returncode, done.stdout.replace(root + "/", "")

    def test_a_tree_that_follows_the_order_passes(self):
        status, out = self.run_check()
        self.assertEqual(status, 0, out)
        self.assertIn("every include follows", out)

    def test_includes_against_the_order_fail_with_file_line_and_rule(self):
        cases = [
            ("upward from a lower folder",
             {"kevda/framework/runtime/runtime.cc":
                  '#include <map>\n#include "kevda/util/store.h"\n'},
             'kevda/framework/runtime/runtime.cc:2: includes '
             '"kevda/util/store.h": framework (kevda/layers.txt:2) may not '
             'include util (kevda/layers.txt:3)',
             "only the layers on earlier lines"),
            ("between peers of one line",
             {"kevda/net/dns.cc": '#include "kevda/util/store.h"\n'},
             "kevda/net/dns.cc:1: includes \"kevda/util/store.h\": net "
             "(kevda/layers.txt:3) may not include util (kevda/layers.txt:3)",
             "share a layer"),
            ("a service into the composition root",
             {"kevda/services/memory/memory.h":
                  '// the root\n#include "kevda/composition/root.h"\n'},
             "kevda/services/memory/memory.h:2:",
             "services/memory (kevda/layers.txt:5) may not include "
             "composition (kevda/layers.txt:7)"),
            ("a mutual pair that is not an exception",
             {"kevda/services/chat/verify.cc":
                  '#include "kevda/services/parental_verify/p.h"\n'},
             "kevda/services/chat/verify.cc:1:",
             "services/chat (kevda/layers.txt:5) may not include "
             "services/parental_verify (kevda/layers.txt:6)"),
            ("an include spelled relative to the file",
             {"kevda/framework/runtime/r.cc": '#include "../../util/store.h"\n'},
             "kevda/framework/runtime/r.cc:1: includes \"../../util/store.h\"",
             "from the repository root"),
        ]
        for name, changes, where, rule in cases:
            with self.subTest(name):
                status, out = self.run_check(changes)
                self.assertEqual(status, 1, out)
                self.assertIn(where, out)
                self.assertIn(rule, out)

    def test_commented_out_includes_are_not_includes(self):
        status, out = self.run_check({
            "kevda/framework/runtime/runtime.cc":
                '/* once:\n#include "kevda/util/store.h"\n*/\n'
                '// #include "kevda/net/socket.h"\n'})
        self.assertEqual(status, 0, out)

    def test_every_folder_is_in_the_order_and_every_listed_one_exists(self):
        status, out = self.run_check(
            {"kevda/services/photo/photo.cc":
                 '#include "kevda/framework/runtime/runtime.h"\n'})
        self.assertEqual(status, 1, out)
        self.assertIn("the folder services/photo is not in the order", out)
        status, out = self.run_check({"kevda/net/socket.cc": None})
        self.assertEqual(status, 1, out)
        self.assertIn("layers.txt:3: the folder net holds no shipped file", out)

    def test_no_exception_can_come_back(self):
        # Two services including each other fail whichever way they are
        # ordered, and the order file takes no list of exceptions.
        mutual = {"kevda/services/chat/chat.h":
                      '#include "kevda/services/conversation/c.h"\n'}
        status, out = self.run_check(mutual)
        self.assertEqual(status, 1, out)
        self.assertIn("kevda/services/chat/chat.h:1:", out)
        status, out = self.run_check(mutual, order=ORDER + (
            "\n[exceptions]\nservices/chat services/conversation\n"))
        self.assertEqual(status, 1, out)
        self.assertIn("kevda/layers.txt:9: unknown section [exceptions]", out)
        self.assertIn("kevda/services/chat/chat.h:1:", out)

    def test_nothing_can_be_let_through(self):
        # An upward include from below the services fails, and a list that
        # names it is refused rather than read.
        upward = {"kevda/util/store.cc":
                      '#include "kevda/services/chat/chat.h"\n'}
        status, out = self.run_check(upward, order=ORDER + (
            "\n[to be removed]\n"
            "kevda/util/store.cc kevda/services/chat/chat.h\n"))
        self.assertEqual(status, 1, out)
        self.assertIn("unknown section [to be removed]", out)
        self.assertIn("kevda/util/store.cc:1:", out)

    def test_the_graph_counts_the_edges_in_cycles(self):
        status, out = self.run_check(
            {"kevda/framework/runtime/runtime.cc":
                 '#include "kevda/util/store.h"\n'}, extra=("--graph",))
        self.assertEqual(status, 0, out)
        self.assertIn("9 folder-to-folder edges, 2 of them in cycles", out)
        self.assertIn("cycle through 2 folders: framework util", out)
        # util <-> services/chat through an upward include.
        status, out = self.run_check(
            {"kevda/util/store.cc": '#include "kevda/services/chat/chat.h"\n'},
            extra=("--graph",))
        self.assertEqual(status, 0, out)
        self.assertIn("cycle through 2 folders: services/chat util", out)

if __name__ == "__main__":
    unittest.main()
