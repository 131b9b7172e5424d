#!/usr/bin/env python3
"""What the shipped libkevda.so shows beside the full copy the tree links.

    library_exports_test.py SHIPPED FULL USER LIBRARY...

SHIPPED (libkevda.so) must show no test seam and far fewer names than FULL
(libkevda_full.so), yet every name of FULL that USER (libquenmark.so, the
shipped library that links it) leaves undefined, and every object of vague
linkage FULL shares with one of the LIBRARY files (the platform
libraries it links), which must stay one object in the process. (That the
seam pattern still finds a seam is the seam check's own test, on a library
of its own: nothing in kevda carries one any more.)
"""
import re
import subprocess
import sys

# The test seams' names, as the tree spells them (SetClockForTest,
# ResetForTesting, reset_for_test).
SEAM = re.compile(r"ForTest|_for_test")
# The shipped table is this many times smaller than the full one at least:
# the full one shows every function of the library, the shipped one what
# libquenmark.so calls, about a tenth of it.
SHIPPED_FRACTION = 4
# nm's letters for objects of vague linkage: weak and GNU unique objects.
VAGUE = set("Vu")
# Vtables, VTTs, construction vtables, type information and its names: which
# copy a library uses does not matter for them (cmake/link_local_types.py).
TYPE_DATA = re.compile(r"_ZT[VTCIS]")


def symbols(library, *options):
    """{name: nm letter} of the library's dynamic symbols."""
    out = subprocess.run(
        ["nm", "-D", "--portability", *options, library],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    table = {}
    for line in out.splitlines():
        fields = line.split()
        if len(fields) >= 2:
            table[fields[0]] = fields[1]
    return table


def first(names, count=5):
    names = sorted(names)
    return ", ".join(names[:count]) + (" ..." if len(names) > count else "")


def main():
    if len(sys.argv) < 4:
        print(__doc__)
        return 2
    shipped_file, full_file, user_file = sys.argv[1:4]
    libraries = sys.argv[4:]
    shipped = symbols(shipped_file, "--defined-only")
    full = symbols(full_file, "--defined-only")
    failures = []

    leaked = {name for name in shipped if SEAM.search(name)}
    if leaked:
        failures.append(
            f"{shipped_file} shows {len(leaked)} test seams: {first(leaked)}")

    if len(shipped) * SHIPPED_FRACTION > len(full):
        failures.append(
            f"{shipped_file} shows {len(shipped)} names, not under 1/"
            f"{SHIPPED_FRACTION} of the full copy's {len(full)}")

    needed = set(symbols(user_file, "--undefined-only")) & set(full)
    if not needed:
        failures.append(f"{user_file} needs nothing of {full_file}")
    missing = needed - set(shipped)
    if missing:
        failures.append(
            f"{shipped_file} lacks {len(missing)} names {user_file} needs: "
            f"{first(missing)}")

    vague = {
        name
        for name, kind in full.items()
        if kind in VAGUE and not TYPE_DATA.match(name)
    }
    for library in libraries:
        shared = vague & set(symbols(library))
        hidden = shared - set(shipped)
        if hidden:
            failures.append(
                f"{shipped_file} keeps {len(hidden)} objects it shares with "
                f"{library} inside, two objects then: {first(hidden)}")

    for failure in failures:
        print(failure)
    print(f"shipped {len(shipped)} names, full {len(full)}, "
          f"{len(needed)} needed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
