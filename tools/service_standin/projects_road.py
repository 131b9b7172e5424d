"""The projects road of the service stand-in: the conversation lists.

  POST /api/user/agent/conversation/v3/list
      a page of the home drawer (the conversations in no project), from the
      recorded set of conversations/home_drawer.json: 45 conversations, 5 of
      them pinned, their times relative to the stand-in's start. The list
      order is the application's: pinned ones by "topTime", newest first,
      then the rest by "lastRepliedAt", newest first. The body's cursors
      ("top_time", "last_replied_at") name a position in that order: with
      "action" 1 the page holds the conversations after it, with 0 those
      before it, nearest first; without a cursor (both 0) the first page.
      "page_size" (1 to 100, default 20) bounds the page. The reply is the
      API's envelope {"code": 0, "message": "ok", "data": {"total_count",
      "list"}}.

How each list request is answered comes from the "projects" member of the
stand-in's control file, chat_road.json beside the request record (read
afresh for every request; missing means every request is answered):

  {"projects": {"list": [STEP, ...],  by list request: the first takes the
                                      first step
                "add_from": N}}       from the N-th list request on
                                      (1-based), one new conversation,
                                      replied to just now, is in the set

A STEP is null (answer) or one of
  {"status": C}                the HTTP status C with an error envelope
  {"broken": true}             200 with an envelope whose data has no "list"
  {"delay_ms": D}              the answer after D ms (at most 10 s)

A body that is not a JSON object, or over 1 MiB, is answered 400 or 413.
Every request is appended to the record as one JSON object: "kind"
"request", "road" "projects", time, method, path, header names, and the
body (it carries cursors, no credentials); its answer adds "step" and the
number of conversations sent, their ids and their ("topTime",
"lastRepliedAt").
"""

import json
import os
import threading
import time
import urllib.parse

LIST = "/api/user/agent/conversation/v3/list"
CONTROL_FILE = "chat_road.json"
RECORDING = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                         "conversations", "home_drawer.json")
MAX_BODY = 1024 * 1024
MAX_DELAY_MS = 10000

# The set's times count back from the stand-in's start.
STARTED = int(time.time())
_lock = threading.Lock()
_list_requests = [0]


def _load_set():
    with open(RECORDING, encoding="utf-8") as f:
        recorded = json.load(f)["conversations"]
    out = []
    for c in recorded:
        pinned_ago = int(c.get("pinnedAgo", 0))
        out.append({
            "id": c["id"],
            "title": c["title"],
            "lastReplyContent": c["lastReplyContent"],
            "lastRepliedAt": STARTED - int(c["lastRepliedAgo"]),
            "topTime": STARTED - pinned_ago if pinned_ago else 0,
            "agentId": "naQivTmsDa",
            "conversationType": 0,
        })
    return out


HOME_DRAWER = _load_set()
ADDED = {
    "id": "hd-new",
    "title": "A question asked just now",
    "lastReplyContent": "The newest answer",
    "lastRepliedAt": STARTED + 1,
    "topTime": 0,
    "agentId": "naQivTmsDa",
    "conversationType": 0,
}


def _key(top_time, last_replied_at):
    """The position in list order: smaller comes first."""
    if top_time:
        return (0, -top_time)
    return (1, -last_replied_at)


def _ordered(conversations):
    return sorted(conversations,
                  key=lambda c: _key(c["topTime"], c["lastRepliedAt"]))


def page_of(conversations, action, top_time, last_replied_at, page_size):
    """The page the list API answers for this body."""
    ordered = _ordered(conversations)
    if not top_time and not last_replied_at:
        return ordered[:page_size]
    cursor = _key(top_time, last_replied_at)
    if action == 1:
        after = [c for c in ordered
                 if _key(c["topTime"], c["lastRepliedAt"]) > cursor]
        return after[:page_size]
    before = [c for c in ordered
              if _key(c["topTime"], c["lastRepliedAt"]) < cursor]
    return list(reversed(before))[:page_size]


def _read_control(record_path):
    path = os.path.join(os.path.dirname(os.path.abspath(record_path)),
                        CONTROL_FILE)
    try:
        with open(path, encoding="utf-8") as f:
            control = json.load(f)
    except (OSError, ValueError):
        return {}
    if not isinstance(control, dict):
        return {}
    own = control.get("projects")
    return own if isinstance(own, dict) else {}


def _write_record(record_path, record_lock, entry):
    with record_lock:
        with open(record_path, "a", encoding="utf-8") as record:
            record.write(json.dumps(entry, ensure_ascii=False) + "\n")


def _send_json(handler, status, value):
    body = json.dumps(value, ensure_ascii=False).encode("utf-8")
    handler.send_response(status)
    handler.send_header("Content-Type", "application/json")
    handler.send_header("Content-Length", str(len(body)))
    handler.end_headers()
    handler.wfile.write(body)


def _unsigned(body, key):
    value = body.get(key, 0)
    if isinstance(value, bool) or not isinstance(value, int) or value < 0:
        return 0
    return value


def answer_projects_road(handler, record_path, record_lock):
    """Answers and records `handler`'s request when it is one of the
    projects road's; False when it is not."""
    path = urllib.parse.urlsplit(handler.path).path
    if path != LIST:
        return False
    entry = {"kind": "request", "road": "projects", "time": time.time(),
             "method": handler.command, "path": path,
             "headers": sorted({n.lower() for n in handler.headers.keys()})}
    try:
        length = int(handler.headers.get("Content-Length") or 0)
    except ValueError:
        length = -1
    if length < 0 or length > MAX_BODY:
        entry["body_length"] = length
        _write_record(record_path, record_lock, entry)
        handler.close_connection = True
        status = 413 if length > MAX_BODY else 400
        _send_json(handler, status, {"code": status,
                                     "message": "bad request body"})
        return True
    raw = handler.rfile.read(length) if length else b""
    try:
        body = json.loads(raw.decode("utf-8")) if raw else {}
    except (UnicodeDecodeError, ValueError):
        body = None
    if not isinstance(body, dict):
        entry["body_length"] = len(raw)
        _write_record(record_path, record_lock, entry)
        _send_json(handler, 400, {"code": 400, "message": "bad request body"})
        return True
    entry["body"] = body

    with _lock:
        _list_requests[0] += 1
        ordinal = _list_requests[0]
    control = _read_control(record_path)
    steps = control.get("list")
    step = None
    if isinstance(steps, list) and ordinal <= len(steps):
        step = steps[ordinal - 1] if isinstance(steps[ordinal - 1], dict) \
            else None
    entry["ordinal"] = ordinal
    entry["step"] = step

    if step and isinstance(step.get("delay_ms"), int):
        time.sleep(min(max(step["delay_ms"], 0), MAX_DELAY_MS) / 1000.0)
    if step and isinstance(step.get("status"), int) and step["status"] != 200:
        status = step["status"] if 400 <= step["status"] <= 599 else 500
        entry["sent"] = 0
        _write_record(record_path, record_lock, entry)
        _send_json(handler, status, {"code": status,
                                     "message": "scripted failure"})
        return True
    if step and step.get("broken") is True:
        entry["sent"] = 0
        _write_record(record_path, record_lock, entry)
        _send_json(handler, 200, {"code": 0, "message": "ok",
                                  "data": {"total_count": len(HOME_DRAWER)}})
        return True

    conversations = list(HOME_DRAWER)
    add_from = control.get("add_from")
    if isinstance(add_from, int) and ordinal >= add_from > 0:
        conversations.append(ADDED)
    page_size = body.get("page_size", 20)
    if isinstance(page_size, bool) or not isinstance(page_size, int):
        page_size = 20
    page_size = min(max(page_size, 1), 100)
    action = 1 if body.get("action") == 1 else 0
    page = page_of(conversations, action, _unsigned(body, "top_time"),
                   _unsigned(body, "last_replied_at"), page_size)
    entry["sent"] = len(page)
    entry["sent_ids"] = [c["id"] for c in page]
    entry["sent_times"] = {c["id"]: [c["topTime"], c["lastRepliedAt"]]
                           for c in page}
    _write_record(record_path, record_lock, entry)
    _send_json(handler, 200, {"code": 0, "message": "ok", "data": {
        "total_count": len(conversations), "list": page}})
    return True
