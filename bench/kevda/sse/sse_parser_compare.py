#!/usr/bin/env python3
"""The answer's road, ours against eventsource-parser with JSON.parse.

Ours is BM_ChatStreamRoad of kevda_sse_bench: the chat stream reads the
recorded answer from a loopback peer and hands every message to its callback
on the main looper (see chat_stream_road_bench.cc). Node's side
(node_socket_parse.mjs) reads the same file from the same kind of peer (the
event-stream peer, tests/peers/sse/sse_peer.py, in a process of its own,
writing it as a chunked HTTP answer in 16 KiB pieces over a loopback socket)
with node:http, and frames and decodes it with eventsource-parser and
JSON.parse. The figure on both sides is the process's CPU time per event,
from the request until the answer's end. For reference, the table also
gives Node framing the file from memory (node_parse.mjs), which reads no
socket.

Installs eventsource-parser 4.1.3 with npm into a temporary folder and writes
both recorded streams with make_chat_stream.py: "answer" (100,000 events of a
generated answer) and "short" (the loopback benchmark's 200,000 short text
records). For each stream, the two sides run alternately, one process each,
RUNS times (the side that starts switches every round); both must count the
same events per "type". Prints for each side the median and min-max CPU
nanoseconds per event and the ratio Node/ours of the medians with the
min-max of the per-round ratios, and fails when a median ratio is below
GOAL.

Then, for reference, BM_ChatStreamParseAndDecode: framing and decoding alone,
in one thread, with no messages, no loopers and no socket (not a road the
application runs; the floor under ours).

  sse_parser_compare.py BENCH_BINARY [--runs N]
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
SSE_PEER = os.path.join(ROOT, "tests", "peers", "sse", "sse_peer.py")
PACKAGE = "eventsource-parser@4.1.3"
# The road (socket, loopers, callback) at least as fast as the peer.
GOAL = 1.0
STREAMS = [("answer", ["--events", "100000"]),
           ("short", ["--shape", "short", "--events", "200001"])]


def run_ours(bench, stream, benchmark="BM_ChatStreamRoad", repetitions=1):
    env = dict(os.environ, SSE_CHAT_STREAM_FILE=stream)
    out = subprocess.run(
        [bench, "--benchmark_filter=^%s" % benchmark,
         "--benchmark_repetitions=%d" % repetitions,
         "--benchmark_format=json"],
        env=env, capture_output=True, text=True, check=True).stdout
    runs = [b for b in json.loads(out)["benchmarks"]
            if b.get("run_type") == "iteration"]
    if not runs or any(b.get("error_occurred") for b in runs):
        sys.exit("our benchmark did not run: " + out[-500:])
    return runs


class EventStreamPeer:
    """The event-stream peer on a free loopback port; it ends when its
    standard input closes."""

    def __enter__(self):
        self.process = subprocess.Popen(
            [sys.executable, SSE_PEER], stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline().split()
        if len(line) != 2 or line[0] != "PORT":
            self.process.kill()
            sys.exit("the event-stream peer did not start")
        self.port = int(line[1])
        return self

    def url(self, stream):
        return "http://127.0.0.1:%d/sse/replay?file=%s" % (self.port, stream)

    def __exit__(self, *exc):
        self.process.stdin.close()
        self.process.wait(timeout=10)


def run_node(node, script, cwd, *args):
    return json.loads(subprocess.run([node, script] + list(args), cwd=cwd,
                                     capture_output=True, text=True,
                                     check=True).stdout)


def counts_of(run):
    return {k[2:]: int(v) for k, v in run.items() if k.startswith("n_")}


def spread(values, digits=0):
    return "%.*f (%.*f-%.*f)" % (digits, statistics.median(values), digits,
                                 min(values), digits, max(values))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bench")
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()

    node = shutil.which("node") or shutil.which("nodejs")
    npm = shutil.which("npm")
    if not node or not npm:
        sys.exit("node and npm are needed (Debian packages nodejs and npm)")
    version = subprocess.run([node, "--version"], capture_output=True,
                             text=True, check=True).stdout.strip()
    print("node", version)

    failed = False
    rows = []
    with tempfile.TemporaryDirectory() as tmp, EventStreamPeer() as peer:
        # The package declares a newer engine than Debian's Node; npm warns,
        # and node_parse.mjs checks the parser on a sample before timing.
        subprocess.run([npm, "install", "--no-audit", "--no-fund",
                        "--loglevel=error", "--prefix", tmp, PACKAGE],
                       check=True, stdout=subprocess.DEVNULL)
        script = os.path.join(tmp, "node_socket_parse.mjs")
        shutil.copy(os.path.join(HERE, "node_socket_parse.mjs"), script)
        memory_script = os.path.join(tmp, "node_parse.mjs")
        shutil.copy(os.path.join(HERE, "node_parse.mjs"), memory_script)
        for name, shape in STREAMS:
            stream = os.path.join(tmp, name + ".txt")
            subprocess.run([sys.executable,
                            os.path.join(HERE, "make_chat_stream.py"), stream]
                           + shape, check=True)
            ours, theirs, ratios = [], [], []
            for round_ in range(args.runs):
                sides = ["ours", "node"] if round_ % 2 == 0 else ["node",
                                                                   "ours"]
                for side in sides:
                    if side == "ours":
                        run = run_ours(args.bench, stream)[0]
                        ours.append(run["cpu_ns_per_event"])
                        ours_counts = counts_of(run)
                        ours_events = int(run["events"])
                    else:
                        result = run_node(node, script, tmp,
                                          peer.url(stream), "1")
                        theirs.extend(result["cpu_ns_per_event"])
                ratios.append(theirs[-1] / ours[-1])
            memory = run_node(node, memory_script, tmp, stream,
                              str(args.runs))["cpu_ns_per_event"]
            if (ours_counts != result["counts"]
                    or ours_events != result["events"]):
                print("%s: counts differ:\n  ours   %d %s\n  theirs %d %s" % (
                    name, ours_events, ours_counts, result["events"],
                    result["counts"]))
                failed = True
                continue
            ratio = statistics.median(ratios)
            rows.append((name, ours_events, os.path.getsize(stream),
                         spread(ours), spread(theirs), spread(ratios, 2)))
            rows.append((name + " (node from memory)", ours_events,
                         os.path.getsize(stream), "", spread(memory), ""))
            if ratio < GOAL:
                failed = True
            floor = run_ours(args.bench, stream,
                             "BM_ChatStreamParseAndDecode", args.runs)
            floor_ns = [b["real_time"] * 1e6 / b["events"] for b in floor]
            rows.append((name + " (decode only)", ours_events,
                         os.path.getsize(stream), spread(floor_ns), "",
                         "(wall, one thread)"))

    print("CPU ns per event, median (min-max) of %d alternated runs" %
          args.runs)
    print("%-28s %8s %10s  %-22s %-22s %s" % (
        "stream", "events", "bytes", "ours", "node (socket)",
        "node/ours per round"))
    for name, events, size, ours_text, theirs_text, ratio in rows:
        print("%-28s %8d %10d  %-22s %-22s %s" % (
            name, events, size, ours_text, theirs_text, ratio))
    if failed:
        print("below the goal of %.1fx, or the counts differ" % GOAL)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
