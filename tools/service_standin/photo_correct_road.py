"""The photo-correction road of the service stand-in: the evaluation of a
photographed homework that the user asked about in a conversation, kept in
memory for the stand-in's life.

  POST api/user/agent/conversation/message/getHomeworkEvaluation
      {"conversationId", "msgId"}
      the evaluation of that message once it was made: data {"status": 1,
      "evaluation": {"performance": {"title", "value"}}}; before that code
      200001 ("evaluation not found"), as the service answers
  POST api/user/agent/conversation/message/createHomeworkEvaluation
      {"conversationId", "msgId", "imageUrl", "chatTraceId"}
      makes the evaluation and answers data {}; a moment later the long
      connection (when the stand-in serves it) pushes type 15
      {"conversation_id", "msg_id"}, which tells the client to fetch it

Each answer is {"code": 0, "message": "ok", "data": ...}. Refusals and the
evaluation's text come from the "photo_correct" member of the stand-in's
control file, chat_road.json beside the request record (read afresh for
every request):
  {"photo_correct": {"get": [STEP, ...], "create": [STEP, ...],
                     "title": TEXT, "value": TEXT}}
by request of that kind, the first taking the first step. A STEP is null
(answer) or {"code": N} (body code N with message "refused", nothing made).
Both ids must be non-empty strings, else the request is answered code 400.
A body that is not a JSON object, or over 64 KiB, is answered 400 or 413.

Every request is appended to the record as one JSON object: "kind"
"request", "road" "photo_correct", time, path, header names, "ordinal",
"step", the "code" answered and the body, whose "imageUrl" is kept without its query and
fragment (a signed address grants access to the photo); a push sent adds a
"photo_correct_push" line with the two ids.
"""

import json
import os
import threading
import time
import urllib.parse

GET_PATH = "/api/user/agent/conversation/message/getHomeworkEvaluation"
CREATE_PATH = "/api/user/agent/conversation/message/createHomeworkEvaluation"
OPERATIONS = {GET_PATH: "get", CREATE_PATH: "create"}
CONTROL_FILE = "chat_road.json"
MAX_BODY = 64 * 1024
NOT_FOUND = 200001
EVALUATION_PUSH_TYPE = 15
# Long enough for the create's answer to be read first, as the service's
# own evaluation takes a while.
PUSH_DELAY_S = 0.3
TITLE = "Homework check"
VALUE = ("Correct: the ramp is 5 m long, since 3² + 4² = 5². "
         "Write the unit with the answer.")

_lock = threading.Lock()
_counts = {name: 0 for name in OPERATIONS.values()}
# (conversation id, message id) -> {"title", "value"}
_evaluations = {}


def _read_control(record_path):
    path = os.path.join(os.path.dirname(os.path.abspath(record_path)),
                        CONTROL_FILE)
    try:
        with open(path, encoding="utf-8") as f:
            control = json.load(f)
    except (OSError, ValueError):
        return {}
    own = control.get("photo_correct") if isinstance(control, dict) else None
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


def _envelope(data, code=0, message="ok"):
    return {"code": code, "message": message, "data": data}


def _address_for_record(value):
    if not isinstance(value, str):
        return value
    parts = urllib.parse.urlsplit(value)
    return urllib.parse.urlunsplit((parts.scheme, parts.netloc, parts.path,
                                    "", ""))


def _text(control, key, default):
    value = control.get(key)
    return value if isinstance(value, str) else default


def _push_later(record_path, record_lock, conversation_id, msg_id):
    def send():
        import long_connection
        content = json.dumps({"conversation_id": conversation_id,
                              "msg_id": msg_id})
        sent = long_connection.push_directed(
            EVALUATION_PUSH_TYPE, content,
            "standin-evaluation-" + msg_id)
        _write_record(record_path, record_lock,
                      {"kind": "photo_correct_push", "time": time.time(),
                       "conversation_id": conversation_id, "msg_id": msg_id,
                       "sent": sent})

    timer = threading.Timer(PUSH_DELAY_S, send)
    timer.daemon = True
    timer.start()


def answer_photo_correct_road(handler, record_path, record_lock):
    """Answers and records `handler`'s request when it is one of the
    photo-correction road's; False when it is not."""
    path = urllib.parse.urlsplit(handler.path).path
    operation = OPERATIONS.get(path)
    if operation is None:
        return False
    entry = {"kind": "request", "road": "photo_correct", "time": time.time(),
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
    if "imageUrl" in recorded:
        recorded["imageUrl"] = _address_for_record(recorded["imageUrl"])
    entry["body"] = recorded

    with _lock:
        _counts[operation] += 1
        ordinal = _counts[operation]
    control = _read_control(record_path)
    steps = control.get(operation)
    step = None
    if isinstance(steps, list) and ordinal <= len(steps) and \
            isinstance(steps[ordinal - 1], dict):
        step = steps[ordinal - 1]
    entry["ordinal"] = ordinal
    entry["step"] = step
    conversation_id = body.get("conversationId")
    msg_id = body.get("msgId")
    if not (isinstance(conversation_id, str) and conversation_id and
            isinstance(msg_id, str) and msg_id):
        entry["code"] = 400
        _write_record(record_path, record_lock, entry)
        _send_json(handler, 200, _envelope({}, 400, "missing ids"))
        return True
    if step and isinstance(step.get("code"), int) and step["code"] != 0:
        entry["code"] = step["code"]
        _write_record(record_path, record_lock, entry)
        _send_json(handler, 200, _envelope({}, step["code"], "refused"))
        return True
    key = (conversation_id, msg_id)
    if operation == "get":
        with _lock:
            evaluation = _evaluations.get(key)
        entry["code"] = NOT_FOUND if evaluation is None else 0
        _write_record(record_path, record_lock, entry)
        if evaluation is None:
            _send_json(handler, 200,
                       _envelope({}, NOT_FOUND, "evaluation not found"))
        else:
            _send_json(handler, 200, _envelope(
                {"status": 1,
                 "evaluation": {"performance": dict(evaluation)}}))
        return True
    with _lock:
        _evaluations[key] = {"title": _text(control, "title", TITLE),
                             "value": _text(control, "value", VALUE)}
    entry["code"] = 0
    _write_record(record_path, record_lock, entry)
    _send_json(handler, 200, _envelope({}))
    _push_later(record_path, record_lock, conversation_id, msg_id)
    return True
