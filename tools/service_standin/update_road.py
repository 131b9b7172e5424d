"""The update road of the service stand-in: the upgrade-info query
("web-service/tavelin/query-tavelin-upgrade-info") and the packages it
offers ("standin-updates/<file>").

The answers are recorded ones of the folder TAVELIN_STANDIN_UPDATES names
(a test makes it): its manifest.json is the answer to the query, with every
"{{origin}}" replaced by the stand-in's own origin, and its other files are
the packages and signatures the manifest points at. Without the folder, or
without a manifest in it, the query is answered 204: no update. Its
answer.json (read afresh for every query) makes the service fail instead:
{"status": C} answers C (400 to 599) with an error envelope, {"silent":
true} takes the query and answers nothing while the file says so (two
minutes at most), then closes the connection.

The library's update check asks the same address through the library's API
client, which names each of its requests in an "X-Traceid" field; the shell's
own updater sends none. The library reads a flat answer instead of the
manifest's per-platform one, so that answer is made from the same manifest:
the members the library reads are taken from its top level, "package_url"
and "signature" from the platform the query names ("linux-" and its "arch",
or the manifest's only platform), and "size" and "md5" from the package file
when the address names one of the folder's. Without a manifest the library
hears {"upgrade_policy": 0}, its "no newer version".

Each query is appended to the record as {"kind": "update", "road" ("plugin"
or "library"), "time", "method", "path", "query"}: the installation's
description, which carries no token.
"""

import hashlib
import json
import os
import re
import time
import urllib.parse

QUERY = "/web-service/tavelin/query-tavelin-upgrade-info"
FILES = "/standin-updates/"
# Served names: one plain file name, nothing that could leave the folder.
NAME = re.compile(r"^[A-Za-z0-9][A-Za-z0-9._-]{0,200}$")
# What the library's check answer carries over from the manifest's top level.
LIBRARY_MEMBERS = ("version", "whole_version", "brief_description",
                   "description", "sub_description", "show_restart_tips",
                   "package_type", "upgrade_policy", "upgrade_try_later_age",
                   "upgrade_next_age")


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


def _served_file(folder, name):
    """The folder's file of that served name, or None."""
    if not folder or not NAME.match(name) or name == "manifest.json":
        return None
    path = os.path.join(folder, name)
    return path if os.path.isfile(path) else None


def _size_and_md5(path):
    digest = hashlib.md5()
    size = 0
    with open(path, "rb") as f:
        for piece in iter(lambda: f.read(1 << 20), b""):
            digest.update(piece)
            size += len(piece)
    return size, digest.hexdigest()


# The longest a silent service holds a query.
SILENT_LIMIT_S = 120


def _failure(folder):
    """What answer.json makes of the next query: ("status", C), ("silent",)
    or None (the ordinary answer)."""
    try:
        with open(os.path.join(folder, "answer.json"), encoding="utf-8") as f:
            answer = json.load(f)
    except (OSError, ValueError, TypeError):
        return None
    if not isinstance(answer, dict):
        return None
    if answer.get("silent") is True:
        return ("silent",)
    status = answer.get("status")
    if isinstance(status, int) and not isinstance(status, bool) and \
            400 <= status <= 599:
        return ("status", status)
    return None


def _hold(handler, folder):
    """Answers nothing while answer.json says silent, then drops the
    connection."""
    deadline = time.monotonic() + SILENT_LIMIT_S
    while time.monotonic() < deadline and _failure(folder) == ("silent",):
        time.sleep(0.1)
    handler.close_connection = True


def library_answer(manifest, query, origin, folder):
    """The library's check answer made from the plugin road's `manifest`
    (already parsed, origin filled in) for a query of `query` pairs."""
    answer = {name: manifest[name] for name in LIBRARY_MEMBERS
              if name in manifest}
    platforms = manifest.get("platforms")
    platforms = platforms if isinstance(platforms, dict) else {}
    arch = dict(query).get("arch", "")
    entry = platforms.get("linux-" + arch)
    if entry is None and len(platforms) == 1:
        entry = next(iter(platforms.values()))
    if not isinstance(entry, dict):
        return answer
    url = entry.get("url")
    if isinstance(url, str):
        answer["package_url"] = url
        prefix = origin + FILES
        if url.startswith(prefix):
            name = urllib.parse.urlsplit(url[len(prefix):]).path
            path = _served_file(folder, name)
            if path:
                answer["size"], answer["md5"] = _size_and_md5(path)
    if isinstance(entry.get("signature"), str):
        answer["signature"] = entry["signature"]
    return answer


def answer_update_road(handler, record_path, record_lock):
    """Answers and records `handler`'s request when it belongs to the update
    road; False when it does not."""
    parts = urllib.parse.urlsplit(handler.path)
    path = parts.path
    if path != QUERY and not path.startswith(FILES):
        return False
    folder = _folder()
    if path == QUERY:
        library = handler.headers.get("X-Traceid") is not None
        query = urllib.parse.parse_qsl(parts.query, keep_blank_values=True)
        entry = {"kind": "update", "road": "library" if library else "plugin",
                 "time": time.time(), "method": handler.command,
                 "path": path, "query": query}
        with record_lock:
            with open(record_path, "a", encoding="utf-8") as record:
                record.write(json.dumps(entry) + "\n")
        failure = _failure(folder) if folder else None
        if failure == ("silent",):
            _hold(handler, folder)
            return True
        if failure is not None:
            _send(handler, failure[1],
                  b'{"code":-1,"message":"the update service failed"}')
            return True
        manifest = os.path.join(folder, "manifest.json") if folder else None
        has_manifest = manifest and os.path.isfile(manifest)
        if has_manifest:
            with open(manifest, encoding="utf-8") as f:
                text = f.read().replace("{{origin}}", _origin(handler))
        if not library:
            if not has_manifest:
                _send(handler, 204)
            else:
                _send(handler, 200, text.encode("utf-8"))
            return True
        answer = {"upgrade_policy": 0}
        if has_manifest:
            try:
                parsed = json.loads(text)
            except ValueError:
                parsed = None
            if not isinstance(parsed, dict):
                _send(handler, 500, b'{"code":-1,"message":"bad manifest"}')
                return True
            answer = library_answer(parsed, query, _origin(handler), folder)
        _send(handler, 200, json.dumps(answer).encode("utf-8"))
        return True
    file = _served_file(folder, path[len(FILES):])
    if not file:
        _send(handler, 404, b'{"code":-1,"message":"no such package"}')
        return True
    with open(file, "rb") as f:
        body = f.read()
    _send(handler, 200, body, "application/octet-stream")
    return True
