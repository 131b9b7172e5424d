"""The agent road of the service stand-in: an agent's skill list for the
chat input box ("api/inputguide/v3/agentskills") and the banner exposure
reports ("api/v5/banner/activity_banner_mark").

The skill list comes from agent_road.json beside the request record, when
there is one: {"lists": [step, ...]} where the n-th fetch takes step n (the
last one repeats) and a step is
  {"status": 200,            HTTP status (default 200)
   "delay_ms": 0,            wait before answering
   "code": 0,                the envelope's code
   "sequenceId": "1",        the list's sequence id
   "skills": [{...}, ...]}   the skills of the one category "default"
Without it every fetch gets the built-in list. Each request is appended to
the record as {"kind": "agent", "path", "time", "body"}: the bodies of this
road hold agent ids, skill settings and banner ids, never a token.
"""

import json
import os
import threading
import time
import urllib.parse

SKILLS = "/api/inputguide/v3/agentskills"
EXPOSURE = "/api/v5/banner/activity_banner_mark"
CONTROL_FILE = "agent_road.json"
MAX_BODY = 64 * 1024

BUILT_IN_SKILLS = [
    {"skillId": "write", "skillName": "Write", "skillAction": 1,
     "bannerId": 11, "skillDetail": {"skillPrompt": "Help me write "}},
    {"skillId": "translate", "skillName": "Translate", "skillAction": 2,
     "bannerId": 12, "skillDetail": {"skillPrompt": "Translate: "}},
    {"skillId": "summarize", "skillName": "Summarize", "skillAction": 3},
    # Actions the application does not handle: never shown.
    {"skillId": "call", "skillName": "Voice call", "skillAction": 13},
    {"skillId": "future", "skillName": "Future skill", "skillAction": 40},
]

_fetches = {"count": 0}
_lock = threading.Lock()


def _control(record_path):
    path = os.path.join(os.path.dirname(os.path.abspath(record_path)),
                        CONTROL_FILE)
    try:
        with open(path, encoding="utf-8") as f:
            control = json.load(f)
    except (OSError, ValueError):
        return {}
    return control if isinstance(control, dict) else {}


def _step(record_path):
    with _lock:
        ordinal = _fetches["count"]
        _fetches["count"] += 1
    steps = _control(record_path).get("lists")
    if isinstance(steps, list) and steps:
        step = steps[min(ordinal, len(steps) - 1)]
        if isinstance(step, dict):
            return step
    return {}


def _send(handler, status, value):
    body = json.dumps(value).encode()
    handler.send_response(status)
    handler.send_header("Content-Type", "application/json")
    handler.send_header("Content-Length", str(len(body)))
    handler.end_headers()
    handler.wfile.write(body)


def answer_agent_road(handler, record_path, record_lock):
    """Answers and records `handler`'s request when it is one of the agent
    road's; False when it is not."""
    path = urllib.parse.urlsplit(handler.path).path
    if path not in (SKILLS, EXPOSURE):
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
    entry = {"kind": "agent", "time": time.time(), "method": handler.command,
             "path": path, "body": body}
    with record_lock:
        with open(record_path, "a", encoding="utf-8") as record:
            record.write(json.dumps(entry) + "\n")

    if path == EXPOSURE:
        _send(handler, 200, {"code": 0, "message": "ok", "data": {}})
        return True
    step = _step(record_path)
    delay = step.get("delay_ms", 0)
    if isinstance(delay, (int, float)) and 0 < delay <= 60000:
        time.sleep(delay / 1000.0)
    status = step.get("status", 200)
    if not isinstance(status, int) or status != 200:
        _send(handler, status if isinstance(status, int) else 500,
              {"code": -1, "message": "stand-in failure"})
        return True
    skills = step.get("skills", BUILT_IN_SKILLS)
    data = {"default": {"sequenceId": str(step.get("sequenceId", "1")),
                        "skills": skills if isinstance(skills, list) else []}}
    _send(handler, 200, {"code": step.get("code", 0), "message": "ok",
                         "data": data})
    return True
