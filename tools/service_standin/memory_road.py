"""The memory road of the service stand-in: the memories kept about the
signed-in user and the memory switch, kept in the state folder as
kept/memory.json (see kept_state.py) across the stand-in's restarts and
started from the recorded memories of the selected fixture set
(see fixtures.py), newest first: memories/recorded_memories.json (two) for
the first run, tests/fixtures/service_standin/recorded_memories.json (45,
one with markup in it) for the tests.

  POST /api/memory/list    {"pageSize", "lastUpdateId"}
      the memories after the one whose "updateId" is "lastUpdateId" (from
      the first when it is empty or unknown), at most "pageSize" (1 to 100,
      default 20): data {"memoryList": [ITEM, ...], "count": all memories}
  POST /api/memory/search  {"pageSize", "lastUpdateId", "searchContent"}
      the same paging over the memories whose text holds "searchContent"
      (ignoring case): data {"memoryList", "searchContent"}
  POST /api/memory/delete  {"deleteOp", "memoryIdList"}
      op 1 deletes every memory, 2 every memory except the listed ids, 3
      exactly the listed ids: data {}
  POST /api/memory/config  {}
      data {"enableMemory", "isLimitReached", "limitReachedDesc", "jumpUrl"}
  POST /api/userinfo/update_user_memory_config  {"closeMemorySwitch"}
      turns the switch: data {}

Each answer is {"code": 0, "msg": "ok", "data": ...}, the memory service's
envelope; ITEM is {"memoryId", "memoryContent",
"status", "updateAt", "cid", "msgId", "updateId"}.

Failures come from the "memory" member of the stand-in's control file,
chat_road.json beside the request record (read afresh for every request):

  {"memory": {"list": [STEP, ...], "search": [...], "delete": [...],
              "config": [...], "update": [...]}}

by request of that kind, the first taking the first step. A STEP is null
(answer) or {"status": C} (HTTP status C, the state unchanged) or
{"code": N} (body code N with message "refused", the state unchanged) or
{"delay_ms": D} (the answer after D ms, at most 10 s).

A body that is not a JSON object, or over 1 MiB, is answered 400 or 413.
Every request is appended to the record as one JSON object: "kind"
"request", "road" "memory", time, path, header names and the body (ids,
cursors and switch values; search texts only by length); a list or search
answer adds the ids sent.
"""

import json
import os
import threading
import time
import urllib.parse

import fixtures
import kept_state

OPERATIONS = {
    "/api/memory/list": "list",
    "/api/memory/search": "search",
    "/api/memory/delete": "delete",
    "/api/memory/config": "config",
    "/api/userinfo/update_user_memory_config": "update",
}
CONTROL_FILE = "chat_road.json"
MAX_BODY = 1024 * 1024
MAX_DELAY_MS = 10000
RECORDED = fixtures.recorded("memories", "recorded_memories.json")
STARTED = int(time.time())

_lock = threading.Lock()
_counts = {name: 0 for name in OPERATIONS.values()}


def _seed():
    with open(RECORDED, encoding="utf-8") as f:
        recorded = json.load(f)["memories"]
    out = []
    for m in recorded:
        m = dict(m)
        # A set may give its times relative to the stand-in's start, so
        # that its memories stay as recent as it means them to be.
        ago = m.pop("updatedAgo", None)
        if isinstance(ago, int):
            m["updateAt"] = STARTED - ago
        out.append(m)
    return out


KEPT = "memory"


def _restored(kept):
    expect = kept_state.expect
    expect(isinstance(kept, dict) and isinstance(kept.get("enable"), bool),
           "enable")
    memories = kept["memories"]
    expect(isinstance(memories, list) and all(
        isinstance(m, dict) and kept_state.of_kinds(
            [m.get("memoryId"), m.get("memoryContent"), m.get("updateId")],
            str) for m in memories), "memories")
    return memories, kept["enable"]


def _keep():
    """Called with _lock held after a change."""
    kept_state.save(KEPT, {"memories": _memories,
                           "enable": _switch["enable"]})


_memories = _seed()
_switch = {"enable": True}
_kept = kept_state.load(KEPT, _restored)
if _kept is not None:
    _memories, _switch["enable"] = _kept


def _read_control(record_path):
    path = os.path.join(os.path.dirname(os.path.abspath(record_path)),
                        CONTROL_FILE)
    try:
        with open(path, encoding="utf-8") as f:
            control = json.load(f)
    except (OSError, ValueError):
        return {}
    own = control.get("memory") if isinstance(control, dict) else None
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


def _envelope(data, code=0):
    return {"code": code, "msg": "ok" if code == 0 else "refused",
            "data": data}


def _int(body, key, default=0):
    value = body.get(key, default)
    if isinstance(value, bool) or not isinstance(value, int):
        return default
    return value


def _page(items, body):
    size = min(max(_int(body, "pageSize", 20), 1), 100)
    after = body.get("lastUpdateId")
    start = 0
    if isinstance(after, str) and after:
        for n, m in enumerate(items):
            if m["updateId"] == after:
                start = n + 1
                break
    return items[start:start + size]


def _config():
    return {"enableMemory": _switch["enable"],
            "isLimitReached": False,
            "limitReachedDesc": "Up to 200 memories are kept; the oldest "
                                "make room for new ones.",
            "jumpUrl": "https://help.standin.test/memory"}


def _answer(operation, body, entry):
    with _lock:
        if operation == "list":
            page = [dict(m) for m in _page(_memories, body)]
            entry["sent"] = [m["memoryId"] for m in page]
            return {"memoryList": page, "count": len(_memories)}
        if operation == "search":
            text = body.get("searchContent")
            text = text if isinstance(text, str) else ""
            hits = [m for m in _memories
                    if text and text.lower() in m["memoryContent"].lower()]
            page = [dict(m) for m in _page(hits, body)]
            entry["sent"] = [m["memoryId"] for m in page]
            return {"memoryList": page, "searchContent": text}
        if operation == "delete":
            op = _int(body, "deleteOp", 0)
            ids = body.get("memoryIdList")
            ids = {i for i in ids if isinstance(i, str)} \
                if isinstance(ids, list) else set()
            if op == 1:
                _memories[:] = []
            elif op == 2:
                _memories[:] = [m for m in _memories if m["memoryId"] in ids]
            elif op == 3:
                _memories[:] = [m for m in _memories
                                if m["memoryId"] not in ids]
            _keep()
            return {}
        if operation == "update":
            close = body.get("closeMemorySwitch")
            if isinstance(close, bool):
                _switch["enable"] = not close
                _keep()
            return {}
        return _config()


def answer_memory_road(handler, record_path, record_lock):
    """Answers and records `handler`'s request when it is one of the
    memory road's; False when it is not."""
    path = urllib.parse.urlsplit(handler.path).path
    operation = OPERATIONS.get(path)
    if operation is None:
        return False
    entry = {"kind": "request", "road": "memory", "time": time.time(),
             "path": path,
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
    recorded = dict(body)
    if isinstance(recorded.get("searchContent"), str):
        # What the user searched for stays out of the record: its length
        # is enough to tell the searches apart.
        recorded["searchContent"] = len(recorded["searchContent"])
    entry["body"] = recorded

    with _lock:
        _counts[operation] += 1
        ordinal = _counts[operation]
    steps = _read_control(record_path).get(operation)
    step = None
    if isinstance(steps, list) and ordinal <= len(steps) and \
            isinstance(steps[ordinal - 1], dict):
        step = steps[ordinal - 1]
    entry["ordinal"] = ordinal
    entry["step"] = step
    if step and isinstance(step.get("delay_ms"), int):
        time.sleep(min(max(step["delay_ms"], 0), MAX_DELAY_MS) / 1000.0)
    if step and isinstance(step.get("status"), int) and step["status"] != 200:
        status = step["status"] if 400 <= step["status"] <= 599 else 500
        _write_record(record_path, record_lock, entry)
        _send_json(handler, status, {"code": status,
                                     "message": "scripted failure"})
        return True
    if step and isinstance(step.get("code"), int) and step["code"] != 0:
        _write_record(record_path, record_lock, entry)
        _send_json(handler, 200, _envelope({}, step["code"]))
        return True
    data = _answer(operation, body, entry)
    _write_record(record_path, record_lock, entry)
    _send_json(handler, 200, _envelope(data))
    return True
