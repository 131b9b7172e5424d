#!/usr/bin/env python3
"""Prints what failed in a CTest run, then its slowest tests and cases.

Reads the JUnit report `ctest --output-junit` wrote and the XML reports the
GoogleTest programs wrote beside it (GTEST_OUTPUT, see
cmake/TavelinHelpers.cmake). A report that is missing or cut short (a run
stopped half way) is passed over with a note: the listing must never turn a
run's result into another.

A failed run's log is long and the place a case failed may sit anywhere in
it, so the failures are repeated at the end: each failed GoogleTest case
with its messages, and for a failed test that names no failed case (a
sanitizer report at exit, a crash, a time-out) the end of its output.
"""
import argparse
import glob
import os
import sys
import xml.etree.ElementTree as ET


def read(path):
    try:
        return ET.parse(path).getroot()
    except (OSError, ET.ParseError) as error:
        print(f"test times: cannot read {path}: {error}", file=sys.stderr)
        return None


def seconds(element):
    try:
        return float(element.get("time", "0"))
    except ValueError:
        return 0.0


def tail(text, lines):
    kept = text.rstrip().splitlines()[-lines:]
    return "\n".join("    " + line for line in kept)


def failures(junit, gtest_dir, lines):
    failed_programs = set()
    if junit is not None:
        for test in junit.iter("testcase"):
            if test.get("status", "") == "fail":
                failed_programs.add(test.get("name", "?"))
    failed_cases = {}
    for path in sorted(glob.glob(os.path.join(gtest_dir, "*.xml"))):
        report = read(path)
        if report is None:
            continue
        program = os.path.splitext(os.path.basename(path))[0]
        for case in report.iter("testcase"):
            for failure in case.iter("failure"):
                name = f"{case.get('classname', '?')}.{case.get('name', '?')}"
                text = failure.text or failure.get("message", "")
                failed_cases.setdefault(program, []).append((name, text))
    if not failed_programs and not failed_cases:
        return
    print("What failed:")
    for program, cases in failed_cases.items():
        for name, text in cases:
            print(f"  {program}: {name}")
            print(tail(text, lines))
    if junit is None:
        return
    for test in junit.iter("testcase"):
        name = test.get("name", "?")
        if name not in failed_programs:
            continue
        # Each test writes its report under its own name (a shard's too).
        if name in failed_cases:
            continue
        output = "".join(out.text or "" for out in test.iter("system-out"))
        print(f"  {name}: no failed case; the end of its output:")
        print(tail(output, lines))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--junit", required=True)
    parser.add_argument("--gtest-dir", required=True)
    parser.add_argument("--count", type=int, default=10)
    parser.add_argument("--failure-lines", type=int, default=60)
    args = parser.parse_args()

    root = read(args.junit)
    failures(root, args.gtest_dir, args.failure_lines)
    if root is not None:
        tests = [(seconds(t), t.get("name", "?"), t.get("status", ""))
                 for t in root.iter("testcase")]
        tests.sort(reverse=True)
        print(f"The {min(args.count, len(tests))} slowest of {len(tests)} tests:")
        for time, name, status in tests[:args.count]:
            print(f"  {time:8.1f} s  {name}{'  (' + status + ')' if status and status != 'run' else ''}")

    cases = []
    for path in sorted(glob.glob(os.path.join(args.gtest_dir, "*.xml"))):
        report = read(path)
        if report is None:
            continue
        program = os.path.splitext(os.path.basename(path))[0]
        for case in report.iter("testcase"):
            cases.append((seconds(case), f"{program}: {case.get('classname', '?')}.{case.get('name', '?')}"))
    if cases:
        cases.sort(reverse=True)
        print(f"The {min(args.count, len(cases))} slowest of {len(cases)} GoogleTest cases:")
        for time, name in cases[:args.count]:
            print(f"  {time:8.1f} s  {name}")


if __name__ == "__main__":
    main()
