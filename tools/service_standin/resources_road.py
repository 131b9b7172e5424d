"""The resource road of the service stand-in: the resource hub's
configuration pulls (system 10010) and the packages they name
("standin-resources/<id>.zip").

Each folder of resources/ (or of the folder TAVELIN_STANDIN_RESOURCES
names) is one resource: its name is the resource id and its files are
zipped into the resource's package when the stand-in starts, with fixed
time stamps so that the same files give the same package and digest on
every start, and an installed copy stays current across restarts. A pull of
system 10010 is answered with one item per package: its id, its digest, its
size, the digest of every file in it and its address on the stand-in's own
HTTPS port. The "context" of the answer is the digest of all packages and
of that address, so a pull that already holds them gets none
(remote_config.py).

Each package asked for is appended to the record as {"kind":
"resource_package", "time", "method", "path", "status"}.
"""

import hashlib
import io
import json
import os
import re
import threading
import time
import urllib.parse
import zipfile

SYSTEM_ID = 10010
FILES = "/standin-resources/"
FOLDER = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                      "resources")
# Resource ids name files and folders on the client's disk: one plain name.
NAME = re.compile(r"^[A-Za-z0-9][A-Za-z0-9_-]{0,100}$")
# 1980-01-01, the earliest time a zip entry holds.
FIXED_TIME = (1980, 1, 1, 0, 0, 0)

_lock = threading.Lock()
_packages = None  # id -> {"zip": bytes, "md5", "inner": {path: md5}}


def _package(folder):
    inner = {}
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        for root, dirs, files in os.walk(folder):
            dirs.sort()
            for name in sorted(files):
                path = os.path.join(root, name)
                relative = os.path.relpath(path, folder).replace(os.sep, "/")
                with open(path, "rb") as f:
                    data = f.read()
                entry = zipfile.ZipInfo(relative, FIXED_TIME)
                entry.compress_type = zipfile.ZIP_DEFLATED
                entry.external_attr = 0o644 << 16
                archive.writestr(entry, data)
                inner[relative] = hashlib.md5(data).hexdigest()
    data = buffer.getvalue()
    return {"zip": data, "md5": hashlib.md5(data).hexdigest(),
            "inner": inner}


def prepare(folder=None):
    """Zips and digests every resource folder; the stand-in calls it when it
    starts, and a test again after it changed the folder."""
    global _packages
    folder = folder or os.environ.get("TAVELIN_STANDIN_RESOURCES") or FOLDER
    packages = {}
    if os.path.isdir(folder):
        for name in sorted(os.listdir(folder)):
            path = os.path.join(folder, name)
            if NAME.match(name) and os.path.isdir(path):
                packages[name] = _package(path)
    with _lock:
        _packages = packages
    return packages


def _current():
    with _lock:
        packages = _packages
    return packages if packages is not None else prepare()


def pull_items(system_id, handler):
    """The answer document for a pull of `system_id`: the hub's items for
    system 10010, None for any other system."""
    if system_id != SYSTEM_ID:
        return None
    host = handler.headers.get("Host") or "127.0.0.1"
    packages = _current()
    configs = []
    # The port changes with every start of the stand-in: an answer for
    # another address is another answer, so that a client that kept the
    # items of an earlier start is told where the packages are now.
    digest = hashlib.md5(host.encode() + b";")
    for res_id, package in packages.items():
        digest.update(("%s:%s;" % (res_id, package["md5"])).encode())
        item = {"id": res_id, "version": 1, "md5": package["md5"],
                "size": len(package["zip"]), "innerMd5": package["inner"],
                "downloadUrl": "https://%s%s%s.zip" % (host, FILES, res_id)}
        configs.append({"key": res_id, "op": 1, "value": json.dumps(
            {"config_value_type": 1, "config_value": json.dumps(item)})})
    return {"configs": configs, "context": "standin-res-" + digest.hexdigest()}


def _send(handler, status, body, content_type):
    handler.send_response(status)
    handler.send_header("Content-Type", content_type)
    handler.send_header("Content-Length", str(len(body)))
    handler.end_headers()
    if handler.command != "HEAD":
        handler.wfile.write(body)


def _range_start(header, size):
    """The first byte of a "bytes=N-" range inside the package; None for no
    range or one that is not of that form."""
    match = re.fullmatch(r"bytes=(\d{1,12})-", (header or "").strip())
    if not match or int(match.group(1)) >= size:
        return None
    return int(match.group(1))


def answer_resources_road(handler, record_path, record_lock):
    """Serves and records a package asked for; False when the request is
    not one."""
    path = urllib.parse.urlsplit(handler.path).path
    if not path.startswith(FILES):
        return False
    name = path[len(FILES):]
    package = None
    if handler.command not in ("GET", "HEAD"):
        # Its body is never read: the connection ends with the answer.
        handler.close_connection = True
    if handler.command in ("GET", "HEAD") and name.endswith(".zip"):
        package = _current().get(name[:-len(".zip")])
    # A resumed download asks for the rest of the package from where its
    # part ends.
    start = _range_start(handler.headers.get("Range"),
                         len(package["zip"])) if package else None
    status = 404 if not package else 200 if start is None else 206
    entry = {"kind": "resource_package", "time": time.time(),
             "method": handler.command, "path": path, "status": status}
    with record_lock:
        with open(record_path, "a", encoding="utf-8") as record:
            record.write(json.dumps(entry) + "\n")
    if not package:
        _send(handler, 404, b'{"code":-1,"message":"no such resource"}',
              "application/json")
        return True
    data = package["zip"]
    if start is None:
        _send(handler, 200, data, "application/zip")
        return True
    handler.send_response(206)
    handler.send_header("Content-Type", "application/zip")
    handler.send_header("Content-Range", "bytes %d-%d/%d" % (
        start, len(data) - 1, len(data)))
    handler.send_header("Content-Length", str(len(data) - start))
    handler.end_headers()
    if handler.command != "HEAD":
        handler.wfile.write(data[start:])
    return True
