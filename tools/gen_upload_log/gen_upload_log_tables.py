#!/usr/bin/env python3
"""Writes the log-upload tables (idl/upload_log/log_tables.json) as C++.

compress_modules: the module names whose finished log files are compressed.
collect_rules: the files a log upload gathers, in order; each either
{"prefix", "suffix"} (one file per hour) or {"file"} (a fixed name).

  gen_upload_log_tables.py TABLES.json OUT.h
"""

import json
import re
import sys

NAME = re.compile(r"^[A-Za-z0-9_.]+$")


def fail(message):
    sys.exit("gen_upload_log_tables: " + message)


def literal(text, where):
    if not isinstance(text, str) or not NAME.match(text):
        fail("%s: not a plain file-name part: %r" % (where, text))
    return '"%s"' % text


def main():
    if len(sys.argv) != 3:
        fail("usage: gen_upload_log_tables.py TABLES.json OUT.h")
    with open(sys.argv[1]) as f:
        tables = json.load(f)
    modules = tables.get("compress_modules")
    rules = tables.get("collect_rules")
    if not isinstance(modules, list) or not modules:
        fail("compress_modules must be a non-empty list")
    if len(set(modules)) != len(modules):
        fail("compress_modules has a name twice")
    if not isinstance(rules, list) or not rules:
        fail("collect_rules must be a non-empty list")
    out = ["// Generated from idl/upload_log/log_tables.json; do not edit.",
           "#pragma once", "", "#include <array>", "", "namespace kevda {",
           "", "inline constexpr std::array<const char*, %d> "
           "kLogCompressModules = {" % len(modules)]
    for i, name in enumerate(modules):
        out.append("    %s," % literal(name, "compress_modules[%d]" % i))
    out += ["};", "", "struct LogCollectRule {",
            "  const char* prefix;  // null for a fixed file name",
            "  const char* suffix;",
            "  const char* file;  // null for an hourly rule", "};", "",
            "inline constexpr std::array<LogCollectRule, %d> "
            "kLogCollectRules = {{" % len(rules)]
    for i, rule in enumerate(rules):
        where = "collect_rules[%d]" % i
        if not isinstance(rule, dict):
            fail(where + ": not an object")
        if set(rule) == {"file"}:
            out.append("    {nullptr, nullptr, %s}," %
                       literal(rule["file"], where))
        elif set(rule) == {"prefix", "suffix"}:
            out.append("    {%s, %s, nullptr}," %
                       (literal(rule["prefix"], where),
                        literal(rule["suffix"], where)))
        else:
            fail(where + ": needs either file, or prefix and suffix")
    out += ["}};", "", "}  // namespace kevda", ""]
    with open(sys.argv[2], "w") as f:
        f.write("\n".join(out))


if __name__ == "__main__":
    main()
