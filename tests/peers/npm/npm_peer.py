#!/usr/bin/env python3
"""Runs one of the npm test peers (tests/peers/npm/package.json), as
scripts/bootstrap.sh installed them, for the tests.

  npm_peer.py mcp-everything
      the MCP reference server ("everything"), its HTTP with server-sent
      events transport: GET /sse, POST /message?sessionId=...
  npm_peer.py s3rver --dir DIR [--cert CERT --key KEY]
      the S3 stand-in, its buckets and objects under DIR

The tool listens on 127.0.0.1 on a free port (loopback_listen.mjs); this
script prints "PORT <n>" once it does and stops it (by its process id)
when its own standard input closes, when it is ended itself, or after ten
minutes. The tool's own output goes to DIR/<tool>.log when DIR is given,
else nowhere.

The peers are looked for in TAVELIN_NPM_PEERS_DIR, else in the tree's
build/npm-peers; without them the script says so and exits 1.
"""

import argparse
import ctypes
import os
import signal
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
PEERS = os.environ.get("TAVELIN_NPM_PEERS_DIR") or os.path.join(
    ROOT, "build", "npm-peers")
MODULES = os.path.join(PEERS, "node_modules")

TOOLS = {
    "mcp-everything": ["@modelcontextprotocol", "server-everything", "dist",
                       "sse.js"],
    "s3rver": ["s3rver", "bin", "s3rver.js"],
}


def die_with_parent():
    # The tool goes with this script, even when this one is killed.
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tool", choices=sorted(TOOLS))
    parser.add_argument("--dir")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    script = os.path.join(MODULES, *TOOLS[args.tool])
    if not os.path.isfile(script):
        sys.exit("npm_peer: %s is not installed in %s; run scripts/bootstrap.sh"
                 % (args.tool, PEERS))
    command = ["/usr/bin/node", "--import",
               os.path.join(HERE, "loopback_listen.mjs"), script]
    if args.tool == "s3rver":
        if not args.dir:
            sys.exit("npm_peer: s3rver needs --dir")
        command += ["--directory", os.path.join(args.dir, "s3rver"),
                    "--address", "127.0.0.1", "--port", "0",
                    "--configure-bucket", "bucket"]
        if args.cert and args.key:
            command += ["--cert", args.cert, "--key", args.key]
        os.makedirs(os.path.join(args.dir, "s3rver"), exist_ok=True)
    log = (open(os.path.join(args.dir, args.tool + ".log"), "ab")
           if args.dir else subprocess.DEVNULL)
    tool = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=log,
                            preexec_fn=die_with_parent, cwd=args.dir or HERE)
    stop = threading.Event()

    def end(*_):
        stop.set()

    signal.signal(signal.SIGTERM, end)
    port = None
    for line in tool.stdout:
        if line.startswith(b"PORT "):
            port = int(line.split()[1])
            break
    if port is None:
        tool.wait()
        sys.exit("npm_peer: %s ended before it listened" % args.tool)
    print("PORT %d" % port, flush=True)

    def drain():
        for line in tool.stdout:
            if log is not subprocess.DEVNULL:
                log.write(line)
                log.flush()

    def watch_stdin():
        sys.stdin.read()
        stop.set()

    def watch_tool():
        tool.wait()
        stop.set()

    for target in (drain, watch_stdin, watch_tool):
        threading.Thread(target=target, daemon=True).start()
    stop.wait(600)
    if tool.poll() is None:
        tool.terminate()
        try:
            tool.wait(5)
        except subprocess.TimeoutExpired:
            tool.kill()
            tool.wait()


if __name__ == "__main__":
    main()
