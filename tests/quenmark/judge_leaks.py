#!/usr/bin/python3
"""Runs a test program under the address sanitizer's runtime (preloaded,
for an interpreter that is not built with it) and judges what the
sanitizer finds by the libraries of this project only.

The interpreter keeps objects until it exits that it never frees; those
are not ours to judge. A leak counts when its allocation passes through
one of our libraries; every other sanitizer error counts always.

Usage: judge_leaks.py COMMAND...   (QUENMARK_HOST_ASAN: the runtime to
preload; LSAN_SUPPRESSIONS: optional suppressions file.)
"""
import glob
import os
import re
import subprocess
import sys
import tempfile

# A frame of ours: in one of our libraries when it is shown by module, or in
# one of our source trees when the symbolizer names the source line.
OUR_FRAMES = re.compile(
    r"/lib(quenmark\w*|kevda|ostrel_base|quorvext|webshell\w*)\.so\b"
    r"|[\s/](quenmark|kevda|tests/quenmark|platform/(ostrel_base|webshell|"
    r"quorvext|desktop))/\S+:\d+")
LEAK_BLOCK = re.compile(r"^(Direct|Indirect) leak of ")


def leak_blocks(report):
    """The leak reports of one sanitizer log, one text per allocation."""
    return [block for block in report.split("\n\n")
            if LEAK_BLOCK.match(block.strip())]


def judge(report):
    """The parts of `report` that fail the test."""
    failures = [block for block in leak_blocks(report)
                if OUR_FRAMES.search(block)]
    for line in report.splitlines():
        if "ERROR: AddressSanitizer" in line or "runtime error:" in line:
            failures.append(line)
    return failures


def main(command):
    with tempfile.TemporaryDirectory() as logs:
        env = dict(os.environ)
        env["LD_PRELOAD"] = os.environ["QUENMARK_HOST_ASAN"]
        # Errors and leaks go to files and the exit status stays the test's
        # own; full unwinding so that an allocation made inside a system
        # library still shows our frame that asked for it.
        # This runtime's dynamic-TLS hook mistakes a block for the header of
        # an old C library now and then and the leak check's tracer then
        # reads a wild range: off, as in the test preset.
        env["ASAN_OPTIONS"] = ("detect_leaks=1:abort_on_error=0:exitcode=0:"
                               "intercept_tls_get_addr=0:"
                               f"log_path={logs}/asan")
        lsan = ["use_tls=0", "fast_unwind_on_malloc=0", "exitcode=0"]
        if os.environ.get("LSAN_SUPPRESSIONS"):
            lsan.append("suppressions=" + os.environ["LSAN_SUPPRESSIONS"])
        env["LSAN_OPTIONS"] = ":".join(lsan)
        # Bounded below the test's own time-out so that the report still
        # comes out on a loaded machine.
        status = subprocess.run(command, env=env, timeout=280).returncode
        report = ""
        for path in sorted(glob.glob(os.path.join(logs, "asan*"))):
            with open(path, encoding="utf-8", errors="replace") as log:
                report += log.read() + "\n\n"
    failures = judge(report)
    for failure in failures:
        print(failure, file=sys.stderr)
    if status != 0:
        print(f"the test program ended with status {status}", file=sys.stderr)
    return 1 if failures or status != 0 else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
