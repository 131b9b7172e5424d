#!/usr/bin/env python3
"""A stand-in for the product's servers, for running the application where
those servers are out of reach. HTTPS on 127.0.0.1 only.

usage: service_standin.py --cert CERT --key KEY --record FILE
                          [--port N] [--port-file FILE] [--parent PID]
                          [--instant] [--recording FILE] [--state DIR]
                          [--novice-guide] [--fixtures first-run|tests]
                          [--no-voice] [--voice-control-file FILE]
                          [--proto-py DIR [--lc-port-file FILE]
                           [--lc-control-file FILE] [--lc-pushes FILE]]

Chat answers stream at a reader's pace and are picked by the question from
the recorded answers of answers/ (see chat_road.py); --instant sends them
as fast as the connection takes them, and --recording replays FILE for
every question instead. The tests use both. The conversations asked here
are kept in DIR (by default the folder of the request record), so that a
stand-in started again answers their history; so is what a user changes
on the other roads (deletes, pins, favorites, memories, projects and their
prompts, the partner binding, the chosen voice: see kept_state.py).

Every request is answered 200 with the reply envelope the application's API
client reads ({"code": 0, "message": "ok", "data": {}}) and appended to
FILE as one JSON object per line: time, method, path, header names and the
body's length (never the body or header values, which may carry tokens).
The server prints "PORT <n>" once it listens (and writes the number to
--port-file), and stops when the parent process named by --parent is gone
or on SIGTERM.

With --proto-py (the build's generated protobuf modules, build/<preset>/
kevda/proto_py) the stand-in also serves the long connection over TLS on a
second port (see long_connection.py): it prints "LCPORT <n>" and writes the
number to --lc-port-file, and the port of its control line to
--lc-control-file. After each authentication it sends the pushes of
--lc-pushes (tests/fixtures/long_connection/standin_pushes.json by default);
each frame it receives is recorded as a "long_connection" line. A
homework evaluation made on the photo-correction road is announced on it
(see photo_correct_road.py).

The user's data the roads start from (history, projects and their
knowledge files, favorites, memories) is a fixture set (see fixtures.py):
by default "first-run", a person who has tried the application for a few
days, which is what scripts/run.sh serves; --fixtures tests selects the
tests' set, with long lists to page through and names holding markup.

With --novice-guide the projects road offers the novice guidance's project
to the user, as the service does to a new user (see projects_road.py).

The resource hub's pulls (system 10010) name the packages of resources/,
which the stand-in serves itself (see resources_road.py).

The read-aloud quality reports are checked against the app secret in
"quality_report.secret" beside FILE, made at start when missing
(scripts/standin_documents.sh makes it first for scripts/run.sh and writes
it into the network settings), and recorded as "quality_report" lines (see
quality_report_road.py).

The voice service of calls and of reading answers aloud (see
voice_service.py) takes the WebSocket upgrades of "/v1/channel" on the same
port, its media on UDP ports of 127.0.0.1 beside it; --no-voice leaves it
out (the path is then answered as any other). --voice-control-file FILE
serves the voice service's test-command line (the JSON-lines commands of
tests/peers/voice/voice_peer.py: "tone", "loss", "hold_joins", "report"
...) on 127.0.0.1 and writes its port to FILE before "PORT <n>" is printed.
"""

import argparse
import json
import os
import signal
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

record_lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # A streaming server sends each event as it is written; with Nagle's
    # algorithm a small event waits for the client's delayed ACK of the last.
    disable_nagle_algorithm = True
    record_path = None

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.serve()

    def do_POST(self):
        self.serve()

    def do_PUT(self):
        self.serve()

    def serve(self):
        # The voice service's WebSocket (the voice path's upgrade): the
        # connection is the service's from here on; see voice_service.py.
        from voice_service import answer_voice
        if answer_voice(self):
            return
        # The log road (log tokens, bundles, record-log): log_road.py.
        from log_road import answer_log_road
        if answer_log_road(self, os.path.dirname(os.path.abspath(self.record_path))):
            return
        # The chat road (history load, answers, stop) is answered and
        # recorded by its own module; see chat_road.py for its record.
        from chat_road import answer_chat_road
        if answer_chat_road(self, self.record_path, record_lock):
            return
        # The call road (the channel's authorisation, call ids, call
        # configuration, guide list, voices): call_road.py.
        from call_road import answer_call_road
        if answer_call_road(self, self.record_path, record_lock):
            return
        # The partner road (binding, the partner project): partner_road.py.
        from partner_road import answer_partner_road
        if answer_partner_road(self, self.record_path, record_lock):
            return
        # The knowledge road (a project's knowledge files): knowledge_road.py.
        from knowledge_road import answer_knowledge_road
        if answer_knowledge_road(self, self.record_path, record_lock):
            return
        # So is the projects road (the conversation lists); see
        # projects_road.py.
        from projects_road import answer_projects_road
        if answer_projects_road(self, self.record_path, record_lock):
            return
        # The favorites road (list, add, detail, delete): favorites_road.py.
        from favorites_road import answer_favorites_road
        if answer_favorites_road(self, self.record_path, record_lock):
            return
        # The notices road (the banner list): notices_road.py.
        from notices_road import answer_notices_road
        if answer_notices_road(self, self.record_path, record_lock):
            return
        # The agent road (skill lists, banner exposures): agent_road.py.
        from agent_road import answer_agent_road
        if answer_agent_road(self, self.record_path, record_lock):
            return
        # The memory road (list, search, delete, switch): memory_road.py.
        from memory_road import answer_memory_road
        if answer_memory_road(self, self.record_path, record_lock):
            return
        # The photo-correction road (homework evaluations and their push):
        # photo_correct_road.py.
        from photo_correct_road import answer_photo_correct_road
        if answer_photo_correct_road(self, self.record_path, record_lock):
            return
        # The input road (hot words, suggestions, pins): input_road.py.
        from input_road import answer_input_road
        if answer_input_road(self, self.record_path, record_lock):
            return
        # The tips and red-dot road: reddot_road.py.
        from reddot_road import answer_reddot_road
        if answer_reddot_road(self, self.record_path, record_lock):
            return
        # The remote configuration's pulls: remote_config.py.
        from remote_config import answer_remote_config
        if answer_remote_config(self, self.record_path, record_lock):
            return
        # The resource hub's packages: resources_road.py.
        from resources_road import answer_resources_road
        if answer_resources_road(self, self.record_path, record_lock):
            return
        # The update road (upgrade info, packages): update_road.py.
        from update_road import answer_update_road
        if answer_update_road(self, self.record_path, record_lock):
            return
        # The read-aloud quality reports: quality_report_road.py.
        from quality_report_road import answer_quality_report_road
        if answer_quality_report_road(self, self.record_path, record_lock):
            return
        length = int(self.headers.get("Content-Length") or 0)
        if length > 0:
            self.rfile.read(min(length, 16 * 1024 * 1024))
        entry = {
            "time": time.time(),
            "method": self.command,
            "path": self.path.split("?", 1)[0],
            "headers": sorted({name.lower() for name in self.headers.keys()}),
            "body_length": length,
        }
        with record_lock:
            with open(self.record_path, "a", encoding="utf-8") as record:
                record.write(json.dumps(entry) + "\n")
        body = json.dumps({"code": 0, "message": "ok", "data": {}}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def watch_parent(pid, server):
    while True:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            break
        except PermissionError:
            pass
        time.sleep(0.5)
    server.shutdown()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file")
    parser.add_argument("--parent", type=int)
    parser.add_argument("--instant", action="store_true")
    parser.add_argument("--recording")
    parser.add_argument("--state")
    parser.add_argument("--proto-py")
    parser.add_argument("--lc-port-file")
    parser.add_argument("--lc-control-file")
    parser.add_argument("--lc-pushes")
    parser.add_argument("--analytics-key")
    parser.add_argument("--analytics-port-file")
    parser.add_argument("--novice-guide", action="store_true")
    parser.add_argument("--no-voice", action="store_true")
    parser.add_argument("--voice-control-file")
    import fixtures
    parser.add_argument("--fixtures", choices=fixtures.NAMES,
                        default=fixtures.DEFAULT)
    args = parser.parse_args()
    if args.no_voice and args.voice_control_file:
        parser.error("--voice-control-file needs the voice service "
                     "(without --no-voice)")

    # Before any road is imported: each seeds its state from the set then,
    # or from what the state folder kept of an earlier run's changes.
    fixtures.select(args.fixtures)
    state_folder = os.path.abspath(
        args.state or os.path.dirname(os.path.abspath(args.record)))
    import kept_state
    kept_state.use(state_folder)

    import projects_road
    projects_road.settings["novice_guide"] = args.novice_guide

    import chat_road
    chat_road.settings["instant"] = args.instant
    if args.recording:
        chat_road.settings["recording"] = os.path.abspath(args.recording)
    chat_road.settings["state"] = state_folder

    Handler.record_path = args.record
    # The app secret the quality reports are signed with, there before the
    # port is told: the network settings of the application carry it.
    import quality_report_road
    quality_report_road.app_secret(os.path.dirname(os.path.abspath(
        args.record)))
    if not args.no_voice:
        import voice_service
        voice_service.start(args.cert, args.key, args.record, record_lock,
                            control_file=args.voice_control_file)
    # The resource hub's packages are zipped and digested once, here.
    import resources_road
    resources_road.prepare()
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)

    port = server.server_address[1]
    if args.port_file:
        with open(args.port_file, "w", encoding="utf-8") as f:
            f.write(str(port))
    print("PORT %d" % port, flush=True)

    if args.proto_py:
        import long_connection
        repo_root = os.path.dirname(os.path.dirname(os.path.dirname(
            os.path.abspath(__file__))))
        pushes = args.lc_pushes or os.path.join(
            repo_root, "tests", "fixtures", "long_connection",
            "standin_pushes.json")
        lc_port, lc_control = long_connection.start(
            args.cert, args.key, args.record, record_lock, args.proto_py,
            pushes, repo_root)
        if args.lc_control_file:
            with open(args.lc_control_file, "w", encoding="utf-8") as f:
                f.write(str(lc_control))
        if args.lc_port_file:
            with open(args.lc_port_file, "w", encoding="utf-8") as f:
                f.write(str(lc_port))
        print("LCPORT %d" % lc_port, flush=True)

    if args.analytics_key:
        import analytics_port
        an_port = analytics_port.start(args.analytics_key, args.record,
                                       record_lock, os.path.dirname(
                                           os.path.dirname(os.path.dirname(
                                               os.path.abspath(__file__)))))
        if args.analytics_port_file:
            with open(args.analytics_port_file, "w", encoding="utf-8") as f:
                f.write(str(an_port))
        print("ANPORT %d" % an_port, flush=True)

    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(
        target=server.shutdown, daemon=True).start())
    if args.parent:
        threading.Thread(target=watch_parent, args=(args.parent, server),
                         daemon=True).start()
    # The loop looks for a shutdown this often: at the default half second
    # every test that stops a stand-in waited most of that for its exit.
    server.serve_forever(poll_interval=0.05)
    return 0


if __name__ == "__main__":
    sys.exit(main())
