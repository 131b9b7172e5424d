#!/usr/bin/env python3
"""The README's list of pages names every page of the content package and
nothing else, so that what it tells a newcomer stays true as pages come and
go."""

import glob
import os
import re
import sys
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))


def readme_pages(text):
    """The pages the README lists: the bullets `- `NAME.html`: ...` of its
    "What you see" section."""
    start = text.index("\n## What you see\n")
    end = text.find("\n## ", start + 1)
    section = text[start:end if end != -1 else len(text)]
    return re.findall(r"^- `([A-Za-z0-9_.-]+\.html)`:", section, re.MULTILINE)


class ReadmePagesTest(unittest.TestCase):
    def test_the_list_is_the_content_package(self):
        with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
            listed = readme_pages(f.read())
        package = sorted(os.path.basename(p) for p in glob.glob(
            os.path.join(ROOT, "shell", "content_package", "*.html")))
        self.assertTrue(package)
        self.assertEqual(len(listed), len(set(listed)), listed)
        self.assertEqual(sorted(listed), package)


if __name__ == "__main__":
    sys.exit(unittest.main())
