"""The shell and the project's libraries look for libraries only where the
build says: beside themselves (and the shell also in ../lib), never in the
working directory, which an empty or relative entry of their search path
would add."""

import re
import subprocess
import sys
import unittest

FILES = sys.argv[1:]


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
                    self.assertRegex(entry, r"^\$ORIGIN(/|$)",
                                     "entry %r of %s" % (entry, entries))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]])
