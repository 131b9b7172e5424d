#!/usr/bin/python3
"""Runs a test program under the address sanitizer's runtime (preloaded,
for an interpreter that is not built with it) and judges what the
sanitizer finds by the libraries of this project only.

The interpreter keeps objects until it exits that it never frees; those
are not ours to judge. A leak counts when its allocation passes through
one of our libraries; every other sanitizer error counts always.

The program and whatever it starts run in a session of their own, which
ends with the judge, and get a temporary folder (TMPDIR) of the judge's
own, removed with it.

Usage: judge_leaks.py COMMAND...   (QUENMARK_HOST_ASAN: the runtime to
preload; LSAN_SUPPRESSIONS: optional suppressions file; JUDGE_LEAKS_TIMEOUT:
the seconds the program may take, 280 unless told.)
"""
import glob
import os
import re
import select
import signal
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


class Ended(Exception):
    """The judge itself was told to end (ctest's time-out, a ^C)."""


END_SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)


class Starting:
    """Whether the program is being started, and the end signal that came
    meanwhile: raised inside Popen, after the fork, it would leave the
    program running with nobody to end it, so it waits until the program's
    session is known."""
    now = False
    held = None


def on_signal(number, _frame):
    name = signal.Signals(number).name
    if Starting.now:
        Starting.held = name
        return
    raise Ended(name)


def catch_end_signals():
    for number in END_SIGNALS:
        signal.signal(number, on_signal)


def run_in_own_session(command, env, timeout):
    """Runs `command` as the leader of a session of its own and, once it has
    ended (or after `timeout` seconds, or when the judge is told to end),
    ends whatever of that session is still there: peers and servers a test
    started and left behind must not outlive the judge, nor keep ctest
    waiting on the output they hold open. The leader is reaped only after
    that, so that its group's id cannot have gone to another process.
    Returns the leader's status, or None when it did not end in time."""
    Starting.now, Starting.held = True, None
    try:
        process = subprocess.Popen(command, env=env, start_new_session=True)
    finally:
        Starting.now = False
    ended = None
    try:
        if Starting.held:
            raise Ended(Starting.held)
        with os.fdopen(os.pidfd_open(process.pid), "rb", 0) as pidfd:
            waiter = select.poll()
            waiter.register(pidfd, select.POLLIN)
            ended = bool(waiter.poll(timeout * 1000))
    finally:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        status = process.wait()
    return status if ended else None


def main(command):
    catch_end_signals()
    # The judge's own folder: its logs, and the temporary folder of the test
    # program and everything it starts, so that what they leave there (a
    # program killed half-way, a folder it forgot) goes with the judge.
    with tempfile.TemporaryDirectory(prefix="judge_leaks_",
                                     ignore_cleanup_errors=True) as own:
        logs = os.path.join(own, "logs")
        temporary = os.path.join(own, "tmp")
        os.mkdir(logs)
        os.mkdir(temporary)
        env = dict(os.environ)
        env["TMPDIR"] = temporary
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
        timeout = float(os.environ.get("JUDGE_LEAKS_TIMEOUT") or 280)
        try:
            status = run_in_own_session(command, env, timeout)
        except Ended as ended:
            print(f"the judge was ended ({ended}); so was the test program",
                  file=sys.stderr)
            return 1
        report = ""
        for path in sorted(glob.glob(os.path.join(logs, "asan*"))):
            with open(path, encoding="utf-8", errors="replace") as log:
                report += log.read() + "\n\n"
    failures = judge(report)
    for failure in failures:
        print(failure, file=sys.stderr)
    if status is None:
        print(f"the test program did not end within {timeout:g} s",
              file=sys.stderr)
    elif status != 0:
        print(f"the test program ended with status {status}", file=sys.stderr)
    return 1 if failures or status != 0 else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
