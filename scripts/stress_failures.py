#!/usr/bin/env python3
"""Names every test that failed in the JUnit reports of a stress run.

Reads the reports `ctest --output-junit` wrote, one a run, and prints for
each failed test the runs it failed in and its output of each. A report
that is missing or cut short (a run stopped half way) is named as such: it
must never pass for a run without failures.
"""
import sys
import xml.etree.ElementTree as ET


def main(paths):
    failures = {}
    unreadable = []
    for run, path in enumerate(paths, start=1):
        try:
            root = ET.parse(path).getroot()
        except (OSError, ET.ParseError) as error:
            unreadable.append(f"run {run}: {path}: {error}")
            continue
        for case in root.iter("testcase"):
            if case.get("status") != "fail":
                continue
            output = case.findtext("system-out") or ""
            failures.setdefault(case.get("name", "?"), []).append(
                (run, output))
    for line in unreadable:
        print(f"stress: cannot read the report of {line}")
    if not failures:
        print("stress: no test failed")
        return 1 if unreadable else 0
    print(f"stress: {len(failures)} tests failed")
    for name in sorted(failures):
        runs = ", ".join(str(run) for run, _ in failures[name])
        print(f"=== {name} (failed in run {runs})")
        for run, output in failures[name]:
            print(f"--- run {run}")
            print(output.rstrip())
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
