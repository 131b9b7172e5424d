"""The chat road of the service stand-in: a conversation's history load, its
answers replayed from a recording, and the stop of an answer.

  POST /api/user/agent/conversation/v1/detail
      the conversation's page, newest first: empty for a new conversation,
      then every question asked here and the answer that went out for it
      (what a reload after a finished answer reads).
  POST /api/chat/<id>
      the recorded answer as an event stream up to "[DONE]", with the
      answer's ids made this conversation's own.
  POST /api/stop/chat/<id>
      answered with the API's success envelope.

How each request is answered comes from "chat_road.json" beside the request
record (read afresh for every request; missing means every answer plays in
full):

  {"recording": FILE,            the answer (default: the stand-in's
                                 --recording, else the recorded answer of
                                 answers/ that the question picks)
   "record_bodies": false,       keep the request bodies in the record
   "detail": [STEP, ...],        by history load of a conversation: the
                                 first load takes the first step, ...
   "chat":   [STEP, ...],        by chat request of a conversation
   "conversations": {ID: {"detail": [...], "chat": [...]}}}
                                 the same for one conversation alone

A detail STEP is null (answer) or {"status": C}. A chat STEP is null
(replay) or {"mode": M, ...} with the modes of tests/peers/sse/stream_plans:
  {"mode": "replay", "delay_ms": D}        every event, D ms apart (0)
  {"mode": "status", "code": C}            (with "message": M, the API's
                                           envelope {"code": C, "message": M})
  {"mode": "close_mid", "events": N}       N events, part of one, a reset
  {"mode": "silent", "events": N}          N events, then open until the
                                           client closes it (120 s at most)
  {"mode": "slow_done", "delay_ms": D}     every event D ms apart, then open
  {"mode": "late_head", "delay_ms": D}     no headers for D ms, then replay
"events" counts the recording's events from its start.

A plain replay goes at a reader's pace (about 30 text events a second, after
a short pause before the first) unless the stand-in runs with --instant.

Every request is appended to the record as one JSON object: "kind"
"request", time, method, path, headers (names in lower case; the values of
those that carry credentials as "sha256:" and their digest), and the body
(with "record_bodies") or its length and member names. Every stream adds
"kind" "stream": the path, mode, how it ended ("ended", "aborted",
"closed_by_client", "held"), the events written, and time.time_ns() at its
start, at the write of the first and the last text event, of "[DONE]", and
when it ended.
"""

import hashlib
import json
import os
import sys
import threading
import time
import urllib.parse

_HERE = os.path.dirname(os.path.abspath(__file__))
_ROOT = os.path.normpath(os.path.join(_HERE, "..", ".."))
sys.path.insert(0, os.path.join(_ROOT, "tests", "peers", "sse"))
import stream_plans  # noqa: E402

DEFAULT_RECORDING = os.path.join(_ROOT, "tests", "fixtures", "chat_road",
                                 "answer_2000_tokens.txt")
DETAIL = "/api/user/agent/conversation/v1/detail"
CHAT = "/api/chat/"
STOP = "/api/stop/chat/"
ANSWERS = os.path.join(_HERE, "answers")
CONTROL_FILE = "chat_road.json"
# A plain replay's pace: the pause before the first event and between two
# text events.
FIRST_EVENT_DELAY = 0.6
TEXT_EVENT_DELAY = 0.033

# Set by the stand-in's command line.
settings = {"instant": False, "recording": None}

# The recorded answers by the words of a question that pick them; a question
# without any of them is given one by its digest, so it always gets the same.
_PICKS = (
    ("photo", ("photo", "picture", "image", "shown", "ramp", "triangle")),
    ("code", ("code", "python", "program", "function", "script", "file")),
    ("compare", ("compare", "comparison", "difference", "versus", " vs",
                 "better", "laptop", "desktop")),
    ("steps", ("how do", "how can", "plan", "steps", "learn", "guide")),
)
_ALL_ANSWERS = ("photo", "code", "compare", "steps", "general")
SECRET_HEADERS = ("x-token", "authorization", "proxy-authorization", "cookie")
MAX_BODY = 16 * 1024 * 1024
HOLD_LIMIT = 120

_lock = threading.Lock()
# Conversation id -> {"details": n, "chats": n, "turns": [turn, ...]}.
_conversations = {}


def _conversation(conversation_id):
    return _conversations.setdefault(conversation_id,
                                     {"details": 0, "chats": 0, "turns": []})


def read_events(path):
    """The events of an event-stream file, each with its closing blank
    line."""
    with open(path, encoding="utf-8") as f:
        text = f.read().replace("\r\n", "\n")
    return [block + "\n\n" for block in text.split("\n\n") if block.strip()]


def _event_data(event):
    lines = [line[5:].lstrip(" ") for line in event.split("\n")
             if line.startswith("data:")]
    return "\n".join(lines) if lines else None


def _text_of(event):
    data = _event_data(event)
    if not data or not data.startswith("{"):
        return None
    try:
        value = json.loads(data)
    except ValueError:
        return None
    if isinstance(value, dict) and value.get("type") == "text":
        return value.get("msg") if isinstance(value.get("msg"), str) else ""
    return None


def _own_events(events, answer_id, index, question_id):
    """The recording with its answer's ids replaced by this conversation's."""
    out = []
    for event in events:
        data = _event_data(event)
        if data and data.startswith("[MSGID:"):
            out.append("data: [MSGID:%s]\n\n" % answer_id)
            continue
        if data and data.startswith("{"):
            try:
                value = json.loads(data)
            except ValueError:
                value = None
            if isinstance(value, dict) and value.get("type") == "meta":
                value.update({"messageId": answer_id, "index": index,
                              "replyId": question_id,
                              "replyIndex": index - 1})
                out.append("data: " + json.dumps(value, ensure_ascii=False) +
                           "\n\n")
                continue
        out.append(event)
    return out


def answer_for(question):
    """The recording of answers/ that `question` picks."""
    text = " " + (question if isinstance(question, str) else "").lower()
    name = None
    for candidate, words in _PICKS:
        if any(word in text for word in words):
            name = candidate
            break
    if name is None:
        digest = hashlib.sha256(text.strip().encode("utf-8")).digest()
        name = _ALL_ANSWERS[digest[0] % len(_ALL_ANSWERS)]
    return os.path.join(ANSWERS, name + ".txt")


def _paced(plan, events):
    """`plan` with a reader's pauses: before the first event and after each
    text event."""
    out = []
    first = True
    for item in plan:
        if item[0] == "write" and first:
            out.append(("sleep", FIRST_EVENT_DELAY))
            first = False
        out.append(item)
        if item[0] == "write" and item[2] is not None and \
                _text_of(events[item[2]]) is not None:
            out.append(("sleep", TEXT_EVENT_DELAY))
    return out


def _read_control(record_path):
    path = os.path.join(os.path.dirname(os.path.abspath(record_path)),
                        CONTROL_FILE)
    try:
        with open(path, encoding="utf-8") as f:
            control = json.load(f)
    except (OSError, ValueError):
        return {}
    return control if isinstance(control, dict) else {}


def _step(control, conversation_id, key, ordinal):
    own = control.get("conversations")
    if isinstance(own, dict) and isinstance(own.get(conversation_id), dict):
        control = own[conversation_id]
    steps = control.get(key)
    if isinstance(steps, list) and ordinal < len(steps):
        step = steps[ordinal]
        return step if isinstance(step, dict) else None
    return None


def _headers(handler):
    out = {}
    for name, value in handler.headers.items():
        name = name.lower()
        if name in SECRET_HEADERS:
            value = "sha256:" + hashlib.sha256(value.encode("utf-8")).hexdigest()
        out[name] = value
    return out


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


def _record_of(conversation_id, turn, speaker):
    ai = speaker == "ai"
    return {
        "conversationId": conversation_id,
        "id": turn["answer_id"] if ai else turn["question_id"],
        "speaker": speaker,
        "index": turn["index"] if ai else turn["index"] - 1,
        "status": turn["status"] if ai else 0,
        # A question asked with "hideConv" stays hidden in the history too.
        "hideConv": False if ai else turn.get("hide", False),
        "speechesV2": [{
            "traceID": "standin",
            "content": [{"type": "text",
                         "text": turn["answer"] if ai else turn["question"]}],
        }],
    }


def _answer_detail(handler, body, control):
    conversation_id = body.get("conversationId") if isinstance(body, dict) \
        else None
    if not isinstance(conversation_id, str):
        _send_json(handler, 400, {"code": 400, "message": "no conversationId"})
        return
    with _lock:
        conversation = _conversation(conversation_id)
        ordinal = conversation["details"]
        conversation["details"] += 1
        records = []
        for turn in conversation["turns"]:
            records.append(_record_of(conversation_id, turn, "human"))
            if turn["answer_id"]:
                records.append(_record_of(conversation_id, turn, "ai"))
    step = _step(control, conversation_id, "detail", ordinal)
    if step and isinstance(step.get("status"), int) and step["status"] != 200:
        _send_json(handler, step["status"], {"code": step["status"],
                                             "message": "stand-in failure"})
        return
    records.reverse()
    # The offset is a message index: a page holds the newest messages below
    # it (all of them for 0), newest first.
    offset = body.get("offset") if isinstance(body.get("offset"), int) else 0
    limit = body.get("limit") if isinstance(body.get("limit"), int) else 20
    if offset > 0:
        records = [r for r in records if r["index"] < offset]
    page = records[:max(limit, 0)]
    _send_json(handler, 200, {
        "agentId": body.get("agentId", ""),
        "chatModelId": "standin",
        "hasMore": len(page) < len(records),
        "endConv": False,
        "convs": page,
    })


def _plan(step, events):
    mode = (step or {}).get("mode", "replay")
    count = step.get("events", 0) if step else 0
    count = count if isinstance(count, int) and count >= 0 else 0
    delay = (step or {}).get("delay_ms", 0)
    delay = delay / 1000.0 if isinstance(delay, (int, float)) and delay > 0 \
        else 0
    if mode == "status":
        code = step.get("code", 500)
        code = code if isinstance(code, int) else 500
        message = step.get("message")
        if isinstance(message, str):
            # What the API answers when it refuses a question: its reply
            # envelope with the reason, not a stream.
            body = json.dumps({"code": code, "message": message},
                              ensure_ascii=False)
            return mode, [("head", code, "application/json"),
                          ("write", body, None), ("end",)]
        return mode, stream_plans.status_plan(code)
    if mode == "close_mid":
        partial = events[count][: len(events[count]) // 2] \
            if count < len(events) else "data: {\"type\":\"te"
        return mode, stream_plans.close_mid_plan(events, count, partial, True)
    if mode == "silent":
        return mode, stream_plans.silent_plan(events, count, HOLD_LIMIT)
    if mode == "slow_done":
        return mode, stream_plans.slow_done_plan(events, delay, HOLD_LIMIT)
    if mode == "late_head":
        return mode, stream_plans.late_head_plan(events, min(delay,
                                                             HOLD_LIMIT))
    plan = stream_plans.replay_plan(events)
    if not delay and "delay_ms" not in (step or {}) and \
            not settings["instant"]:
        return "replay", _paced(plan, events)
    if delay:
        paced = []
        for item in plan:
            paced.append(item)
            if item[0] == "write":
                paced.append(("sleep", delay))
        plan = paced
    return "replay", plan


def _answer_chat(handler, conversation_id, body, control, record_path,
                 record_lock):
    question = ""
    if isinstance(body, dict):
        question = body.get("displayPrompt") or body.get("prompt") or ""
    recording = control.get("recording")
    if not isinstance(recording, str):
        recording = settings["recording"] or answer_for(question)
    try:
        recorded = read_events(recording)
    except OSError:
        _send_json(handler, 500, {"code": 500, "message": "no recording"})
        return
    with _lock:
        conversation = _conversation(conversation_id)
        ordinal = conversation["chats"]
        conversation["chats"] += 1
    turn_number = ordinal + 1
    tag = hashlib.sha256(conversation_id.encode("utf-8")).hexdigest()[:8]
    question_id = "q_%s_%d" % (tag, turn_number)
    answer_id = "ans_%s_%d" % (tag, turn_number)
    index = 2 * turn_number
    events = _own_events(recorded, answer_id, index, question_id)
    mode, plan = _plan(_step(control, conversation_id, "chat", ordinal), events)

    stamps = {"start_ns": time.time_ns(), "events_written": 0}
    texts = []

    def stamp(event_index, now):
        stamps["events_written"] = event_index + 1
        event = events[event_index]
        text = _text_of(event)
        if text is not None:
            texts.append(text)
            stamps.setdefault("first_text_ns", now)
            stamps["last_text_ns"] = now
        elif _event_data(event) == "[DONE]":
            stamps["done_ns"] = now

    stored = []

    def store_turn(finished):
        if stored:
            return
        stored.append(True)
        with _lock:
            conversation["turns"].append({
                "question_id": question_id,
                "question": question if isinstance(question, str) else "",
                "hide": isinstance(body, dict) and body.get("hideConv") is True,
                "answer_id": answer_id,
                "answer": "".join(texts),
                "index": index,
                # 0: finished; 2: interrupted.
                "status": 0 if finished else 2,
            })

    # As a server does, the answer is stored before its "[DONE]" goes out:
    # the client reloads the conversation as soon as it reads it.
    if mode != "status":
        done_at = [i for i, step in enumerate(plan)
                   if step[0] == "write" and step[2] is not None
                   and _event_data(events[step[2]]) == "[DONE]"]
        if done_at:
            plan = plan[:done_at[0]] + [("call", lambda: store_turn(True))] + \
                plan[done_at[0]:]

    handler.wfile.flush()
    handler.close_connection = True
    outcome = stream_plans.run_sync(plan, handler.connection, stamp)
    stamps["ended_ns"] = time.time_ns()
    if mode != "status":
        store_turn(False)
    entry = {"kind": "stream", "path": urllib.parse.urlsplit(handler.path).path,
             "mode": mode, "outcome": outcome}
    entry.update(stamps)
    _write_record(record_path, record_lock, entry)


def answer_chat_road(handler, record_path, record_lock):
    """Answers and records `handler`'s request when it is one of the chat
    road's; False when it is not."""
    path = urllib.parse.urlsplit(handler.path).path
    conversation_id = None
    if path.startswith(CHAT):
        conversation_id = urllib.parse.unquote(path[len(CHAT):])
    elif path.startswith(STOP):
        conversation_id = urllib.parse.unquote(path[len(STOP):])
    if path != DETAIL and (not conversation_id or "/" in conversation_id):
        return False

    try:
        length = int(handler.headers.get("Content-Length") or 0)
    except ValueError:
        length = 0
    raw = handler.rfile.read(min(max(length, 0), MAX_BODY)) if length else b""
    try:
        body = json.loads(raw.decode("utf-8")) if raw else None
    except (UnicodeDecodeError, ValueError):
        body = None
    control = _read_control(record_path)
    entry = {"kind": "request", "time": time.time(),
             "time_ns": time.time_ns(), "method": handler.command,
             "path": path, "headers": _headers(handler)}
    if control.get("record_bodies") is True:
        entry["body"] = body if body is not None else raw.decode("utf-8",
                                                                  "replace")
    else:
        entry["body_length"] = len(raw)
        if isinstance(body, dict):
            entry["body_keys"] = sorted(body.keys())
    _write_record(record_path, record_lock, entry)

    if path == DETAIL:
        _answer_detail(handler, body if isinstance(body, dict) else {},
                       control)
    elif path.startswith(STOP):
        _send_json(handler, 200, {"code": 0, "message": "ok", "data": {}})
    else:
        _answer_chat(handler, conversation_id, body, control, record_path,
                     record_lock)
    return True
