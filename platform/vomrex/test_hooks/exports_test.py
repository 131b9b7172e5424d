#!/usr/bin/env python3
"""The shipped libvomrex.so exports no test hook; the test copy exports each.

    exports_test.py HOOKS_HEADER SHIPPED_LIBRARY TEST_LIBRARY

The hooks are the functions HOOKS_HEADER declares; both libraries must
export the library's own entry points (vomrex_initialize), so that an
empty symbol list cannot pass for a clean one.
"""
import re
import subprocess
import sys


def exported(library):
    out = subprocess.run(["nm", "-D", "--defined-only", library],
                         check=True, capture_output=True, text=True).stdout
    return {line.split()[-1] for line in out.splitlines() if line.strip()}


def main():
    header, shipped, test_copy = sys.argv[1:4]
    with open(header, encoding="utf-8") as f:
        hooks = set(re.findall(r"\b(vomrex_test_\w+)\s*\(", f.read()))
    if len(hooks) < 9:
        print(f"{header} declares only {sorted(hooks)}")
        return 1
    failed = False
    shipped_symbols = exported(shipped)
    leaked = sorted(s for s in shipped_symbols if s.startswith("vomrex_test_"))
    if leaked:
        print(f"{shipped} exports test hooks: {', '.join(leaked)}")
        failed = True
    test_symbols = exported(test_copy)
    missing = sorted(hooks - test_symbols)
    if missing:
        print(f"{test_copy} lacks test hooks: {', '.join(missing)}")
        failed = True
    for library, symbols in ((shipped, shipped_symbols),
                             (test_copy, test_symbols)):
        if "vomrex_initialize" not in symbols:
            print(f"{library} does not export vomrex_initialize")
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
