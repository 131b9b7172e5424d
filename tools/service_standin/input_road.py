"""The input road of the service stand-in: the chat input box's hot words
("api/inputguide/hotRecommend"), its prompt suggestions for the text typed
so far ("api/user/agent/conversation/promptSug") and the quick bar's pin
operations ("api/agent/skill/operation").

Suggestions are answered from recorded answers keyed by the typed text:
input_suggestions.json beside this module ({"<prompt>": [{"sugId", "sug",
"display"}, ...]}, the prompt compared ignoring case), else one built from
the words of that file's "words" list that begin with the text. A control
file input_road.json beside the request record, when there is one, may set
  {"hot_words": [{"id", "text"}, ...],   the hot words (default: built in)
   "sug_delay_ms": {"<prompt>": ms},     wait before answering that prompt
   "sug_delay_default_ms": 0}            wait before any other
Each request is appended to the record as {"kind": "input", "path", "time"}
with, for suggestions, the prompt's length and the session id (never the
typed text), and for pin operations the body (skill ids and pin order).
Once the answer has been written (or the client has gone, "sent": false),
{"kind": "input_answered", "path", "time", "sent"} follows, with the
prompt's length for suggestions: a late answer's arrival is otherwise
invisible to whoever watches the record.
"""

import json
import os
import time
import urllib.parse

HOT = "/api/inputguide/hotRecommend"
SUG = "/api/user/agent/conversation/promptSug"
PIN = "/api/agent/skill/operation"
CONTROL_FILE = "input_road.json"
SUGGESTIONS_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "input_suggestions.json")
MAX_BODY = 64 * 1024
MAX_DELAY_MS = 60000

BUILT_IN_HOT_WORDS = [
    {"id": "hw1", "text": "What's the weather like this weekend?"},
    {"id": "hw2", "text": "Plan a three-day trip to the coast"},
    {"id": "hw3", "text": "Explain quantum computing simply"},
    {"id": "hw4", "text": "Write a birthday poem for my sister"},
    {"id": "hw5", "text": "Suggest a healthy dinner recipe"},
]


def _load(path):
    try:
        with open(path, encoding="utf-8") as f:
            value = json.load(f)
    except (OSError, ValueError):
        return {}
    return value if isinstance(value, dict) else {}


def _control(record_path):
    return _load(os.path.join(os.path.dirname(os.path.abspath(record_path)),
                              CONTROL_FILE))


def _escape(text):
    return (text.replace("&", "&amp;").replace("<", "&lt;")
            .replace(">", "&gt;").replace('"', "&quot;"))


def suggestions_for(prompt):
    """The recorded suggestions for `prompt`, or ones built from the word
    list; each display wraps the typed part in a span, as the server's do."""
    recorded = _load(SUGGESTIONS_FILE)
    answers = recorded.get("answers", {})
    if isinstance(answers, dict):
        for key, sugs in answers.items():
            if key.lower() == prompt.lower() and isinstance(sugs, list):
                return sugs
    words = recorded.get("words", [])
    out = []
    lowered = prompt.lower()
    for i, word in enumerate(w for w in words if isinstance(w, str)):
        if not word.lower().startswith(lowered) or not prompt:
            continue
        rest = word[len(prompt):]
        out.append({"sugId": "sug%d" % i, "sug": word,
                    "display": '<span class="hl">%s</span>%s'
                               % (_escape(word[:len(prompt)]), _escape(rest))})
        if len(out) == 5:
            break
    return out


def _send(handler, status, value):
    body = json.dumps(value).encode()
    handler.send_response(status)
    handler.send_header("Content-Type", "application/json")
    handler.send_header("Content-Length", str(len(body)))
    handler.end_headers()
    handler.wfile.write(body)


def _delay(value):
    if isinstance(value, (int, float)) and 0 < value <= MAX_DELAY_MS:
        time.sleep(value / 1000.0)


def answer_input_road(handler, record_path, record_lock):
    """Answers and records `handler`'s request when it is one of the input
    road's; False when it is not."""
    path = urllib.parse.urlsplit(handler.path).path
    if path not in (HOT, SUG, PIN):
        return False
    try:
        length = int(handler.headers.get("Content-Length") or 0)
    except ValueError:
        length = -1
    if length < 0 or length > MAX_BODY:
        handler.close_connection = True
        _send(handler, 413 if length > MAX_BODY else 400,
              {"code": -1, "msg": "bad request body"})
        return True
    raw = handler.rfile.read(length) if length else b""
    try:
        body = json.loads(raw.decode("utf-8")) if raw else None
    except (UnicodeDecodeError, ValueError):
        body = None
    if not isinstance(body, dict):
        body = {}
    entry = {"kind": "input", "time": time.time(), "method": handler.command,
             "path": path}
    control = _control(record_path)
    reply = {"code": 0, "msg": "ok", "data": {}}
    delay = 0
    if path == HOT:
        words = control.get("hot_words", BUILT_IN_HOT_WORDS)
        reply["data"] = words if isinstance(words, list) else []
    elif path == SUG:
        prompt = body.get("prompt")
        prompt = prompt if isinstance(prompt, str) else ""
        session = body.get("session_id")
        entry["prompt_length"] = len(prompt)
        entry["session_id"] = session if isinstance(session, str) else ""
        delays = control.get("sug_delay_ms", {})
        delay = (delays.get(prompt) if isinstance(delays, dict) else None)
        if delay is None:
            delay = control.get("sug_delay_default_ms", 0)
        reply["data"] = {"sessionId": entry["session_id"] or "standin-session",
                         "sug": suggestions_for(prompt)}
    else:
        entry["body"] = {"operationList": body.get("operationList"),
                         "sequenceId": body.get("sequenceId")}
        # The quick bar's operation succeeds with code 200.
        reply["code"] = 200
    entry["delay_ms"] = delay if isinstance(delay, (int, float)) else 0
    with record_lock:
        with open(record_path, "a", encoding="utf-8") as record:
            record.write(json.dumps(entry) + "\n")
    _delay(delay)
    answered = {"kind": "input_answered", "path": path, "sent": True}
    if "prompt_length" in entry:
        answered["prompt_length"] = entry["prompt_length"]
    try:
        _send(handler, 200, reply)
    except OSError:
        # The client gave the request up while it waited.
        answered["sent"] = False
        handler.close_connection = True
    answered["time"] = time.time()
    with record_lock:
        with open(record_path, "a", encoding="utf-8") as record:
            record.write(json.dumps(answered) + "\n")
    return True
