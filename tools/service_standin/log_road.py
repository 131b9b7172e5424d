"""The log road of the service stand-in: the log web service
("/web-service/tavelin/client-log/get-kelvo-token" and ".../record-log") and
the object store the log bundles go to ("/TavelinApp/<name>.zip").

It is the object-store peer of the upload tests
(tests/peers/object_store/object_store_peer.py), run on the stand-in's own
connection, so that both use one implementation. Its files (stored objects,
tokens, DIR/records.jsonl with each record-log request) live in
<state>/object_store. The record-log signature is checked with the test
builds' secret.
"""

import argparse
import os
import sys
import threading
import urllib.parse

LOG_PREFIX = "/web-service/tavelin/client-log/"
STORE_PREFIX = "/TavelinApp/"
# The signing secret of the test builds (kevda/CMakeLists.txt); a test value,
# not a deployment's.
TEST_RECORD_SECRET = "TestRecordLogSecret0123456789abc"

_lock = threading.Lock()
_peer = None


def _load(state_dir):
    global _peer
    with _lock:
        if _peer is not None:
            return _peer
        root = os.path.dirname(os.path.dirname(os.path.dirname(
            os.path.abspath(__file__))))
        sys.path.insert(0, os.path.join(root, "tests", "peers", "object_store"))
        import object_store_peer
        folder = os.path.join(state_dir, "object_store")
        for sub in ("objects", "parts"):
            os.makedirs(os.path.join(folder, sub), exist_ok=True)
        object_store_peer.ARGS = argparse.Namespace(
            dir=folder, cert=None, key=None, record_secret=TEST_RECORD_SECRET)
        _peer = object_store_peer
        return _peer


def answer_log_road(handler, state_dir):
    """Answers `handler`'s request when it belongs to the log road; False
    when it does not."""
    path = urllib.parse.urlsplit(handler.path).path
    if not (path.startswith(LOG_PREFIX) or path.startswith(STORE_PREFIX)):
        return False
    peer = _load(state_dir)
    # The peer's handler methods over this request's connection and state.
    adapter = peer.Handler.__new__(peer.Handler)
    adapter.__dict__.update(handler.__dict__)
    adapter.serve()
    handler.close_connection = adapter.close_connection
    return True
