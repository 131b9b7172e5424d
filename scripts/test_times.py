#!/usr/bin/env python3
"""Prints the slowest tests of a CTest run and the slowest GoogleTest cases.

Reads the JUnit report `ctest --output-junit` wrote and the XML reports the
GoogleTest programs wrote beside it (GTEST_OUTPUT, see
cmake/TavelinHelpers.cmake). A report that is missing or cut short (a run
stopped half way) is passed over with a note: the listing must never turn a
run's result into another.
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--junit", required=True)
    parser.add_argument("--gtest-dir", required=True)
    parser.add_argument("--count", type=int, default=10)
    args = parser.parse_args()

    root = read(args.junit)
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
