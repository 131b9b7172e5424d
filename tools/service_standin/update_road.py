"""The update road of the service stand-in: the upgrade-info query
("web-service/tavelin/query-tavelin-upgrade-info") and the packages it
offers ("standin-updates/<file>").

The answers are recorded ones of the folder TAVELIN_STANDIN_UPDATES names
(a test makes it): its manifest.json is the answer to the query, with every
"{{origin}}" replaced by the stand-in's own origin, and its other files are
the packages and signatures the manifest points at. Without the folder, or
without a manifest in it, the query is answered 204: no update. Each query
is appended to the record as {"kind": "update", "time", "method", "path",
"query"}: the installation's description, which carries no token.
"""

import json
import os
import re
import time
import urllib.parse

QUERY = "/web-service/tavelin/query-tavelin-upgrade-info"
FILES = "/standin-updates/"
# Served names: one plain file name, nothing that could leave the folder.
NAME = re.compile(r"^[A-Za-z0-9][A-Za-z0-9._-]{0,200}$")


def _folder():
    folder = os.environ.get("TAVELIN_STANDIN_UPDATES", "")
    return folder if folder and os.path.isdir(folder) else None


def _send(handler, status, body=b"", content_type="application/json"):
    handler.send_response(status)
    if status != 204:
        handler.send_header("Content-Type", content_type)
        handler.send_header("Content-Length", str(len(body)))
    handler.end_headers()
    if status != 204:
        handler.wfile.write(body)


def _origin(handler):
    host = handler.headers.get("Host") or "127.0.0.1"
    return "https://" + host


def answer_update_road(handler, record_path, record_lock):
    """Answers and records `handler`'s request when it belongs to the update
    road; False when it does not."""
    parts = urllib.parse.urlsplit(handler.path)
    path = parts.path
    if path != QUERY and not path.startswith(FILES):
        return False
    folder = _folder()
    if path == QUERY:
        entry = {"kind": "update", "time": time.time(),
                 "method": handler.command, "path": path,
                 "query": urllib.parse.parse_qsl(parts.query)}
        with record_lock:
            with open(record_path, "a", encoding="utf-8") as record:
                record.write(json.dumps(entry) + "\n")
        manifest = os.path.join(folder, "manifest.json") if folder else None
        if not manifest or not os.path.isfile(manifest):
            _send(handler, 204)
            return True
        with open(manifest, encoding="utf-8") as f:
            text = f.read().replace("{{origin}}", _origin(handler))
        _send(handler, 200, text.encode("utf-8"))
        return True
    name = path[len(FILES):]
    file = os.path.join(folder, name) if folder and NAME.match(name) else None
    if not file or name == "manifest.json" or not os.path.isfile(file):
        _send(handler, 404, b'{"code":-1,"message":"no such package"}')
        return True
    with open(file, "rb") as f:
        body = f.read()
    _send(handler, 200, body, "application/octet-stream")
    return True
