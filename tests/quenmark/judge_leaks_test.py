#!/usr/bin/env python3
"""The leak judge ends what the program it runs left behind: the processes
of its session and its temporary folder, when the program ends, when it
takes too long and when the judge itself is told to end."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
import unittest.mock

JUDGE = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                     "judge_leaks.py")
WAIT_SECONDS = 30 * float(os.environ.get("TAVELIN_TEST_TIME_FACTOR") or 1)

# Prints its temporary folder, leaves a folder there and a process that
# would never end on its own beside it; the process holds the judge's
# standard output, so the judge's output ends only once it is gone.
LEAVES_BEHIND = ('mkdir "$TMPDIR/left"; echo "$TMPDIR"; '
                 'sleep infinity & exit {status}')


class JudgeLeaksTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="judge_leaks_test_")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)

    def start(self, script, timeout=None):
        env = dict(os.environ, TMPDIR=self.folder, QUENMARK_HOST_ASAN="")
        env.pop("LSAN_SUPPRESSIONS", None)
        if timeout is not None:
            env["JUDGE_LEAKS_TIMEOUT"] = str(timeout)
        judge = subprocess.Popen(
            [sys.executable, JUDGE, "/bin/sh", "-c", script], env=env,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            start_new_session=True)

        def end():
            # Only after a failed case: the judge is told to end what it
            # runs, and what is left of the judge's own session goes.
            if judge.poll() is None:
                judge.send_signal(signal.SIGTERM)
            try:
                judge.communicate(timeout=WAIT_SECONDS)
            except subprocess.TimeoutExpired:
                pass
            try:
                os.killpg(judge.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            judge.communicate()
        self.addCleanup(end)
        return judge

    def finish(self, judge):
        """The judge's status and what it wrote, once its output ended."""
        out, err = judge.communicate(timeout=WAIT_SECONDS)
        return judge.returncode, out.split("\n")[0], err

    def assert_nothing_left(self, program_temporary):
        self.assertTrue(program_temporary.startswith(self.folder + "/"),
                        program_temporary)
        self.assertEqual(os.listdir(self.folder), [])

    def test_a_program_that_ends_leaves_nothing(self):
        for status, judged in ((0, 0), (3, 1)):
            with self.subTest(status=status):
                judge = self.start(LEAVES_BEHIND.format(status=status))
                returncode, program_temporary, err = self.finish(judge)
                self.assertEqual(returncode, judged, err)
                self.assert_nothing_left(program_temporary)

    def test_a_program_past_its_time_is_ended(self):
        # Waits for its own process, which never ends.
        judge = self.start('mkdir "$TMPDIR/left"; sleep infinity & wait',
                           timeout=0.5)
        returncode, _, err = self.finish(judge)
        self.assertEqual(returncode, 1)
        self.assertIn("did not end within", err)
        self.assertEqual(os.listdir(self.folder), [])

    def test_a_judge_told_to_end_ends_its_program(self):
        judge = self.start('mkdir "$TMPDIR/left"; echo "$TMPDIR"; '
                           "exec sleep infinity")
        program_temporary = judge.stdout.readline().strip()
        self.assertTrue(os.path.isdir(program_temporary + "/left"))
        judge.send_signal(signal.SIGTERM)
        returncode, _, err = self.finish(judge)
        self.assertEqual(returncode, 1)
        self.assertIn("SIGTERM", err)
        self.assert_nothing_left(program_temporary)

    def test_an_end_signal_while_the_program_starts_still_ends_it(self):
        # The signal comes in Popen, once the program runs: the judge must
        # still end the program's session before it gives up.
        sys.path.insert(0, os.path.dirname(JUDGE))
        self.addCleanup(sys.path.remove, os.path.dirname(JUDGE))
        import judge_leaks
        for number in judge_leaks.END_SIGNALS:
            self.addCleanup(signal.signal, number, signal.getsignal(number))
        judge_leaks.catch_end_signals()
        started = []
        real_popen = subprocess.Popen

        def popen_then_signal(*args, **kwargs):
            process = real_popen(*args, **kwargs)
            started.append(process.pid)
            os.kill(os.getpid(), signal.SIGTERM)
            return process

        def end_left_program():
            if not started:
                return
            try:
                os.killpg(started[0], signal.SIGKILL)
                os.waitpid(started[0], 0)
            except (ProcessLookupError, ChildProcessError):
                pass
        self.addCleanup(end_left_program)
        with unittest.mock.patch.object(judge_leaks.subprocess, "Popen",
                                        popen_then_signal):
            with self.assertRaises(judge_leaks.Ended) as ended:
                judge_leaks.run_in_own_session(
                    ["/bin/sh", "-c", "exec sleep infinity"],
                    dict(os.environ, TMPDIR=self.folder), WAIT_SECONDS)
        self.assertEqual(str(ended.exception), "SIGTERM")
        self.assertEqual(len(started), 1)
        # The program is its session's only process, reaped by the judge:
        # once the judge is back, its group is gone or it outlived it.
        with self.assertRaises(ProcessLookupError,
                               msg="the program's session outlived it"):
            os.killpg(started[0], 0)


if __name__ == "__main__":
    unittest.main()
