#!/usr/bin/env python3
"""scripts/bootstrap.sh on a machine that lacks caddy: the package manager,
the package query and the service tools are stand-ins on PATH that record
their calls, so nothing is installed and no service is touched."""

import os
import stat
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))
BOOTSTRAP = os.path.join(ROOT, "scripts", "bootstrap.sh")

# dpkg-query: every package is installed except those in $MISSING.
DPKG_QUERY = """#!/bin/sh
for p in $MISSING; do
  [ "$p" = "$3" ] && exit 1
done
printf 'install ok installed'
"""
RECORDER = """#!/bin/sh
echo "$(basename "$0") $*" >> "$CALLS"
"""


class BootstrapCaddyTest(unittest.TestCase):
    def bootstrap(self, missing):
        with tempfile.TemporaryDirectory() as folder:
            tools = os.path.join(folder, "bin")
            os.mkdir(tools)
            scripts = {"dpkg-query": DPKG_QUERY, "npm": "#!/bin/sh\n",
                       "sudo": "#!/bin/sh\nexec \"$@\"\n"}
            for name in ("apt-get", "systemctl", "deb-systemd-helper"):
                scripts[name] = RECORDER
            for name, text in scripts.items():
                path = os.path.join(tools, name)
                with open(path, "w", encoding="utf-8") as f:
                    f.write(text)
                os.chmod(path, stat.S_IRWXU)
            calls = os.path.join(folder, "calls")
            env = dict(os.environ, PATH=tools + ":/usr/bin:/bin",
                       MISSING=" ".join(missing), CALLS=calls)
            subprocess.run(["/bin/bash", BOOTSTRAP], env=env, check=True,
                           capture_output=True, timeout=60)
            if not os.path.exists(calls):
                return []
            with open(calls, encoding="utf-8") as f:
                return f.read().splitlines()

    def test_a_new_caddy_is_not_left_enabled_or_running(self):
        calls = self.bootstrap(["caddy", "xdotool"])
        installs = [i for i, c in enumerate(calls)
                    if c.startswith("apt-get install")]
        self.assertEqual(len(installs), 1, calls)
        self.assertIn(" caddy", calls[installs[0]])
        after = calls[installs[0] + 1:]
        if os.path.isdir("/run/systemd/system"):
            self.assertIn("systemctl disable --now caddy.service", after)
        else:
            self.assertIn("deb-systemd-helper disable caddy.service", after)

    def test_a_caddy_the_user_had_before_is_left_alone(self):
        calls = self.bootstrap(["xdotool"])
        self.assertTrue(any(c.startswith("apt-get install") for c in calls))
        self.assertFalse([c for c in calls if "caddy" in c], calls)

    def test_nothing_missing_installs_nothing(self):
        self.assertEqual(self.bootstrap([]), [])


if __name__ == "__main__":
    sys.exit(unittest.main())
