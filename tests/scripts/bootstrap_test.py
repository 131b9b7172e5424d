#!/usr/bin/env python3
"""scripts/bootstrap.sh: the package manager, the package query and npm are
stand-ins on PATH that record their calls, so nothing is installed. Where
caddy's installation is asked for, the stand-in enables the service in a
root of the test's own (DPKG_ROOT) with Debian's own helper, as the
package's scripts do, and the test reads the state that root ends in."""

import glob
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))
BOOTSTRAP = os.path.join(ROOT, "scripts", "bootstrap.sh")

# dpkg-query: every package is installed except those in $MISSING; Node.js,
# which the bootstrap checks is Debian's, is asked of the real one.
DPKG_QUERY = """#!/bin/sh
case "$*" in *nodejs*|*/usr/bin/node*) exec env -u DPKG_ROOT /usr/bin/dpkg-query "$@" ;; esac
for p in $MISSING; do
  [ "$p" = "$3" ] && exit 1
done
printf 'install ok installed'
"""
RECORDER = """#!/bin/sh
echo "$(basename "$0") $*" >> "$CALLS"
"""
# apt-get: records; an install of caddy enables its service in DPKG_ROOT as
# the package's own scripts do (by hand where Debian's helper is missing).
APT_GET = RECORDER + """case " $* " in
  *" install "*" caddy "*|*" install "*" caddy")
    if [ -x /usr/bin/deb-systemd-helper ]; then
      DPKG_MAINTSCRIPT_PACKAGE=caddy DPKG_MAINTSCRIPT_NAME=postinst \\
        /usr/bin/deb-systemd-helper enable caddy.service
    else
      mkdir -p "$DPKG_ROOT/etc/systemd/system/multi-user.target.wants"
      ln -s /lib/systemd/system/caddy.service \\
        "$DPKG_ROOT/etc/systemd/system/multi-user.target.wants/caddy.service"
    fi ;;
esac
"""
CADDY_UNIT = """[Unit]
Description=Caddy

[Service]
ExecStart=/usr/bin/caddy run

[Install]
WantedBy=multi-user.target
"""
HELPER = shutil.which("deb-systemd-helper")
# npm: "installs" the test peers as an empty folder of modules.
NPM_INSTALLS = RECORDER + "mkdir -p node_modules\n"
# npm with the registry out of reach: it gives up, as npm ci does.
NPM_UNREACHABLE = RECORDER + (
    "echo 'npm error network request failed, reason: connect ECONNREFUSED'"
    " >&2\nexit 1\n")


class BootstrapHarness(unittest.TestCase):
    def bootstrap(self, missing, helper_refuses=False, inspect=None, args=(),
                  npm=NPM_INSTALLS, status=0):
        with tempfile.TemporaryDirectory() as folder:
            tools = os.path.join(folder, "bin")
            os.mkdir(tools)
            root = os.path.join(folder, "root")
            units = os.path.join(root, "lib", "systemd", "system")
            os.makedirs(units)
            with open(os.path.join(units, "caddy.service"), "w",
                      encoding="utf-8") as f:
                f.write(CADDY_UNIT)
            scripts = {"dpkg-query": DPKG_QUERY,
                       "npm": npm,
                       "sudo": "#!/bin/sh\nexec \"$@\"\n",
                       "apt-get": APT_GET, "systemctl": RECORDER}
            if helper_refuses:
                # As Debian's helper answers when it is not called from a
                # package's script.
                scripts["deb-systemd-helper"] = (
                    "#!/bin/sh\necho 'was not called from dpkg' >&2\nexit 1\n")
            for name, text in scripts.items():
                path = os.path.join(tools, name)
                with open(path, "w", encoding="utf-8") as f:
                    f.write(text)
                os.chmod(path, stat.S_IRWXU)
            calls = os.path.join(folder, "calls")
            env = dict(os.environ, PATH=tools + ":/usr/bin:/bin",
                       MISSING=" ".join(missing), CALLS=calls, DPKG_ROOT=root,
                       TAVELIN_NPM_PEERS_DIR=os.path.join(folder, "npm-peers"))
            run = subprocess.run(["/bin/bash", BOOTSTRAP, *args], env=env,
                                 check=False, capture_output=True, timeout=60,
                                 text=True)
            self.assertEqual(run.returncode, status, run.stderr)
            if inspect is not None:
                inspect(root, env, run.stderr)
            if not os.path.exists(calls):
                return []
            with open(calls, encoding="utf-8") as f:
                return f.read().splitlines()

    @staticmethod
    def enabled_links(root):
        return glob.glob(os.path.join(
            root, "etc", "systemd", "system", "*.wants", "caddy.service"))



class BootstrapCaddyTest(BootstrapHarness):
    def test_a_new_caddy_is_not_left_enabled(self):
        for helper_refuses in (False, True):
            with self.subTest(helper_refuses=helper_refuses):
                seen = {}

                def inspect(root, env, stderr):
                    seen["links"] = self.enabled_links(root)
                    seen["stderr"] = stderr
                    if HELPER and not helper_refuses:
                        # An upgrade's scripts enable again only what was
                        # enabled: the helper's own record must say it is not.
                        was = subprocess.run(
                            [HELPER, "--quiet", "was-enabled", "caddy.service"],
                            env=dict(env, DPKG_MAINTSCRIPT_PACKAGE="caddy"),
                            capture_output=True, timeout=30)
                        seen["was_enabled"] = was.returncode == 0

                calls = self.bootstrap(["caddy", "xdotool"], helper_refuses,
                                       inspect)
                installs = [c for c in calls if c.startswith("apt-get install")]
                self.assertEqual(len(installs), 1, calls)
                self.assertIn(" caddy", installs[0])
                self.assertEqual(seen["links"], [])
                self.assertNotIn("could not disable", seen["stderr"])
                self.assertFalse(seen.get("was_enabled", False))
                self.assertFalse([c for c in calls if c.startswith("systemctl")])

    def test_the_enabling_is_made_by_the_stand_in(self):
        # The fixture itself: without bootstrap's disabling the root would
        # keep the link, so the case above reads a real change.
        with tempfile.TemporaryDirectory() as folder:
            root = os.path.join(folder, "root")
            os.makedirs(os.path.join(root, "lib", "systemd", "system"))
            with open(os.path.join(root, "lib", "systemd", "system",
                                   "caddy.service"), "w", encoding="utf-8") as f:
                f.write(CADDY_UNIT)
            tool = os.path.join(folder, "apt-get")
            with open(tool, "w", encoding="utf-8") as f:
                f.write(APT_GET)
            os.chmod(tool, stat.S_IRWXU)
            subprocess.run([tool, "install", "-y", "caddy"], check=True,
                           env=dict(os.environ, DPKG_ROOT=root,
                                    CALLS=os.path.join(folder, "calls")),
                           capture_output=True, timeout=30)
            self.assertEqual(len(self.enabled_links(root)), 1)

    def test_a_caddy_the_user_had_before_is_left_alone(self):
        calls = self.bootstrap(["xdotool"])
        self.assertTrue(any(c.startswith("apt-get install") for c in calls))
        self.assertFalse([c for c in calls if "caddy" in c], calls)

    def test_nothing_missing_installs_nothing(self):
        calls = self.bootstrap([])
        self.assertEqual([c for c in calls if not c.startswith("npm ")], [])


class BootstrapNpmPeersTest(BootstrapHarness):
    """The npm test peers are the tests' own: the run command's set-up never
    asks npm for them, so a registry out of reach does not stop it."""

    def test_the_registry_out_of_reach(self):
        for missing in ([], ["xdotool"]):
            with self.subTest(missing=missing):
                calls = self.bootstrap(missing, args=["--run"],
                                       npm=NPM_UNREACHABLE)
                self.assertFalse([c for c in calls if c.startswith("npm")],
                                 calls)
                seen = {}
                self.bootstrap(missing, npm=NPM_UNREACHABLE, status=1,
                               inspect=lambda root, env, stderr:
                               seen.update(stderr=stderr))
                self.assertIn("npm could not install the test peers",
                              seen["stderr"])

    def test_the_test_set_up_installs_the_peers(self):
        seen = {}

        def inspect(root, env, stderr):
            seen["peers"] = os.path.isdir(os.path.join(
                env["TAVELIN_NPM_PEERS_DIR"], "node_modules"))

        calls = self.bootstrap([], inspect=inspect)
        self.assertTrue(seen["peers"])
        self.assertTrue([c for c in calls if c.startswith("npm ci")], calls)

    def test_an_unknown_argument_is_refused(self):
        self.bootstrap([], args=["--runn"], status=2)


if __name__ == "__main__":
    sys.exit(unittest.main())
