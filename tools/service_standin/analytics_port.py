"""The stand-in's analytics port: plain TCP on 127.0.0.1.

Takes the client's analytics frames, decodes them as the collector peer of
the tests does (tests/peers/analytics/collector_peer.py), accepts every one
that decodes, and records one "analytics" line per frame with its event
codes and parameter keys. Parameter values are never recorded: they carry
the device's and the user's identities.
"""

import json
import os
import socket
import sys
import threading


def start(key_path, record_path, record_lock, repo_root):
    """Listens and serves on daemon threads; returns the port."""
    sys.path.insert(0, os.path.join(repo_root, "tests", "peers", "analytics"))
    import collector_peer

    collector_peer.make_key(key_path)

    class StandinCollector(collector_peer.Collector):
        def mode(self):
            return "accept"

        def record(self, entry):
            line = {"kind": "analytics", "ok": bool(entry.get("ok"))}
            if entry.get("ok"):
                line["events"] = [
                    {"event_code": event.get("eventCode", ""),
                     "param_keys": sorted(k for k, _ in event.get(
                         "params", []))}
                    for event in entry.get("events", [])]
            else:
                line["error"] = entry.get("error", "")
            with record_lock:
                with open(record_path, "a", encoding="utf-8") as f:
                    f.write(json.dumps(line) + "\n")

    collector = StandinCollector(os.path.dirname(os.path.abspath(
        record_path)), key_path)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    threading.Thread(target=collector.serve, args=(listener,),
                     daemon=True).start()
    return listener.getsockname()[1]
