#!/usr/bin/env python3
"""Writes the audio/video library's property paths (idl/vomrex/property_paths.json)
as a C++ table for platform/vomrex/src/property_paths.h, after checking them:

- a path is dotted words of [a-z0-9_-]; one whole segment may be %s, and a
  path with %s names whose name it is (one of "names"), a fixed one none;
- every kind is known; "keys" only on dictionaries, "items" only on arrays;
- ops is a non-empty subset of get, set, update, execute; update only on
  dictionaries; execute with neither get nor update;
- no path is there twice, and no fixed path can be read as a path with a
  name (which would make it ambiguous whatever the name);
- two paths with a name that can both read one path (their prefixes and
  suffixes overlap, as "stream.%s.setting" and "stream.%s.codec.setting")
  know different lengths of it, so the longer wins, and belong to names that
  are added before use (must_exist), whose ids the library can refuse.

  gen_vomrex_paths.py TABLE.json OUT.cc
"""

import json
import re
import sys

WORD = re.compile(r"^[a-z0-9_-]+$")
KINDS = {
    "int32": "kInt32", "uint32": "kUint32", "uint64": "kUint64",
    "bool": "kBool", "float": "kFloat", "string": "kString",
    "buffer": "kBuffer", "media-frame": "kMediaFrame", "dict": "kDict",
    "array": "kArray",
}
OPS = {"get": "kOpGet", "set": "kOpSet", "update": "kOpUpdate",
       "execute": "kOpExecute"}
OWNERS = {"stream": "kStream", "channel": "kChannel", "camera": "kCamera",
          "mic": "kMic", "speaker": "kSpeaker",
          "media-player": "kMediaPlayer", "external": "kExternal"}
CLASSES = {"camera": 1, "mic": 5, "speaker": 6, "media-player": 7,
           "external": 11}


def fail(message):
    sys.exit("gen_vomrex_paths: " + message)


def quote(text):
    if not re.match(r"^[ -~]*$", text) or '"' in text or "\\" in text:
        fail("not plain printable text: %r" % text)
    return '"%s"' % text


def check_names(names):
    if not isinstance(names, dict) or set(names) != set(OWNERS):
        fail("names must be exactly %s" % sorted(OWNERS))
    out = {}
    for owner, row in names.items():
        where = "names.%s" % owner
        if not isinstance(row, dict) or not isinstance(row.get("must_exist"), bool):
            fail(where + ": needs must_exist (bool)")
        registry = row.get("registry")
        if owner == "stream":
            if registry != "stream":
                fail(where + ": registry must be stream")
        elif owner == "channel":
            if registry != "none" or row["must_exist"]:
                fail(where + ": channels are not registered here")
        else:
            if registry != "device" or row.get("class") != CLASSES[owner]:
                fail(where + ": registry device, class %d" % CLASSES[owner])
        out[owner] = row
    return out


def check_kind(kind, where):
    if kind not in KINDS:
        fail("%s: unknown kind %r" % (where, kind))
    return kind


def split_path(path, where):
    if not isinstance(path, str):
        fail(where + ": path must be text")
    segments = path.split(".")
    holes = [i for i, s in enumerate(segments) if s == "%s"]
    if len(holes) > 1:
        fail(where + ": at most one %s")
    for s in segments:
        if s != "%s" and not WORD.match(s):
            fail("%s: bad segment %r in %r" % (where, s, path))
    if not holes:
        return None
    i = holes[0]
    if i == 0 or i == len(segments) - 1:
        fail(where + ": %s needs a known prefix and a last segment")
    return (".".join(segments[:i]) + ".", "." + ".".join(segments[i + 1:]))


def main():
    if len(sys.argv) != 3:
        fail("usage: gen_vomrex_paths.py TABLE.json OUT.cc")
    with open(sys.argv[1]) as f:
        table = json.load(f)
    check_names(table.get("names"))
    paths = table.get("paths")
    if not isinstance(paths, list) or not paths:
        fail("paths must be a non-empty list")
    rows = []
    keys_out = []
    seen = set()
    fixed = []
    patterns = []
    for i, entry in enumerate(paths):
        where = "paths[%d]" % i
        if not isinstance(entry, dict):
            fail(where + ": not an object")
        allowed = {"path", "name", "kind", "keys", "items", "ops", "does"}
        if set(entry) - allowed:
            fail("%s: unknown fields %s" % (where, sorted(set(entry) - allowed)))
        path = entry.get("path")
        parts = split_path(path, where)
        where = "%s (%s)" % (where, path)
        if path in seen:
            fail(where + ": listed twice")
        seen.add(path)
        owner = entry.get("name")
        if parts is None:
            if owner is not None:
                fail(where + ": a fixed path has no name")
            fixed.append(path)
        else:
            if owner not in OWNERS:
                fail(where + ": name must be one of %s" % sorted(OWNERS))
            patterns.append((parts[0], parts[1], owner, path))
        kind = check_kind(entry.get("kind"), where)
        keys = entry.get("keys")
        if keys is not None:
            if kind != "dict" or not isinstance(keys, dict) or not keys:
                fail(where + ": keys only on a dict, and not empty")
            for key, key_kind in keys.items():
                if not WORD.match(key):
                    fail("%s: bad key %r" % (where, key))
                check_kind(key_kind, where + "." + key)
        items = entry.get("items")
        if items is not None:
            if kind != "array":
                fail(where + ": items only on an array")
            check_kind(items, where + "[]")
        ops = entry.get("ops")
        if (not isinstance(ops, list) or not ops or len(set(ops)) != len(ops)
                or set(ops) - set(OPS)):
            fail(where + ": ops must be distinct ones of %s" % sorted(OPS))
        if "update" in ops and kind != "dict":
            fail(where + ": update merges keys and needs a dict")
        if "execute" in ops and ("get" in ops or "update" in ops):
            fail(where + ": a command keeps no value to get or update")
        does = entry.get("does")
        if not isinstance(does, str) or not does:
            fail(where + ": does must say what the path is for")
        key_first = len(keys_out)
        for key, key_kind in (keys or {}).items():
            keys_out.append("    {%s, ValueKind::%s}," %
                            (quote(key), KINDS[key_kind]))
        rows.append("    {%s, %s, %s, NameOwner::%s, ValueKind::%s, "
                    "ValueKind::%s, %d, %d, %s, %s}," % (
                        quote(path),
                        quote(parts[0]) if parts else '""',
                        quote(parts[1]) if parts else '""',
                        OWNERS[owner] if parts else "kNone",
                        KINDS[kind], KINDS[items] if items else "kAny",
                        key_first, len(keys or {}),
                        " | ".join(OPS[o] for o in ops), quote(does)))
    for path in fixed:
        for prefix, suffix, _, _ in patterns:
            if (path.startswith(prefix) and path.endswith(suffix)
                    and len(path) > len(prefix) + len(suffix)):
                fail("%r reads as %s%%s%s" % (path, prefix, suffix))
    names = table["names"]
    for i, (p1, s1, o1, path1) in enumerate(patterns):
        for p2, s2, o2, path2 in patterns[i + 1:]:
            if not ((p1.startswith(p2) or p2.startswith(p1)) and
                    (s1.endswith(s2) or s2.endswith(s1))):
                continue
            if len(p1) + len(s1) == len(p2) + len(s2):
                fail("%r and %r read the same paths equally" % (path1, path2))
            for owner in (o1, o2):
                if not names[owner]["must_exist"]:
                    fail("%r and %r overlap, but %s names are not added "
                         "before use" % (path1, path2, owner))
    owner_rows = ["    {NameOwner::%s, %s, %d}," % (
        OWNERS[o], "true" if names[o]["must_exist"] else "false",
        names[o].get("class", 0)) for o in OWNERS]
    out = ["// Generated from idl/vomrex/property_paths.json by",
           "// tools/gen_vomrex_paths/gen_vomrex_paths.py; do not edit.",
           '#include "property_paths.h"', "",
           "namespace vomrex::internal {", "",
           "const KeyRow kPropertyKeys[] = {"] + (keys_out or ["    {}"]) + [
           "};", "",
           "const PathRow kPropertyPaths[] = {"] + rows + ["};", "",
           "const size_t kPropertyPathCount = %d;" % len(rows), "",
           "const NameOwnerRow kNameOwners[] = {"] + owner_rows + ["};", "",
           "const size_t kNameOwnerCount = %d;" % len(owner_rows), "",
           "}  // namespace vomrex::internal", ""]
    with open(sys.argv[2], "w") as f:
        f.write("\n".join(out))


if __name__ == "__main__":
    main()
