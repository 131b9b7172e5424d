"""The crash agent where the library looks for it: the version folder beside
the program, both in the build (which scripts/run.sh starts) and in an
installation made with `cmake --install`.

    crash_agent_layout_test.py CMAKE BUILD_DIR BINDIR VERSION AGENT_FILE
"""
import os
import subprocess
import sys
import tempfile


def main():
    cmake, build, bindir, version, agent = sys.argv[1:6]
    name = os.path.basename(agent)
    failures = []
    built = os.path.join(build, "bin", version, name)
    if os.path.realpath(agent) != os.path.realpath(built):
        failures.append(f"the build's agent is {agent}, not {built}")
    with tempfile.TemporaryDirectory() as prefix:
        done = subprocess.run(
            [cmake, "--install", build, "--component", "crash_agent",
             "--prefix", prefix],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if done.returncode != 0:
            failures.append("cmake --install failed:\n" + done.stdout)
        installed = os.path.join(prefix, bindir, version, name)
        if not os.path.isfile(installed):
            found = [os.path.join(d, f) for d, _, files in os.walk(prefix)
                     for f in files]
            failures.append(f"no {installed}; installed: {found}")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
