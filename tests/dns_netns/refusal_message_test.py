#!/usr/bin/env python3
"""What run_in_dns_netns.sh tells a user whose machine refuses the
namespaces: what was refused, in unshare's own words, and where the test can
run instead, never kernel settings that are not the cause."""

import os
import stat
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "run_in_dns_netns.sh")
REFUSAL = "unshare: unshare failed: Operation not permitted"


class RefusalMessageTest(unittest.TestCase):
    def run_refused(self, fake_unshare_body):
        with tempfile.TemporaryDirectory() as folder:
            tool = os.path.join(folder, "unshare")
            with open(tool, "w", encoding="utf-8") as f:
                f.write("#!/bin/sh\n" + fake_unshare_body)
            os.chmod(tool, stat.S_IRWXU)
            marker = os.path.join(folder, "ran")
            env = dict(os.environ, TAVELIN_UNSHARE=tool)
            calls = os.path.join(folder, "calls")
            env["FAKE_UNSHARE_CALLS"] = calls
            result = subprocess.run(
                ["/bin/bash", SCRIPT, "/usr/bin/touch", marker],
                env=env, capture_output=True, text=True, timeout=30)
            self.calls = []
            if os.path.exists(calls):
                with open(calls, encoding="utf-8") as f:
                    self.calls = f.read().splitlines()
            return result, os.path.exists(marker)

    def test_refused_namespaces_are_named_with_their_cause(self):
        result, ran = self.run_refused(
            "echo '%s' >&2\nexit 1\n" % REFUSAL)
        self.assertEqual(result.returncode, 1)
        self.assertFalse(ran)
        message = result.stderr
        self.assertIn("refused", message)
        self.assertIn(REFUSAL, message)
        self.assertIn("unshare --user --map-root-user --mount --net", message)
        self.assertIn("chroot", message)
        for wrong in ("unprivileged_userns_clone", "max_user_namespaces"):
            self.assertNotIn(wrong, message)
        if os.getuid() == 0:
            self.assertIn("unshare --mount --net (as root)", message)

    def test_root_makes_the_namespaces_without_a_user_namespace(self):
        # Refuses only what a chroot refuses, a new user namespace, and
        # records the rest instead of making any namespace.
        result, _ = self.run_refused(
            'for a in "$@"; do\n'
            '  [ "$a" = --user ] && { echo "%s" >&2; exit 1; }\n'
            'done\n'
            'echo "$@" >> "$FAKE_UNSHARE_CALLS"\n'
            'exit 0\n' % REFUSAL)
        if os.getuid() != 0:
            # Only root may make them without a user namespace.
            self.assertEqual(result.returncode, 1)
            self.assertEqual(self.calls, [])
            return
        self.assertEqual(result.returncode, 0, result.stderr)
        calls = self.calls
        self.assertEqual(calls[0], "--mount --net true")
        self.assertTrue(calls[1].startswith("--mount --net " + SCRIPT +
                                            " --inside /usr/bin/touch"),
                        calls)


if __name__ == "__main__":
    sys.exit(unittest.main())
