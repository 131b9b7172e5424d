#!/usr/bin/env python3
"""Writes the data-string lists (idl/data_strings/data_strings.json) as C++,
or checks that the sources read no data string the lists leave out.

  gen_data_strings.py LISTS.json OUT.h
  gen_data_strings.py --check LISTS.json SOURCE_ROOT

A guarded key decides trust, a folder or an origin, or identifies the
device; pages neither read nor write it. The check finds every data-string
key the shell and the library name in their sources (test files left out)
and fails on one that is on neither list, so that a new key gets a decision
before it can be reached from a page.
"""

import json
import os
import re
import sys

KEY = re.compile(r"^[A-Za-z0-9_.-]+$")
WHY = ("trust", "origin", "folder", "identity")
# A key the sources name: a "dkey_" literal anywhere, or the first argument
# of a call that reads or writes a data string.
SOURCE_KEY = re.compile(
    r'"(dkey_[A-Za-z0-9_]+)"|'
    r'\b(?:get_data_string|set_data_string|GetDataString|SetDataString|'
    r'DataString|base_address|GetStringConfig|SetStringConfig)\("([^"]+)"')
SOURCE_DIRS = ("shell", "kevda", "quenmark", "platform")
SOURCE_SUFFIXES = (".cc", ".h", ".inc", ".js")


def fail(message):
    sys.exit("gen_data_strings: " + message)


def load(path):
    with open(path) as f:
        lists = json.load(f)
    guarded = lists.get("guarded")
    open_keys = lists.get("open")
    if not isinstance(guarded, list) or not guarded:
        fail("guarded must be a non-empty list")
    if not isinstance(open_keys, list):
        fail("open must be a list")
    seen = set()
    entries = []
    for i, entry in enumerate(guarded):
        where = "guarded[%d]" % i
        if not isinstance(entry, dict) or not isinstance(entry.get("key"), str):
            fail(where + ": needs a key")
        key, why = entry["key"], entry.get("why")
        if not KEY.match(key):
            fail("%s: not a plain key: %r" % (where, key))
        if why not in WHY:
            fail("%s: why must be one of %s" % (where, ", ".join(WHY)))
        if key in seen:
            fail(where + ": %s is listed twice" % key)
        seen.add(key)
        entries.append((key, why))
    for i, key in enumerate(open_keys):
        if not isinstance(key, str) or not KEY.match(key):
            fail("open[%d]: not a plain key: %r" % (i, key))
        if key in seen:
            fail("open[%d]: %s is listed twice" % (i, key))
        seen.add(key)
    return entries, set(open_keys)


def is_test_file(name):
    stem = os.path.splitext(name)[0]
    return stem.endswith("_test") or "_for_test" in stem or \
        stem.endswith("_fuzzer")


def check(lists_path, root):
    entries, open_keys = load(lists_path)
    known = {key for key, _ in entries} | open_keys
    unknown = {}
    for top in SOURCE_DIRS:
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs[:] = [d for d in dirs if d not in ("testing", "testdata")]
            for name in files:
                if not name.endswith(SOURCE_SUFFIXES) or is_test_file(name):
                    continue
                path = os.path.join(folder, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for match in SOURCE_KEY.finditer(text):
                    key = match.group(1) or match.group(2)
                    if key not in known:
                        unknown.setdefault(key, os.path.relpath(path, root))
    if unknown:
        lines = ["%s (%s)" % (key, where) for key, where in sorted(unknown.items())]
        fail("data strings on neither list of %s:\n  %s" %
             (lists_path, "\n  ".join(lines)))
    print("gen_data_strings: every data string the sources name is listed")


def generate(lists_path, out_path):
    entries, _ = load(lists_path)
    out = ["// Generated from idl/data_strings/data_strings.json; do not edit.",
           "#pragma once", "", "#include <array>", "#include <string_view>", "",
           "namespace tavelin::data_strings {", "",
           "// Data strings that decide trust, a folder or an origin, or",
           "// identify the device: only the shell and the library write them,",
           "// and no page reads or writes them.",
           "struct GuardedKey {", "  const char* key;",
           "  const char* why;  // trust, origin, folder or identity", "};", "",
           "inline constexpr std::array<GuardedKey, %d> kGuardedKeys = {{" %
           len(entries)]
    for key, why in entries:
        out.append('    {"%s", "%s"},' % (key, why))
    out += ["}};", "",
            "constexpr bool IsGuardedKey(std::string_view key) {",
            "  for (const GuardedKey& guarded : kGuardedKeys) {",
            "    if (key == guarded.key)", "      return true;", "  }",
            "  return false;", "}", "", "}  // namespace tavelin::data_strings",
            ""]
    text = "\n".join(out)
    try:
        with open(out_path) as f:
            if f.read() == text:
                return
    except OSError:
        pass
    os.makedirs(os.path.dirname(out_path), exist_ok=True)
    with open(out_path, "w") as f:
        f.write(text)


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--check":
        check(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 3:
        generate(sys.argv[1], sys.argv[2])
    else:
        fail("usage: gen_data_strings.py LISTS.json OUT.h | "
             "--check LISTS.json SOURCE_ROOT")


if __name__ == "__main__":
    main()
