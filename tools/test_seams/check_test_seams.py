#!/usr/bin/env python3
"""No test seam in what ships.

    check_test_seams.py [--root DIR] [--allow FILE] [--nm NM] [BINARY...]

Fails on a product file (one that goes into the shipped libraries or the
executable) that names a test seam outside a friend declaration, or that
includes a test-only header, and on a seam among the names BINARY (a
shipped library or program) defines in its dynamic table. Test hooks live
in test-only files (see TEST_FILE), reaching the product's private state
through a friend declaration that holds no code; the product's own code
never calls, sets or branches on one.

The allow list (one path or folder a line, "#" comments) names what is not
mended yet; an entry whose files no longer name a seam fails the check too,
so that the list only shrinks.
"""
import argparse
import os
import re
import subprocess
import sys

# The folders whose files go into the shipped libraries and the program.
PRODUCT_ROOTS = ("kevda", "quenmark", "platform", "pallox", "shell",
                 "kestrand", "vinsora_sdk")
SOURCE_SUFFIXES = (".h", ".hpp", ".cc", ".cpp", ".c")
# Files the tree compiles into test programs and test-only targets only:
# the CMake globs leave *_test.cc and *_bench.cc out of the libraries, and
# headers of these names are included by tests alone (a product file that
# includes one fails below).
TEST_FILE = re.compile(
    r"(_test\.(cc|h)|_for_test(_test)?\.(h|cc)|_testing\.h|"
    r"test_fixture\.h|_fixture\.h|test_support\.h|_bench\.(cc|h)|"
    r"_for_bench\.h|_probe\.cc)$")
# Folders of test-only targets inside the product roots (webshell_testing,
# vomrex_for_test's hooks).
TEST_FOLDERS = {"testing", "test_hooks", "tests", "testdata", "fixtures",
                "node_modules"}
# The seams' names, as the tree spells them: SetClockForTest,
# ResetForTesting, server_for_test_, SetMaxBytesInFlightForBench, and the
# peers that reach a class's private state (VinsoraClientTestPeer).
SEAM = re.compile(
    r"\w*(ForTest|ForTesting|_for_test|_for_testing|ForBench|_for_bench|"
    r"TestPeer)\w*")
# The one form a product file may name a seam in: the class that reaches
# its private state, declared its friend.
FRIEND = re.compile(r"^\s*friend\s+(class|struct)\s+[\w:]+\s*;\s*$")
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]')


def is_test_path(rel):
    parts = rel.split("/")
    if any(part in TEST_FOLDERS for part in parts[:-1]):
        return True
    return bool(TEST_FILE.search(parts[-1]))


def product_files(root):
    for top in PRODUCT_ROOTS:
        base = os.path.join(root, top)
        for folder, dirs, files in os.walk(base):
            dirs[:] = sorted(d for d in dirs
                             if d not in TEST_FOLDERS and not d.startswith("."))
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                rel = os.path.relpath(os.path.join(folder, name), root)
                rel = rel.replace(os.sep, "/")
                if not is_test_path(rel):
                    yield rel


# Comments, string and character literals, so that a comment about a
# test's header or a log text is not taken for a call.
LEXEMES = re.compile(
    r'//[^\n]*|/\*.*?\*/|R"([^(]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|'
    r"'(?:\\.|[^'\\\n])*'",
    re.S)


def blank(match):
    text = match.group(0)
    return re.sub(r"[^\n]", " ", text)


def seams_in(text):
    """[(line number, what)] of the seams the file's code names."""
    found = []
    lines = text.split("\n")
    for number, line in enumerate(lines, 1):
        include = INCLUDE.match(line)
        if include and is_test_path(include.group(1)):
            found.append((number, "includes the test-only header "
                                  f"{include.group(1)}"))
    code = LEXEMES.sub(blank, text).split("\n")
    for number, line in enumerate(code, 1):
        if INCLUDE.match(lines[number - 1]) or FRIEND.match(line):
            continue
        for match in SEAM.finditer(line):
            found.append((number, f"names the test seam {match.group(0)}"))
    return found


def read_allow(path):
    entries = []
    if not path:
        return entries
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                entries.append(line)
    return entries


def allowed_by(rel, entries):
    for entry in entries:
        if rel == entry or (entry.endswith("/") and rel.startswith(entry)):
            return entry
    return None


def check_sources(root, allow):
    failures = []
    used = set()
    for rel in product_files(root):
        with open(os.path.join(root, rel), encoding="utf-8",
                  errors="replace") as f:
            found = seams_in(f.read())
        if not found:
            continue
        entry = allowed_by(rel, allow)
        if entry:
            used.add(entry)
            continue
        for number, what in found:
            failures.append(f"{rel}:{number}: product code {what}")
    for entry in allow:
        if entry not in used:
            failures.append(f"allow list: {entry} names no seam any more; "
                            f"take it off the list")
    return failures


def check_binary(nm, binary):
    out = subprocess.run([nm, "-D", "--defined-only", "--portability", binary],
                         check=True, capture_output=True, text=True).stdout
    names = sorted({line.split()[0] for line in out.splitlines()
                    if line.split() and SEAM.search(line.split()[0])})
    return [f"{binary} defines the test seam {name}" for name in names]


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", ".."))
    parser.add_argument("--allow")
    parser.add_argument("--nm", default="nm")
    parser.add_argument("binaries", nargs="*")
    args = parser.parse_args(argv)
    failures = check_sources(os.path.abspath(args.root), read_allow(args.allow))
    for binary in args.binaries:
        failures += check_binary(args.nm, binary)
    for failure in failures:
        print(failure)
    if failures:
        print(f"FAILED: {len(failures)} test seams in what ships")
        return 1
    print(f"no test seam in the product files or in {len(args.binaries)} "
          f"shipped binaries")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
