#!/usr/bin/env python3
"""Chat-stream framing plus JSON decode: ours against eventsource-parser.

Installs eventsource-parser 4.1.3 with npm into a temporary folder, writes a
100,000-event chat stream with make_chat_stream.py, runs Node's side
(node_parse.mjs) and ours (BM_ChatStreamParseAndDecode of kevda_sse_bench)
several times each, checks that both counted the same events per "type",
prints the medians and the ratio, and fails when ours is less than 10 times
faster.

  sse_parser_compare.py BENCH_BINARY [--runs N] [--events N]
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE = "eventsource-parser@4.1.3"
GOAL = 10.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bench")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--events", type=int, default=100000)
    args = parser.parse_args()

    node = shutil.which("node") or shutil.which("nodejs")
    npm = shutil.which("npm")
    if not node or not npm:
        sys.exit("node and npm are needed (Debian packages nodejs and npm)")
    version = subprocess.run([node, "--version"], capture_output=True,
                             text=True, check=True).stdout.strip()
    print("node", version)

    with tempfile.TemporaryDirectory() as tmp:
        # The package declares a newer engine than Debian's Node; npm warns,
        # and node_parse.mjs checks the parser on a sample before timing.
        subprocess.run([npm, "install", "--no-audit", "--no-fund",
                        "--loglevel=error", "--prefix", tmp, PACKAGE],
                       check=True, stdout=subprocess.DEVNULL)
        script = os.path.join(tmp, "node_parse.mjs")
        shutil.copy(os.path.join(HERE, "node_parse.mjs"), script)
        stream = os.path.join(tmp, "chat_stream.txt")
        subprocess.run([sys.executable, os.path.join(HERE, "make_chat_stream.py"),
                        stream, "--events", str(args.events)], check=True)
        print("stream: %d events, %d bytes" % (args.events,
                                               os.path.getsize(stream)))

        theirs = json.loads(subprocess.run(
            [node, script, stream, str(args.runs)], cwd=tmp,
            capture_output=True, text=True, check=True).stdout)

        env = dict(os.environ, SSE_CHAT_STREAM_FILE=stream)
        out = subprocess.run(
            [args.bench, "--benchmark_filter=BM_ChatStreamParseAndDecode",
             "--benchmark_repetitions=%d" % args.runs,
             "--benchmark_format=json"],
            env=env, capture_output=True, text=True, check=True).stdout
        runs = [b for b in json.loads(out)["benchmarks"]
                if b.get("run_type") == "iteration"]
        if not runs or any(b.get("error_occurred") for b in runs):
            sys.exit("our benchmark did not run: " + out[-500:])
        times = sorted(b["real_time"] for b in runs)
        ours_ms = times[len(times) // 2]
        ours_counts = {k[2:]: int(v) for k, v in runs[0].items()
                       if k.startswith("n_")}
        ours_events = int(runs[0]["events"])

    if ours_counts != theirs["counts"] or ours_events != theirs["events"]:
        print("counts differ:\n  ours   %d %s\n  theirs %d %s" % (
            ours_events, ours_counts, theirs["events"], theirs["counts"]))
        return 1
    ratio = theirs["median_ms"] / ours_ms
    print("events per type agree: %s" % json.dumps(ours_counts, sort_keys=True))
    print("median ms  ours %.2f  eventsource-parser+JSON.parse %.2f  ratio %.1fx"
          % (ours_ms, theirs["median_ms"], ratio))
    if ratio < GOAL:
        print("below the goal of %.0fx" % GOAL)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
