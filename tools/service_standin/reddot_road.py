"""The tips and red-dot road of the service stand-in: the five paths of the
tips and red-dot services, answered from the recorded replies of
tests/fixtures/long_connection/standin_tips_reddot.json.

  api/v5/msg-service/get-tips            the tips of the asked types
  api/v5/msg-service/action-on-tips      a closed tip: no longer answered
  api/msg/reddot/pull-list               the items of the asked paths
  api/msg/reddot/pull-sub-dynamic-items  {"item_list": the items under the
                                         path (those beginning "path.")}
  api/msg/reddot/reset                   a reset path: shown no more

Each request is appended to the record as {"kind": "reddot", "path", "time",
"body"}: its body holds types and paths, never a token. Resets and closes
last until the stand-in ends.
"""

import json
import os
import threading
import time
import urllib.parse

GET_TIPS = "/api/v5/msg-service/get-tips"
ACTION_ON_TIPS = "/api/v5/msg-service/action-on-tips"
PULL_LIST = "/api/msg/reddot/pull-list"
PULL_SUB = "/api/msg/reddot/pull-sub-dynamic-items"
RESET = "/api/msg/reddot/reset"
PATHS = (GET_TIPS, ACTION_ON_TIPS, PULL_LIST, PULL_SUB, RESET)
MAX_BODY = 64 * 1024
FIXTURE = os.path.join(
    os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(
        __file__)))),
    "tests", "fixtures", "long_connection", "standin_tips_reddot.json")

state_lock = threading.Lock()
reset_paths = set()
closed_tips = set()


def _fixture():
    try:
        with open(FIXTURE, encoding="utf-8") as f:
            fixture = json.load(f)
    except (OSError, ValueError):
        return {}
    return fixture if isinstance(fixture, dict) else {}


def _list_of(fixture, key):
    value = fixture.get(key)
    return [v for v in value if isinstance(v, dict)] if isinstance(
        value, list) else []


def _texts(value):
    return [v for v in value if isinstance(v, str)] if isinstance(
        value, list) else []


def _item(item):
    item = dict(item)
    with state_lock:
        if item.get("path") in reset_paths:
            item["is_show"] = False
            item["num"] = 0
    return item


def _data(path, body):
    fixture = _fixture()
    body = body if isinstance(body, dict) else {}
    if path == GET_TIPS:
        asked = set(_texts(body.get("tips_type")))
        with state_lock:
            closed = set(closed_tips)
        return [t for t in _list_of(fixture, "tips")
                if t.get("tips_type") in asked and
                t.get("tips_type") not in closed]
    if path == ACTION_ON_TIPS:
        if body.get("action") == "close" and isinstance(
                body.get("tips_type"), str):
            with state_lock:
                closed_tips.add(body["tips_type"])
        return {}
    items = _list_of(fixture, "reddot_items")
    if path == PULL_LIST:
        asked = set(_texts(body.get("path_list")))
        return [_item(i) for i in items if i.get("path") in asked]
    if path == PULL_SUB:
        parent = body.get("path")
        if not isinstance(parent, str):
            return {"item_list": []}
        return {"item_list": [_item(i) for i in items
                              if str(i.get("path", "")).startswith(
                                  parent + ".")]}
    if isinstance(body.get("path"), str):
        with state_lock:
            reset_paths.add(body["path"])
    return {}


def _send(handler, status, value):
    body = json.dumps(value).encode()
    handler.send_response(status)
    handler.send_header("Content-Type", "application/json")
    handler.send_header("Content-Length", str(len(body)))
    handler.end_headers()
    handler.wfile.write(body)


def answer_reddot_road(handler, record_path, record_lock):
    """Answers and records `handler`'s request when it is one of the tips
    and red-dot paths; False when it is not."""
    path = urllib.parse.urlsplit(handler.path).path
    if path not in PATHS:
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
    entry = {"kind": "reddot", "time": time.time(),
             "method": handler.command, "path": path, "body": body}
    with record_lock:
        with open(record_path, "a", encoding="utf-8") as record:
            record.write(json.dumps(entry) + "\n")
    _send(handler, 200, {"code": 0, "message": "ok", "data": _data(path, body)})
    return True
