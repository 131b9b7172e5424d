"""The notices road of the service stand-in: the banner list
("api/v5/msg_service/get_banner_message"), answered with the banners of
tests/fixtures/long_connection/standin_banners.json.

The banner state reports ("api/v5/banner/activity_banner_mark") are answered
and recorded by the agent road. Each list request is appended to the record
as {"kind": "notices", "path", "time", "body"}: its body holds the message
type and task ids, never a token.
"""

import json
import os
import time
import urllib.parse

BANNERS = "/api/v5/msg_service/get_banner_message"
MAX_BODY = 64 * 1024
FIXTURE = os.path.join(
    os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(
        __file__)))),
    "tests", "fixtures", "long_connection", "standin_banners.json")


def _banners():
    try:
        with open(FIXTURE, encoding="utf-8") as f:
            fixture = json.load(f)
    except (OSError, ValueError):
        return []
    banners = fixture.get("banners") if isinstance(fixture, dict) else None
    return banners if isinstance(banners, list) else []


def _send(handler, status, value):
    body = json.dumps(value).encode()
    handler.send_response(status)
    handler.send_header("Content-Type", "application/json")
    handler.send_header("Content-Length", str(len(body)))
    handler.end_headers()
    handler.wfile.write(body)


def answer_notices_road(handler, record_path, record_lock):
    """Answers and records `handler`'s request when it is the banner list;
    False when it is not."""
    path = urllib.parse.urlsplit(handler.path).path
    if path != BANNERS:
        return False
    try:
        length = int(handler.headers.get("Content-Length") or 0)
    except ValueError:
        length = -1
    if length < 0 or length > MAX_BODY:
        handler.close_connection = True
        _send(handler, 413 if length > MAX_BODY else 400,
              {"code": -1, "message": "bad request body"})
        return True
    raw = handler.rfile.read(length) if length else b""
    try:
        body = json.loads(raw.decode("utf-8")) if raw else None
    except (UnicodeDecodeError, ValueError):
        body = None
    entry = {"kind": "notices", "time": time.time(),
             "method": handler.command, "path": path, "body": body}
    with record_lock:
        with open(record_path, "a", encoding="utf-8") as record:
            record.write(json.dumps(entry) + "\n")
    _send(handler, 200, {"code": 0, "message": "ok", "data": _banners()})
    return True
