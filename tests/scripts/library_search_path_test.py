"""The shell and the project's libraries look for libraries only where the
build says: beside themselves (and the shell also in ../lib), never in the
working directory, which an empty or relative entry of their search path
would add. A sanitizer build may also name, with --runtime DIR, the
compiler's folder of the sanitizer runtime (an absolute system folder)."""

import re
import subprocess
import sys
import unittest

ARGS = sys.argv[1:]
RUNTIME_DIRS = []
while len(ARGS) >= 2 and ARGS[0] == "--runtime":
    RUNTIME_DIRS.append(ARGS[1])
    ARGS = ARGS[2:]
FILES = ARGS


def search_path(path):
    out = subprocess.run(["readelf", "-d", path], check=True,
                         capture_output=True, text=True).stdout
    found = re.findall(r"\((?:RUNPATH|RPATH)\)\s+Library (?:runpath|rpath): \[(.*)\]",
                       out)
    return found[0].split(":") if found else []


class LibrarySearchPathTest(unittest.TestCase):
    def test_every_entry_is_anchored_to_the_file(self):
        self.assertTrue(FILES)
        for path in FILES:
            with self.subTest(path=path):
                entries = search_path(path)
                self.assertTrue(entries, "no search path")
                for entry in entries:
                    if entry in RUNTIME_DIRS:
                        continue
                    self.assertRegex(entry, r"^\$ORIGIN(/|$)",
                                     "entry %r of %s" % (entry, entries))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]])
