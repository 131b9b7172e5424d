"""The chat road of the service stand-in: a conversation's creation, its
history load, its answers replayed from a recording, a repeated answer, the
rest of an interrupted answer, and the stop of an answer.

  POST /api/user/agent/conversation/create
      a new conversation: {"code": 0, "message": "ok", "id": ID,
      "data": {"id": ID}} (the client reads the reply object's "id").
      A conversation made here joins the home drawer of the projects road
      (asked_conversations()) once it has a question that is not hidden.
  POST /api/user/agent/conversation/v1/detail
      the conversation's page, newest first: empty for a new conversation,
      then every question asked here and the answer that went out for it
      (what a reload after a finished answer reads).
  POST /api/chat/<id>
      the recorded answer as an event stream up to "[DONE]", with the
      answer's ids made this conversation's own. The recording of answers/
      that answers the question plays; a question none of them answers gets
      the stand-in's note instead (it says that this is the stand-in, not a
      language model, and restates the question), unless it follows up on a
      conversation whose first answer was a recording: that one plays again.
  POST /api/chat/repeat/<id>
      a new answer to the question: a turn of its own with new ids; the
      same recording (or note) as the question's last answer, in its other
      wording (answers/NAME.txt and NAME.2.txt), or the step's "recording".
  POST /api/user/agent/conversation/continue
      {"conversationId", "msgId"}: the interrupted answer "msgId" once more
      under its own ids, its text so far in one event and then the rest of
      its recording (the client puts the continued answer in the place of
      the one it had, so the stream carries all of it).
  POST /api/stop/chat/<id>
      answered with the API's success envelope.
  POST /api/ai/suitable/<id>
      a like (1), dislike (-1) or neither (0) of an answer ("suitable", with
      "idx" and "msg_idx"): the API's success envelope.

A conversation id (in a path, "conversationId" or "msgId") is letters,
digits, "_" and "-", at most 128 bytes; anything else is answered 400, and a
body over 1 MiB 413, before it is read. Conversations are kept in the state
folder (--state, by default the request record's folder) as
conversations/<id>.json, so a restarted stand-in answers their history and
lists the ones made here in the home drawer again.
With the first run's fixture set (see fixtures.py), a conversation the state
folder keeps no file for starts from its recorded turns in
conversations/first_run_turns.json, when it has some there (the first-run
user's history and project conversations): its history load answers them,
and a question asked in it is kept in the state folder with them, so the
recorded file stays as it is. kept_answer() gives the voice service the
text of a kept answer by conversation and message id, for reading it aloud
(the photo-answer page's answers among them: they come through this road
too, in conversations the page names itself), and
finished_answer_listeners hears of each answer kept whole.

How each request is answered comes from "chat_road.json" beside the request
record (read afresh for every request; missing means every answer plays in
full):

  {"recording": FILE,            the answer (default: the stand-in's
                                 --recording, else the recorded answer of
                                 answers/ that the question picks, else the
                                 stand-in's note)
   "record_bodies": false,       keep the request bodies in the record
   "detail": [STEP, ...],        by history load of a conversation: the
                                 first load takes the first step, ...
   "chat":   [STEP, ...],        by chat request of a conversation
   "repeat": [STEP, ...],        by repeat request of a conversation
   "continue": [STEP, ...],      by continue request of a conversation
   "suitable": [STEP, ...],      by like request of a conversation: null
                                 (accepted) or {"status": C}
   "marker": URL,                what "@@MARKER@@" in a recording becomes
                                 (an http(s) address on 127.0.0.1; by
                                 default the stand-in's own /marker)
   "conversations": {ID: {"detail": [...], "chat": [...], ...}}}
                                 the same for one conversation alone

A detail STEP is null (answer) or {"status": C}. A chat, repeat or continue
STEP is null (replay) or {"mode": M, ...} with the modes of
tests/peers/sse/stream_plans, and may name its own "recording":
  {"mode": "replay", "delay_ms": D}        every event, D ms apart (0)
  {"mode": "status", "code": C}            (with "message": M, the API's
                                           envelope {"code": C, "message": M})
  {"mode": "close_mid", "events": N}       N events, part of one, a reset
  {"mode": "silent", "events": N}          N events, then open until the
                                           client closes it (120 s at most)
  {"mode": "slow_done", "delay_ms": D}     every event D ms apart, then open
  {"mode": "late_head", "delay_ms": D}     no headers for D ms, then replay
  {"mode": "endless", "mb": M, "kb": K}    the recording's text, then text
                                           events of K (64) KiB each, M (8)
                                           MiB of them (64 at most), then
                                           the recording's other events: an
                                           answer that does not stop
"events" counts the stream's events from its start.

A recording holding the comment line ": share-disabled" (kept out of the
stream) is an answer the service marks sensitive: its history record says
so, and a client then refuses to share it. recordings/share_disabled.txt
is one. A recording whose answer carries a security notice (an event
{"type": "security", "msg": TEXT}) streams it like any other event, and its
history record carries the notice too: "tipsType" 1 and the notice as a
"security" entry after the text. recordings/security_notice.txt is one.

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
import re
import secrets
import sys
import time
import urllib.parse

_HERE = os.path.dirname(os.path.abspath(__file__))
_ROOT = os.path.normpath(os.path.join(_HERE, "..", ".."))
sys.path.insert(0, os.path.join(_ROOT, "tests", "peers", "sse"))
import stream_plans  # noqa: E402
if _HERE not in sys.path:
    sys.path.insert(0, _HERE)
# The answers and the kept conversations live in modules of their own; the
# names the stand-in's other roads and the tests use stay reachable here.
from chat_answers import (  # noqa: E402,F401
    EXAMPLES, MARKER_TOKEN, QUOTE_CHARS, QUOTE_LINES, _ALL_ANSWERS, _answer_of,
    _event_data, _own_events, _recording_path, _security_notice, _text_event,
    _text_of, answer_for, note_events, read_events, stand_in_note)
from chat_conversations import (  # noqa: E402,F401
    FIRST_RUN_TURNS, MAX_ID, _conversation, _created, _lock, _record_of, _save,
    _versions, asked_conversations, kept_answer, settings, valid_id)

DEFAULT_RECORDING = os.path.join(_ROOT, "tests", "fixtures", "chat_road",
                                 "answer_2000_tokens.txt")
CREATE = "/api/user/agent/conversation/create"
DETAIL = "/api/user/agent/conversation/v1/detail"
CONTINUE = "/api/user/agent/conversation/continue"
CHAT = "/api/chat/"
REPEAT = "/api/chat/repeat/"
STOP = "/api/stop/chat/"
SUITABLE = "/api/ai/suitable/"
CONTROL_FILE = "chat_road.json"
SHARE_DISABLED_MARK = ": share-disabled"
# A plain replay's pace: the pause before the first event and between two
# text events.
FIRST_EVENT_DELAY = 0.6
TEXT_EVENT_DELAY = 0.033
SECRET_HEADERS = ("x-token", "authorization", "proxy-authorization", "cookie")
# The largest request body the chat road reads; a question is at most a few
# thousand characters.
MAX_BODY = 1024 * 1024
_MARKER = re.compile(r"https?://127\.0\.0\.1(:[0-9]{1,5})?(/[A-Za-z0-9/_.-]*)?")
HOLD_LIMIT = 120
# The most an endless answer writes after its recording's text: far beyond
# the client's bound on an answer, and still written in a few seconds, so
# that a test of that bound stays quick.
ENDLESS_MAX_MB = 64
# The size of one of its text events, at most: far below what the client
# takes in one event, so that the answer, not the event, meets the bound.
ENDLESS_MAX_KB = 256
# What the endless answer says again and again, a paragraph at a time.
ENDLESS_LINE = "The stand-in's answer goes on and on without an end. "
# Called with (conversation id, answer id, the answer's text) when an answer
# has gone out whole and is kept (the voice service renders its speech
# ahead then); each returns at once.
finished_answer_listeners = []


def _tell_finished(conversation_id, answer_id, answer):
    for listener in list(finished_answer_listeners):
        listener(conversation_id, answer_id, answer)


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


def _refuse(handler, status, message):
    _send_json(handler, status, {"code": status, "message": message})




def _answer_create(handler, body):
    agent_id = body.get("agentId", "")
    if not isinstance(agent_id, str) or len(agent_id.encode("utf-8")) > MAX_ID:
        _refuse(handler, 400, "bad agentId")
        return
    conversation_id = "standin-" + secrets.token_hex(8)
    with _lock:
        conversation = _conversation(conversation_id)
        conversation["agent_id"] = agent_id
        _save(conversation_id, conversation)
        _created.append(conversation_id)
    _send_json(handler, 200, {"code": 0, "message": "ok",
                              "id": conversation_id,
                              "data": {"id": conversation_id}})


def _answer_detail(handler, body, control):
    conversation_id = body.get("conversationId")
    if not valid_id(conversation_id):
        _refuse(handler, 400, "invalid conversationId")
        return
    with _lock:
        conversation = _conversation(conversation_id)
        ordinal = conversation["details"]
        conversation["details"] += 1
        records = []
        for asked, turn, versions in _versions(conversation["turns"]):
            records.append(_record_of(conversation_id, asked, "human"))
            if turn["answer_id"]:
                records.append(_record_of(conversation_id, turn, "ai",
                                          versions))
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
    if mode == "endless":
        return mode, _endless_plan(events, step)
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


def _bounded(value, default, most):
    return value if isinstance(value, int) and 0 < value <= most else \
        default if not isinstance(value, int) or value <= 0 else most


def _endless_plan(events, step):
    """The replay of `events` with text events of the step's "kb" KiB each,
    its "mb" MiB in all, after the recording's last text event (untagged:
    the stand-in keeps only the recording's text as the answer)."""
    size = _bounded(step.get("kb"), 64, ENDLESS_MAX_KB) << 10
    total = _bounded(step.get("mb"), 8, ENDLESS_MAX_MB) << 20
    paragraph = ENDLESS_LINE * 128 + "\n\n"
    text = (paragraph * (size // len(paragraph) + 1))[:size]
    filler = ("write", _text_event(text), None)
    texts = [i for i, e in enumerate(events) if _text_of(e) is not None]
    after = texts[-1] + 1 if texts else 0
    plan = stream_plans.replay_plan(events)
    # The head comes first, then the events in order.
    return plan[:after + 1] + [filler] * (total // size) + plan[after + 1:]


def _marker(handler, control):
    marker = control.get("marker")
    if isinstance(marker, str) and _MARKER.fullmatch(marker):
        return marker
    return "https://127.0.0.1:%d/marker" % handler.server.server_address[1]


def _recording_of(step, control, question, turns, repeat):
    """(the recording file that answers, or None and the wording of the
    stand-in's note): the step's or the control file's recording, else the
    stand-in's --recording, else what the question and its conversation
    pick."""
    recording = (step or {}).get("recording")
    if not isinstance(recording, str):
        recording = control.get("recording")
    if not isinstance(recording, str):
        recording = settings["recording"]
    if isinstance(recording, str):
        return recording, None
    name, wording = _answer_of(question, turns, repeat)
    if name is None:
        return None, wording
    return _recording_path(name, wording), None


def _stream(handler, events, step, store, record_path, record_lock,
            question_id, answer_id):
    """Streams `events` as `step` says and calls `store(finished, texts)`
    once with the text events written ((event index, text) pairs): before
    "[DONE]" goes out, as a server stores an answer before the client reads
    its end and reloads, or when the stream ends without it. A stream's
    head names the question's and the answer's ids as the service's does,
    so that an answer stopped before its closing event still has them."""
    mode, plan = _plan(step, events)
    stamps = {"start_ns": time.time_ns(), "events_written": 0}
    texts = []

    def stamp(event_index, now):
        stamps["events_written"] = event_index + 1
        event = events[event_index]
        text = _text_of(event)
        if text is not None:
            texts.append((event_index, text))
            stamps.setdefault("first_text_ns", now)
            stamps["last_text_ns"] = now
        elif _event_data(event) == "[DONE]":
            stamps["done_ns"] = now

    stored = []

    def store_once(finished):
        if not stored:
            stored.append(True)
            store(finished, list(texts))

    if mode != "status":
        done_at = [i for i, item in enumerate(plan)
                   if item[0] == "write" and item[2] is not None
                   and _event_data(events[item[2]]) == "[DONE]"]
        if done_at:
            plan = plan[:done_at[0]] + \
                [("call", lambda: store_once(True))] + plan[done_at[0]:]

    handler.wfile.flush()
    handler.close_connection = True
    ids = () if mode == "status" else (("x-query-msgid", question_id),
                                          ("x-answer-msgid", answer_id))
    outcome = stream_plans.run_sync(plan, handler.connection, stamp, ids)
    stamps["ended_ns"] = time.time_ns()
    if mode != "status":
        store_once(False)
    entry = {"kind": "stream",
             "path": urllib.parse.urlsplit(handler.path).path,
             "mode": mode, "outcome": outcome}
    entry.update(stamps)
    _write_record(record_path, record_lock, entry)


def _answer_chat(handler, conversation_id, body, control, record_path,
                 record_lock, repeat):
    question = ""
    if isinstance(body, dict):
        question = body.get("displayPrompt") or body.get("prompt") or ""
    if not isinstance(question, str):
        question = ""
    key = "repeats" if repeat else "chats"
    with _lock:
        conversation = _conversation(conversation_id)
        ordinal = conversation[key]
        conversation[key] += 1
        turn_number = conversation["next_turn"]
        conversation["next_turn"] += 1
        if repeat and not question and conversation["turns"]:
            question = conversation["turns"][-1]["question"]
        turns = list(conversation["turns"])
    # The answer a repeat writes again: the question's newest one. Its
    # versions are kept as one answer (see _versions).
    repeated = next((t["answer_id"] for t in reversed(turns)
                     if t.get("question") == question and t.get("answer_id")),
                    None) if repeat else None
    step = _step(control, conversation_id, "repeat" if repeat else "chat",
                 ordinal)
    recording, note = _recording_of(step, control, question, turns, repeat)
    if recording is None:
        recorded = note_events(question, note)
    else:
        try:
            recorded = read_events(recording)
        except OSError:
            _refuse(handler, 500, "no recording")
            return
    share_disabled = any(e.strip() == SHARE_DISABLED_MARK for e in recorded)
    recorded = [e for e in recorded if e.strip() != SHARE_DISABLED_MARK]
    notice = _security_notice(recorded)
    tag = hashlib.sha256(conversation_id.encode("utf-8")).hexdigest()[:8]
    question_id = "q_%s_%d" % (tag, turn_number)
    answer_id = "ans_%s_%d" % (tag, turn_number)
    index = 2 * turn_number
    events = _own_events(recorded, answer_id, index, question_id,
                         _marker(handler, control))
    hide = isinstance(body, dict) and body.get("hideConv") is True

    def store(finished, texts):
        with _lock:
            conversation["turns"].append({
                "question_id": question_id,
                "question": question,
                "hide": hide,
                "answer_id": answer_id,
                "answer": "".join(text for _, text in texts),
                "index": index,
                # 0: finished; 2: interrupted.
                "status": 0 if finished else 2,
                # Where a continue takes the answer up: the recording, or
                # the wording of the stand-in's note to the question.
                "recording": os.path.abspath(recording)
                if recording is not None else None,
                "note": note,
                "texts_sent": len(texts),
                "share_disabled": share_disabled,
                "security": notice,
                "repeats": repeated,
            })
            conversation["replied_at"] = int(time.time())
            _save(conversation_id, conversation)
            answer = conversation["turns"][-1]["answer"]
        if finished:
            _tell_finished(conversation_id, answer_id, answer)

    _stream(handler, events, step, store, record_path, record_lock,
            question_id, answer_id)


def _continued_events(recorded, turn, marker):
    """The interrupted answer once more: the recording's events before its
    first text, the text so far in one event, then the recording from the
    first text event not yet sent."""
    own = _own_events(recorded, turn["answer_id"], turn["index"],
                      turn["question_id"], marker)
    sent = turn.get("texts_sent", 0)
    out = []
    seen = 0
    head = True
    for event in own:
        if _text_of(event) is None:
            if head or seen >= sent:
                out.append(event)
            continue
        if head:
            head = False
            if turn["answer"]:
                out.append(_text_event(turn["answer"]))
        seen += 1
        if seen > sent:
            out.append(event)
    return out


def _answer_continue(handler, body, control, record_path, record_lock):
    conversation_id = body.get("conversationId")
    message_id = body.get("msgId")
    if not valid_id(conversation_id) or not valid_id(message_id):
        _refuse(handler, 400, "invalid conversationId or msgId")
        return
    with _lock:
        conversation = _conversation(conversation_id)
        turn = next((t for t in conversation["turns"]
                     if t.get("answer_id") == message_id), None)
        ordinal = conversation["continues"]
        conversation["continues"] += 1
    if turn is None:
        _refuse(handler, 404, "no such answer")
        return
    if turn.get("status") == 0:
        _refuse(handler, 409, "the answer is finished")
        return
    step = _step(control, conversation_id, "continue", ordinal)
    recording = turn.get("recording")
    if isinstance((step or {}).get("recording"), str):
        recording = step["recording"]
    try:
        if isinstance(recording, str):
            recorded = read_events(recording)
        elif isinstance(turn.get("note"), int):
            recorded = note_events(turn["question"], turn["note"])
        else:
            recorded = []
    except OSError:
        recorded = []
    recorded = [e for e in recorded if e.strip() != SHARE_DISABLED_MARK]
    if not recorded:
        _refuse(handler, 500, "no recording")
        return
    events = _continued_events(recorded, turn, _marker(handler, control))
    so_far = turn["answer"]

    def store(finished, texts):
        with _lock:
            # The first text event is the text so far, when it went out.
            again = [i for i, event in enumerate(events)
                     if _text_of(event) is not None][:1] if so_far else []
            fresh = [text for i, text in texts if i not in again]
            turn["answer"] = so_far + "".join(fresh)
            turn["texts_sent"] = turn.get("texts_sent", 0) + len(fresh)
            turn["status"] = 0 if finished else 2
            _save(conversation_id, conversation)
            answer = turn["answer"]
        if finished:
            _tell_finished(conversation_id, turn["answer_id"], answer)

    _stream(handler, events, step, store, record_path, record_lock,
            turn["question_id"], turn["answer_id"])


def _answer_suitable(handler, conversation_id, control):
    with _lock:
        conversation = _conversation(conversation_id)
        ordinal = conversation.get("suitables", 0)
        conversation["suitables"] = ordinal + 1
    step = _step(control, conversation_id, "suitable", ordinal)
    if step and isinstance(step.get("status"), int) and step["status"] != 200:
        _send_json(handler, step["status"], {"code": step["status"],
                                             "message": "stand-in failure"})
        return
    _send_json(handler, 200, {"code": 0, "message": "ok", "data": {}})


def _path_id(path):
    """(the kind of chat road path, its conversation id) for a path that
    carries one; (None, None) for any other."""
    for prefix, kind in ((REPEAT, "repeat"), (STOP, "stop"), (CHAT, "chat"),
                         (SUITABLE, "suitable")):
        if path.startswith(prefix):
            return kind, urllib.parse.unquote(path[len(prefix):])
    return None, None


def answer_chat_road(handler, record_path, record_lock):
    """Answers and records `handler`'s request when it is one of the chat
    road's; False when it is not."""
    path = urllib.parse.urlsplit(handler.path).path
    kind, conversation_id = _path_id(path)
    if kind is None and path not in (DETAIL, CREATE, CONTINUE):
        return False
    if settings["state"] is None:
        settings["state"] = os.path.dirname(os.path.abspath(record_path))

    entry = {"kind": "request", "time": time.time(),
             "time_ns": time.time_ns(), "method": handler.command,
             "path": path, "headers": _headers(handler)}
    try:
        length = int(handler.headers.get("Content-Length") or 0)
    except ValueError:
        length = -1
    if length < 0 or length > MAX_BODY:
        # Not read: the connection goes with the answer.
        entry["body_length"] = length
        _write_record(record_path, record_lock, entry)
        handler.close_connection = True
        _refuse(handler, 413 if length > MAX_BODY else 400,
                "request body too large" if length > MAX_BODY
                else "bad Content-Length")
        return True
    raw = handler.rfile.read(length) if length else b""
    try:
        body = json.loads(raw.decode("utf-8")) if raw else None
    except (UnicodeDecodeError, ValueError):
        body = None
    control = _read_control(record_path)
    if control.get("record_bodies") is True:
        entry["body"] = body if body is not None else raw.decode("utf-8",
                                                                  "replace")
    else:
        entry["body_length"] = len(raw)
        if isinstance(body, dict):
            entry["body_keys"] = sorted(body.keys())
    _write_record(record_path, record_lock, entry)

    if kind is not None and not valid_id(conversation_id):
        _refuse(handler, 400, "invalid conversation id")
        return True
    body = body if isinstance(body, dict) else {}
    if path == CREATE:
        _answer_create(handler, body)
    elif path == DETAIL:
        _answer_detail(handler, body, control)
    elif path == CONTINUE:
        _answer_continue(handler, body, control, record_path, record_lock)
    elif kind == "stop":
        _send_json(handler, 200, {"code": 0, "message": "ok", "data": {}})
    elif kind == "suitable":
        _answer_suitable(handler, conversation_id, control)
    else:
        _answer_chat(handler, conversation_id, body, control, record_path,
                     record_lock, kind == "repeat")
    return True
