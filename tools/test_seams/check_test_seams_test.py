#!/usr/bin/env python3
"""The seam check against small trees and libraries of its own.

    check_test_seams_test.py CXX

CXX compiles the shared objects whose dynamic tables the check reads.
"""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "check_test_seams.py")
CXX = None

WIDGET_H = """#pragma once
namespace kevda {
class Widget {
 public:
  int Count() const { return count_; }
 private:
  friend class WidgetTestPeer;
  int count_ = 0;
};
}  // namespace kevda
"""
PEER_H = """#pragma once
#include "kevda/widget/widget.h"
namespace kevda {
class WidgetTestPeer {
 public:
  static void SetCountForTest(Widget& w, int n) { w.count_ = n; }
};
}  // namespace kevda
"""


class SeamCheckTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.root = self.dir.name
        self.write("kevda/widget/widget.h", WIDGET_H)
        self.write("kevda/widget/widget_test_peer_for_test.h", PEER_H)

    def tearDown(self):
        self.dir.cleanup()

    def write(self, rel, text):
        path = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def run_check(self, *args):
        done = subprocess.run(
            [sys.executable, CHECK, "--root", self.root, *args],
            capture_output=True, text=True)
        return done.returncode, done.stdout

    def test_a_peer_beside_a_friend_declaration_passes(self):
        self.write("kevda/widget/widget_test.cc",
                   '#include "kevda/widget/widget_test_peer_for_test.h"\n'
                   "void F(kevda::Widget& w) {\n"
                   "  kevda::WidgetTestPeer::SetCountForTest(w, 3);\n}\n")
        # What a product file may say about a seam: in a comment, in a
        # text, on the friend line.
        self.write("quenmark/models/user.cc",
                   "// The tests set it through WidgetTestPeer.\n"
                   "/* SetCountForTest: see widget_test_peer_for_test.h */\n"
                   'const char* k = "ResetForTest";\n')
        code, out = self.run_check()
        self.assertEqual(code, 0, out)

    def test_a_product_call_or_include_of_a_seam_fails(self):
        cases = [
            ("kevda/widget/widget.cc",
             '#include "kevda/widget/widget.h"\n'
             "void Reset() { kevda::ResetWidgetsForTest(); }\n",
             "kevda/widget/widget.cc:2: product code names the test seam "
             "ResetWidgetsForTest"),
            ("shell/main.cc",
             '#include "kevda/widget/widget_test_peer_for_test.h"\n',
             "shell/main.cc:1: product code includes the test-only header "
             "kevda/widget/widget_test_peer_for_test.h"),
            ("platform/ostrel_base/clock.h",
             "struct Clock {\n  int (*now_for_testing_)() = nullptr;\n};\n",
             "platform/ostrel_base/clock.h:2: product code names the test "
             "seam now_for_testing_"),
            ("pallox/core/pull.cc",
             "int Pull() { return kevda::WidgetTestPeer::Count(); }\n",
             "pallox/core/pull.cc:1: product code names the test seam "
             "WidgetTestPeer"),
            ("platform/ostrel_base/net/client.cc",
             "size_t SetMaxBytesInFlightForBench(size_t b) { return b; }\n",
             "SetMaxBytesInFlightForBench"),
        ]
        for rel, text, expected in cases:
            with self.subTest(rel=rel):
                path = self.write(rel, text)
                code, out = self.run_check()
                os.remove(path)
                self.assertEqual(code, 1, out)
                self.assertIn(expected, out)

    def test_the_allow_list_covers_only_what_it_names_and_only_shrinks(self):
        self.write("kevda/services/update/update_core.cc",
                   "bool Skip() { return SkipLocksForTest(); }\n")
        self.write("kevda/net/dns/resolver.cc",
                   "void R() { SetServerForTest(); }\n")
        allow = self.write("allow.txt",
                           "# to be removed\nkevda/services/\n"
                           "kevda/net/dns/resolver.cc  # not moved yet\n")
        code, out = self.run_check("--allow", allow)
        self.assertEqual(code, 0, out)

        self.write("kevda/net/dns/other.cc", "void O() { HostsForTest(); }\n")
        code, out = self.run_check("--allow", allow)
        self.assertEqual(code, 1, out)
        self.assertIn("kevda/net/dns/other.cc:1:", out)
        os.remove(os.path.join(self.root, "kevda/net/dns/other.cc"))

        self.write("kevda/net/dns/resolver.cc", "void R() {}\n")
        code, out = self.run_check("--allow", allow)
        self.assertEqual(code, 1, out)
        self.assertIn("kevda/net/dns/resolver.cc names no seam any more", out)

    def test_a_seam_in_a_shipped_dynamic_table_fails(self):
        source = self.write("lib.cc",
                            "extern \"C\" int Work() { return 1; }\n"
                            "namespace base { void SetClockForTesting(long (*)()) {} }\n")
        seamed = os.path.join(self.root, "libseamed.so")
        subprocess.run([CXX, "-shared", "-fPIC", "-o", seamed, source],
                       check=True)
        code, out = self.run_check(seamed)
        self.assertEqual(code, 1, out)
        self.assertIn("defines the test seam _ZN4base18SetClockForTesting", out)

        self.write("lib.cc", "extern \"C\" int Work() { return 1; }\n")
        clean = os.path.join(self.root, "libclean.so")
        subprocess.run([CXX, "-shared", "-fPIC", "-o", clean, source],
                       check=True)
        code, out = self.run_check(clean)
        self.assertEqual(code, 0, out)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        print(__doc__)
        sys.exit(2)
    CXX = sys.argv.pop(1)
    unittest.main()
