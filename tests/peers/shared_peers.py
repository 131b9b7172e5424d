#!/usr/bin/env python3
"""Peers of tests/peers shared by the cases of one test program.

Each case of a test program runs in a process of its own, and starting a
peer for each costs more than most cases themselves. A CTest fixture starts
the peers once instead:

  shared_peers.py start --state FILE --certs DIR --peer PEER...
  shared_peers.py stop --state FILE

`start` leaves a keeper process behind that runs the peers and writes FILE,
one line per peer, "peer KEY PORT", once every peer listens; the cases find
it through the environment (TAVELIN_SHARED_PEERS=FILE). A PEER is

  KEY=SCRIPT[@NAME:HOST]  a peer script, a path under tests/peers; with
                          @NAME:HOST it serves HTTPS with the test certificate
                          set NAME for HOST (test_certs.py, cache DIR), the
                          same set a case copies for itself to trust its CA;
  KEY=caddy:[HTTP]:[SSE]  the HTTP/3 server of caddy_peer_for_test.h in front
                          of the peers of keys HTTP and SSE started before it;
                          its line in FILE ends with its folder (its CA under
                          storage/, its files under www/).

`start` fails, and says why, when a peer does not come up within 20 seconds.

`stop` ends the keeper, and the keeper its peers. Should no `stop` come (the
test run was killed), the keeper ends itself after an hour, and the peers die
with it whatever ended it.

A `start` that finds the keeper of the same peers still running keeps it, so
that a repeated fixture (ctest --repeat) does not leave peers behind.
"""

import argparse
import ctypes
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import time

import test_certs

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "caddy"))
import caddyfile  # noqa: E402

PEERS_DIR = os.path.dirname(os.path.abspath(__file__))
LIFETIME_SECONDS = 3600
START_SECONDS = 20
PR_SET_PDEATHSIG = 1


def die_with_parent():
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, int(signal.SIGKILL))


def parse_wanted(want):
    key, _, rest = want.partition("=")
    script, _, tls = rest.partition("@")
    name, _, host = tls.partition(":")
    if not key or not script or key.strip() != key or " " in key or \
            (tls and not (name and host)):
        raise ValueError("bad peer %r: KEY=SCRIPT[@NAME:HOST]" % want)
    return key, script, name, host


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def start_caddy(folder, http_port, sse_port, deadline):
    """Caddy on a free port of 127.0.0.1 in `folder` (made afresh); the
    process and its port, 0 when it did not come up. Caddy cannot be given
    port 0: the free port is picked first, and another program may take it
    before caddy binds it. Caddy then ends at once, and it is started again
    on another port."""
    while True:
        caddy, port, ended = start_caddy_once(folder, http_port, sse_port,
                                              deadline)
        if port or not ended or time.monotonic() >= deadline:
            return caddy, port
        with open(os.path.join(folder, "caddy.log"), "rb") as f:
            taken = b"address already in use" in f.read()
        if not taken:
            return caddy, 0


def start_caddy_once(folder, http_port, sse_port, deadline):
    """One start: the process, its port (0 when it did not come up) and
    whether it has ended."""
    shutil.rmtree(folder, ignore_errors=True)
    port = free_port()
    config = caddyfile.write(folder, port, http_port, sse_port)
    home = os.path.join(folder, "home")
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=home, XDG_DATA_HOME=home)
    log = open(os.path.join(folder, "caddy.log"), "wb")
    caddy = subprocess.Popen(
        ["/usr/bin/caddy", "run", "--config", config, "--adapter", "caddyfile"],
        stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=env,
        preexec_fn=die_with_parent)
    log.close()
    root = os.path.join(folder, "storage/pki/authorities/local/root.crt")
    while time.monotonic() < deadline and caddy.poll() is None:
        if os.path.exists(root) and accepts(port):
            # The UDP listener starts with the TCP one; give it a moment.
            time.sleep(0.2)
            return caddy, port, False
        time.sleep(0.05)
    return caddy, 0, caddy.poll() is not None


def read_state(path):
    state = {"keeper": 0, "want": "", "peers": {}}
    try:
        with open(path) as f:
            for line in f:
                words = line.split()
                if len(words) == 2 and words[0] == "keeper":
                    state["keeper"] = int(words[1])
                elif len(words) >= 1 and words[0] == "want":
                    state["want"] = line[len("want "):].rstrip("\n")
                elif len(words) == 3 and words[0] == "peer":
                    state["peers"][words[1]] = int(words[2])
    except (OSError, ValueError):
        pass
    return state


def is_our_keeper(pid, state_path):
    """Whether `pid` is still the keeper of `state_path`, not a process that
    took its number since."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            words = f.read().split(b"\0")
    except OSError:
        return False
    return any(w.endswith(b"shared_peers.py") for w in words) and \
        os.fsencode(os.path.abspath(state_path)) in words


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2):
            return True
    except OSError:
        return False


def wait_for_port(peer, deadline):
    line = b""
    while b"\n" not in line:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([peer.stdout], [], [], left)[0]:
            return 0
        chunk = os.read(peer.stdout.fileno(), 64)
        if not chunk:
            return 0
        line += chunk
    if not line.startswith(b"PORT "):
        return 0
    return int(line[5:].split(b"\n")[0])


def keep(state_path, cache, wanted, report):
    """The keeper: starts the peers, writes the state, serves until told to
    stop or the lifetime is over. `report` is the pipe to the waiting
    `start`."""
    peers = []

    def stop_peers(*_):
        for peer in peers:
            peer.terminate()
        for peer in peers:
            try:
                peer.wait(timeout=5)
            except subprocess.TimeoutExpired:
                peer.kill()
        os._exit(0)

    signal.signal(signal.SIGTERM, stop_peers)
    signal.signal(signal.SIGINT, stop_peers)
    lines = ["keeper %d" % os.getpid(), "want " + " ".join(wanted)]
    try:
        deadline = time.monotonic() + START_SECONDS
        ports = {}
        for want in wanted:
            key, script, name, host = parse_wanted(want)
            if script.startswith("caddy:"):
                _, http_key, sse_key = (script.split(":") + ["", ""])[:3]
                folder = "%s.d/%s" % (state_path, key)
                caddy, port = start_caddy(folder, ports.get(http_key, 0),
                                          ports.get(sse_key, 0), deadline)
                peers.append(caddy)
                if not port:
                    raise RuntimeError("caddy %s did not start" % key)
                ports[key] = port
                lines.append("peer %s %d %s" % (key, port, folder))
                continue
            args = [sys.executable, os.path.join(PEERS_DIR, script)]
            if name:
                # Young enough that no case remakes it while the peer
                # serves it: a case copies the set that is no older than
                # a day.
                folder = test_certs.ensure(
                    cache, name, host,
                    test_certs.MAX_AGE_SECONDS - LIFETIME_SECONDS - 600)
                args += ["--cert", os.path.join(folder, name + "_cert.pem"),
                         "--key", os.path.join(folder, name + "_key.pem")]
            # Standard input stays open for the keeper's lifetime: the peers
            # that end when it closes end with the keeper.
            peer = subprocess.Popen(args, stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL,
                                    env=dict(os.environ,
                                             TAVELIN_PEER_LIFETIME=str(
                                                 LIFETIME_SECONDS)),
                                    preexec_fn=die_with_parent)
            peers.append(peer)
            port = wait_for_port(peer, deadline)
            if not port:
                raise RuntimeError("peer %s (%s) did not start" % (key, script))
            ports[key] = port
            lines.append("peer %s %d" % (key, port))
        with open(state_path + ".new", "w") as f:
            f.write("\n".join(lines) + "\n")
        os.rename(state_path + ".new", state_path)
    except Exception as error:  # reported to `start`, which fails with it
        os.write(report, ("error %s\n" % error).encode())
        stop_peers()
    os.write(report, b"ok\n")
    os.close(report)
    time.sleep(LIFETIME_SECONDS)
    stop_peers()


def stop(state_path):
    state = read_state(state_path)
    pid = state["keeper"]
    if pid and is_our_keeper(pid, state_path):
        os.kill(pid, signal.SIGTERM)
        deadline = time.monotonic() + 10
        while is_our_keeper(pid, state_path) and time.monotonic() < deadline:
            time.sleep(0.05)
        if is_our_keeper(pid, state_path):
            os.kill(pid, signal.SIGKILL)
    try:
        os.unlink(state_path)
    except FileNotFoundError:
        pass


def start(state_path, cache, wanted):
    for want in wanted:
        parse_wanted(want)
    state = read_state(state_path)
    if state["keeper"] and is_our_keeper(state["keeper"], state_path) and \
            state["want"] == " ".join(wanted) and \
            all(accepts(port) for port in state["peers"].values()):
        print("shared peers already running: %s" % state["peers"])
        return 0
    stop(state_path)
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        os.setsid()
        # Nothing of the keeper's may hold the test runner's output open.
        null = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(null, fd)
        try:
            keep(state_path, cache, wanted, write_end)
        finally:
            os._exit(1)
    os.close(write_end)
    answer = b""
    deadline = time.monotonic() + START_SECONDS + 10
    while b"\n" not in answer and time.monotonic() < deadline:
        if not select.select([read_end], [], [], 1)[0]:
            continue
        chunk = os.read(read_end, 4096)
        if not chunk:
            break
        answer += chunk
    if answer.startswith(b"ok"):
        print("shared peers: %s" % read_state(state_path)["peers"])
        return 0
    print("shared peers did not start: %s" %
          (answer.decode(errors="replace").strip() or "no answer from the keeper"),
          file=sys.stderr)
    stop(state_path)
    return 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("command", choices=["start", "stop"])
    parser.add_argument("--state", required=True)
    parser.add_argument("--certs")
    parser.add_argument("--peer", action="append", default=[])
    args = parser.parse_args()
    state_path = os.path.abspath(args.state)
    if args.command == "stop":
        stop(state_path)
        return 0
    if not args.peer or not args.certs:
        parser.error("start needs --certs and at least one --peer")
    try:
        return start(state_path, os.path.abspath(args.certs), args.peer)
    except ValueError as error:
        print(error, file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
