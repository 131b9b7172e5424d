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
too, in conversations the page names itself).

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
import threading
import time
import urllib.parse

_HERE = os.path.dirname(os.path.abspath(__file__))
_ROOT = os.path.normpath(os.path.join(_HERE, "..", ".."))
sys.path.insert(0, os.path.join(_ROOT, "tests", "peers", "sse"))
import stream_plans  # noqa: E402
if _HERE not in sys.path:
    sys.path.insert(0, _HERE)
import make_recordings  # noqa: E402
import fixtures  # noqa: E402

DEFAULT_RECORDING = os.path.join(_ROOT, "tests", "fixtures", "chat_road",
                                 "answer_2000_tokens.txt")
CREATE = "/api/user/agent/conversation/create"
DETAIL = "/api/user/agent/conversation/v1/detail"
CONTINUE = "/api/user/agent/conversation/continue"
CHAT = "/api/chat/"
REPEAT = "/api/chat/repeat/"
STOP = "/api/stop/chat/"
SUITABLE = "/api/ai/suitable/"
ANSWERS = os.path.join(_HERE, "answers")
CONTROL_FILE = "chat_road.json"
CONVERSATIONS_DIR = "conversations"
# The first-run user's conversations as they stood before this run.
FIRST_RUN_TURNS = os.path.join(_HERE, CONVERSATIONS_DIR,
                               "first_run_turns.json")
MARKER_TOKEN = "@@MARKER@@"
SHARE_DISABLED_MARK = ": share-disabled"
# A plain replay's pace: the pause before the first event and between two
# text events.
FIRST_EVENT_DELAY = 0.6
TEXT_EVENT_DELAY = 0.033

# Set by the stand-in's command line.
settings = {"instant": False, "recording": None, "state": None}

# The recorded answers of answers/ by the questions they really answer. A
# recording is picked when one of its ways matches: a way is a list of
# groups, and each group needs one of its terms (a word, or words in a row)
# in the question. A question none of them matches gets the stand-in's note
# (stand_in_note()) rather than an answer to some other question.
_PICKS = (
    # The photo-answer page's ramp exercise.
    ("photo", (
        (("photo", "photos", "picture", "image", "pic", "photograph"),
         ("shown", "shows", "describe", "solve", "homework", "exercise",
          "what is in", "what's in", "whats in", "what do you see")),
        (("ramp", "ramps", "ramp's"),
         ("long", "length", "angle", "height", "high", "slope", "steep",
          "base", "solve", "hypotenuse", "triangle", "homework",
          "exercise")),
    )),
    # Reading a file line by line in Python.
    ("code", (
        (("file", "files"),
         ("line by line", "each line", "every line", "lines", "per line")),
        (("file", "files"), ("read", "reading", "reads", "open", "opening",
                             "iterate", "loop"), ("python",)),
    )),
    # Laptop or desktop.
    ("compare", (
        (("laptop", "laptops"), ("desktop", "desktops", "pc", "pcs")),
        (("notebook", "notebooks"), ("desktop", "desktops")),
    )),
    # A plan for learning something new.
    ("steps", (
        (("learn", "learning", "study", "studying"),
         ("plan", "steps", "schedule", "roadmap", "how do", "how can",
          "how should", "how to", "where to start", "best way", "start",
          "begin", "get started", "tips")),
    )),
    # What the stand-in is and can do, and a greeting.
    ("general", (
        (("what can you do", "what can you answer", "what can i ask",
          "who are you", "what are you", "what do you do", "how are you",
          "are you a bot", "are you real"),),
    )),
)
# Words that name something else than learning something new.
_NOT_LEARNING = ("machine learning", "deep learning", "reinforcement learning")
# A question made of these alone is a greeting; it needs one of the first.
_GREETINGS = ("hi", "hello", "hey", "hiya", "howdy", "greetings", "morning",
              "afternoon", "evening")
_GREETING_WORDS = _GREETINGS + ("good", "there", "you", "all", "everyone",
                                "again", "how", "are")
_ALL_ANSWERS = ("photo", "code", "compare", "steps", "general")
# A recording's wordings: answers/NAME.txt and answers/NAME.2.txt. A repeat
# takes the other one, so that Regenerate says the same in other words.
WORDINGS = 2
# Questions the recordings answer, as the stand-in's note offers them:
# (topic, question, the recording it picks).
EXAMPLES = (
    ("Python", "How do I read a file line by line in Python?", "code"),
    ("Computers", "Laptop or desktop: which should I buy?", "compare"),
    ("Learning", "How do I learn a new language?", "steps"),
    ("The photo-answer page's photo", "What is shown in this photo?",
     "photo"),
    ("The stand-in", "What can you do?", "general"),
)
# How much of a question the note restates.
QUOTE_CHARS = 300
QUOTE_LINES = 6
SECRET_HEADERS = ("x-token", "authorization", "proxy-authorization", "cookie")
# The largest request body the chat road reads; a question is at most a few
# thousand characters.
MAX_BODY = 1024 * 1024
MAX_ID = 128
_ID = re.compile(r"[A-Za-z0-9_-]{1,%d}" % MAX_ID)
_MARKER = re.compile(r"https?://127\.0\.0\.1(:[0-9]{1,5})?(/[A-Za-z0-9/_.-]*)?")
HOLD_LIMIT = 120

_lock = threading.Lock()
# Conversation id -> {"agent_id", "next_turn", "turns": [turn, ...]} as the
# state folder keeps it, and this run's request counts ("details", "chats",
# "repeats", "continues") by which the control file's steps are taken.
_conversations = {}
# The ids of the conversations made in this run, oldest first.
_created = []
# The ids the create request makes: a restarted stand-in lists the ones its
# state folder keeps of them beside this run's.
_MADE_ID = re.compile(r"standin-[0-9a-f]{16}")
# What the home drawer shows of a conversation made here: its first question
# as the title, the start of its last answer as plain text.
TITLE_CHARS = 60
REPLY_CHARS = 120


def valid_id(value):
    """Whether `value` may go into a request path and a file name: letters,
    digits, "_" and "-", 1 to 128 bytes."""
    return isinstance(value, str) and _ID.fullmatch(value) is not None


def _state_dir():
    return settings["state"]


def _conversation_file(conversation_id):
    # Only ever called with an id that valid_id() accepted.
    return os.path.join(_state_dir(), CONVERSATIONS_DIR,
                        conversation_id + ".json")


def _whole_turn(turn):
    """Whether a stored turn has what the answers read (a file edited by hand
    may not)."""
    return isinstance(turn, dict) and \
        all(isinstance(turn.get(k), str) for k in
            ("question_id", "question", "answer_id", "answer")) and \
        all(isinstance(turn.get(k), int) for k in ("index", "status"))


def _seeded(conversation_id):
    """The first-run user's recorded conversation of that id, or None (also
    for every id with the tests' fixture set, whose conversations start
    empty)."""
    if fixtures.tests():
        return None
    try:
        # Read afresh: what this run adds goes into the copy it returns.
        with open(FIRST_RUN_TURNS, encoding="utf-8") as f:
            seeds = json.load(f).get("conversations")
    except (OSError, ValueError, AttributeError):
        return None
    return seeds.get(conversation_id) if isinstance(seeds, dict) else None


def _stored(conversation_id):
    """What the state folder keeps of the conversation; the first run's
    recorded one when the folder has no file for it."""
    if _state_dir():
        try:
            with open(_conversation_file(conversation_id),
                      encoding="utf-8") as f:
                return json.load(f)
        except FileNotFoundError:
            pass
        except (OSError, ValueError):
            # A file that is there but unreadable is not replaced by the
            # recorded turns: the next question would overwrite it with them.
            return None
    return _seeded(conversation_id)


def _conversation(conversation_id):
    """The conversation, read from the state folder (or the first run's
    recorded turns) on its first use in this run. Called with _lock held."""
    conversation = _conversations.get(conversation_id)
    if conversation is not None:
        return conversation
    conversation = {"agent_id": "", "next_turn": 1, "turns": []}
    stored = _stored(conversation_id)
    if isinstance(stored, dict) and isinstance(stored.get("turns"), list):
        conversation["agent_id"] = str(stored.get("agent_id", ""))
        conversation["turns"] = [t for t in stored["turns"]
                                 if _whole_turn(t)]
        next_turn = stored.get("next_turn")
        conversation["next_turn"] = next_turn \
            if isinstance(next_turn, int) and next_turn > 0 \
            else len(conversation["turns"]) + 1
        replied_at = stored.get("replied_at")
        if isinstance(replied_at, int) and replied_at > 0:
            conversation["replied_at"] = replied_at
    conversation.update({"details": 0, "chats": 0, "repeats": 0,
                         "continues": 0})
    _conversations[conversation_id] = conversation
    return conversation


def _save(conversation_id, conversation):
    """Writes the conversation to the state folder, whole or not at all.
    Called with _lock held."""
    if not _state_dir():
        return
    path = _conversation_file(conversation_id)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    stored = {"id": conversation_id, "agent_id": conversation["agent_id"],
              "next_turn": conversation["next_turn"],
              "turns": conversation["turns"]}
    if "replied_at" in conversation:
        stored["replied_at"] = conversation["replied_at"]
    temporary = path + ".tmp"
    with open(temporary, "w", encoding="utf-8") as f:
        json.dump(stored, f, ensure_ascii=False)
    os.replace(temporary, path)


def read_events(path):
    """The events of an event-stream file, each with its closing blank
    line."""
    with open(path, encoding="utf-8") as f:
        return _events_of(f.read())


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


def _text_event(text):
    return "data: " + json.dumps({"type": "text", "msg": text},
                                 ensure_ascii=False) + "\n\n"


def _own_events(events, answer_id, index, question_id, marker=None):
    """The recording with its answer's ids replaced by this conversation's,
    and its marker address put in."""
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
            if marker and isinstance(value, dict) and \
                    isinstance(value.get("msg"), str) and \
                    MARKER_TOKEN in value["msg"]:
                value["msg"] = value["msg"].replace(MARKER_TOKEN, marker)
                out.append("data: " + json.dumps(value, ensure_ascii=False) +
                           "\n\n")
                continue
        out.append(event)
    return out


def _words(question):
    text = (question if isinstance(question, str) else "").lower()
    text = text.replace("\u2019", "'").replace("-", " ")
    return re.findall(r"[a-z0-9]+(?:'[a-z]+)?", text)


def _pick(question):
    """The name of the recording of answers/ that answers `question`, or
    None when none of them does."""
    words = _words(question)
    text = " " + " ".join(words) + " "
    for phrase in _NOT_LEARNING:
        text = text.replace(" " + phrase + " ", " ")
    for name, ways in _PICKS:
        for way in ways:
            if all(any(" " + term + " " in text for term in group)
                   for group in way):
                return name
    if words and all(w in _GREETING_WORDS for w in words) and \
            any(w in _GREETINGS for w in words):
        return "general"
    return None


def _recording_path(name, wording):
    return os.path.join(ANSWERS, name + (".txt" if wording == 1 else
                                         ".%d.txt" % wording))


def answer_for(question, repeat=0):
    """The recording of answers/ that answers `question`, its `repeat`-th
    repeat in the other wording; None for a question none of them answers
    (it gets the stand-in's note)."""
    name = _pick(question)
    if name is None:
        return None
    return _recording_path(name, repeat % WORDINGS + 1)


def _source_of(turn):
    """(name, wording) of the recording of answers/ a stored turn went out
    from, (None, wording) for the stand-in's note, None for another
    recording."""
    note = turn.get("note")
    if isinstance(note, int) and not turn.get("recording"):
        return None, note
    recording = turn.get("recording")
    if not isinstance(recording, str) or \
            os.path.dirname(recording) != os.path.abspath(ANSWERS):
        return None
    for name in _ALL_ANSWERS:
        for wording in range(1, WORDINGS + 1):
            if os.path.basename(recording) == \
                    os.path.basename(_recording_path(name, wording)):
                return name, wording
    return None


def _answer_of(question, turns, repeat):
    """(name, wording) of the answer to `question` asked after `turns` of its
    conversation (name None: the stand-in's note). A repeat is the same
    answer as the question's last one, in the other wording; a follow-up that
    no recording answers stays on the recording that answered the
    conversation's first question."""
    if repeat:
        last = next((t for t in reversed(turns)
                     if t.get("question") == question), None)
        source = _source_of(last) if last is not None else None
        if source is not None:
            return source[0], source[1] % WORDINGS + 1
    name = _pick(question)
    if name is None and turns:
        first = _source_of(turns[0])
        if first is not None and first[0] is not None:
            name = first[0]
    return name, 1


_MARKDOWN_PUNCTUATION = re.compile(r"([!-/:-@\[-`{-~])")
# Control and invisible characters (bidirectional overrides among them),
# kept out of the restated question.
_INVISIBLE = re.compile("[\x00-\x08\x0b-\x1f\x7f-\x9f\u00ad\u200b-\u200f"
                        "\u202a-\u202e\u2060-\u2069\ufeff]")


def quoted(question):
    """`question` as a Markdown quote that shows it as typed and nothing
    else: every ASCII punctuation mark escaped (so neither Markdown nor HTML
    in it takes effect), control characters left out, white space made
    single spaces, at most QUOTE_LINES lines of at most QUOTE_CHARS
    characters in all (a shortened one ends in "…"), every line quoted."""
    text = _INVISIBLE.sub("", question if isinstance(question, str) else "")
    lines = [" ".join(line.split()) for line in text.splitlines()]
    lines = [line for line in lines if line]
    kept = []
    room = QUOTE_CHARS
    shortened = False
    for number, line in enumerate(lines):
        if number == QUOTE_LINES or room <= 0:
            shortened = True
            break
        if len(line) > room:
            line = line[:room].rstrip()
            shortened = True
        kept.append(line)
        room -= len(line)
    out = [_MARKDOWN_PUNCTUATION.sub(r"\\\1", line) for line in kept]
    if not out:
        return "> *(an empty question)*"
    if shortened:
        out[-1] += " …"
    return "\n".join("> " + line for line in out)


def stand_in_note(question, wording=1):
    """The stand-in's answer to a question none of its recordings answers,
    in its first or second wording: what it is, the question restated, and
    what it can answer, with a heading, a list and a code block or a
    table, as a real answer would use."""
    quote = quoted(question)
    if wording % WORDINGS == 1:
        examples = "\n".join("- **%s:** %s" % (topic, q)
                             for topic, q, _ in EXAMPLES)
        return (
            "## This is the local stand-in\n\n"
            "You are talking to the assistant's **local stand-in**, which is "
            "not a language model: it answers only from a few recorded "
            "answers, and none of them is about your question:\n\n" +
            quote + "\n\n"
            "So there is no real answer to it here.\n\n"
            "### What the stand-in has answers for\n\n" + examples + "\n\n"
            "### Trying one\n\n"
            "Type one of them in the box below, for example:\n\n"
            "```text\n" + EXAMPLES[0][1] + "\n```\n")
    rows = "\n".join("| %s | %s |" % (topic, q) for topic, q, _ in EXAMPLES)
    return (
        "## Only the local stand-in is answering\n\n"
        "This answer comes from the service's **local stand-in**, which is "
        "not a language model and cannot work out an answer of its own. "
        "You asked:\n\n" + quote + "\n\n"
        "None of the stand-in's recorded answers covers that.\n\n"
        "### Questions it can answer\n\n"
        "| Topic | Ask for example |\n|---|---|\n" + rows + "\n\n"
        "- Run the app against the real service for real answers.\n"
        "- Press **Regenerate** to read this note in other words.\n")


def _events_of(text):
    return [block + "\n\n" for block in text.replace("\r\n", "\n")
            .split("\n\n") if block.strip()]


def note_events(question, wording=1):
    """The stand-in's note as a recording, laid out as make_recordings.py
    writes the recorded answers."""
    return _events_of(make_recordings.recording(stand_in_note(question,
                                                              wording)))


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


def _security_notice(events):
    """The text of the recording's first security notice, or None."""
    for event in events:
        data = _event_data(event)
        if not data or not data.startswith("{"):
            continue
        try:
            value = json.loads(data)
        except ValueError:
            continue
        if isinstance(value, dict) and value.get("type") == "security" and \
                isinstance(value.get("msg"), str) and value["msg"]:
            return value["msg"]
    return None


def _versions(turns):
    """The turns as the history shows them: a repeated answer is one answer
    with a speech for each version, oldest first, under the id and index of
    its newest version and the question it first answered. [(question turn,
    answer turn, the answers' texts)], in the conversation's order."""
    by_answer = {t["answer_id"]: t for t in turns if t.get("answer_id")}
    repeated = {t.get("repeats") for t in turns if t.get("repeats")}
    out = []
    for turn in turns:
        if turn.get("answer_id") in repeated:
            continue
        chain = [turn]
        seen = {turn.get("answer_id")}
        while chain[0].get("repeats") in by_answer and \
                chain[0]["repeats"] not in seen:
            seen.add(chain[0]["repeats"])
            chain.insert(0, by_answer[chain[0]["repeats"]])
        out.append((chain[0], turn, [t["answer"] for t in chain]))
    return out


def _record_of(conversation_id, turn, speaker, versions=None):
    ai = speaker == "ai"
    text = turn["answer"] if ai else turn["question"]
    notice = turn.get("security") if ai else None
    if not isinstance(notice, str):
        notice = None
    record = {
        "conversationId": conversation_id,
        "id": turn["answer_id"] if ai else turn["question_id"],
        "speaker": speaker,
        "index": turn["index"] if ai else turn["index"] - 1,
        "status": turn["status"] if ai else 0,
        # A question asked with "hideConv" stays hidden in the history too.
        "hideConv": False if ai else turn.get("hide", False),
        # An answer the service will not let be shared.
        "sensitive": ai and turn.get("share_disabled", False),
        # The client reads a text entity's "msg", as in the answer's events;
        # "text" stays for readers of the record written before.
        "speechesV2": [{
            "traceID": "standin",
            "content": [{"type": "text", "msg": version, "text": version}] +
            ([{"type": "security", "msg": notice}] if notice else []),
        } for version in (versions if ai and versions else [text])],
    }
    if notice:
        # The service's mark of an answer with a notice under it.
        record["tipsType"] = 1
    return record


def _shortened(text, limit):
    line = " ".join(text.split())
    return line if len(line) <= limit else line[:limit - 1].rstrip() + "…"


_HEADING = re.compile(r"#{1,6}\s")
_BLOCK_MARK = re.compile(r"^(>\s?|[-*+]\s+|\d+\.\s+)+")
_EMPHASIS = re.compile(r"(?<![\w*\\])([*_])(?=\S)(.+?)(?<=[^\s\\])\1(?![\w*])")
_TABLE_RULE = re.compile(r"^\|?[\s:|-]*-[\s:|-]*$")
_ESCAPED = re.compile(r"\\([!-/:-@\[-`{-~])")


def _plain(markdown):
    """The text of an answer without its headings, code blocks and table
    rules, and without the Markdown marks of the rest (quotes, list marks,
    emphasis, table columns), as a one-line abstract shows it."""
    lines = []
    fenced = False
    for line in markdown.splitlines():
        line = line.strip()
        if line.startswith("```"):
            fenced = not fenced
            continue
        if fenced or _TABLE_RULE.fullmatch(line) or _HEADING.match(line):
            continue
        line = _BLOCK_MARK.sub("", line)
        line = line.replace("**", "").replace("__", "").replace("`", "")
        line = _EMPHASIS.sub(r"\2", line).replace("|", " ")
        lines.append(_ESCAPED.sub(r"\1", line))
    return " ".join(lines)


def kept_answer(conversation_id, message_id):
    """The text (Markdown) of the answer `message_id` as the conversation
    keeps it, as far as it went out; None when the conversation has no such
    answer or either id is not one this road takes. The read-aloud of the
    voice service reads answers through this; it makes no conversation."""
    if not valid_id(conversation_id) or not valid_id(message_id):
        return None
    with _lock:
        conversation = _conversations.get(conversation_id)
        if conversation is None:
            stored = _stored(conversation_id)
            turns = stored.get("turns") if isinstance(stored, dict) else None
            turns = [t for t in turns if _whole_turn(t)] \
                if isinstance(turns, list) else []
        else:
            turns = conversation["turns"]
        turn = next((t for t in turns if t["answer_id"] == message_id), None)
        return turn["answer"] if turn is not None else None


def _kept_ids():
    """The ids of the conversations made here that the state folder keeps,
    from this run or an earlier one, oldest file first. Called with _lock
    held."""
    folder = os.path.join(_state_dir(), CONVERSATIONS_DIR) \
        if _state_dir() else ""
    try:
        names = os.listdir(folder) if folder else []
    except OSError:
        names = []
    kept = []
    for name in names:
        stem, dot, extension = name.rpartition(".")
        if dot and extension == "json" and _MADE_ID.fullmatch(stem):
            try:
                kept.append((os.stat(os.path.join(folder, name)).st_mtime,
                             stem))
            except OSError:
                continue
    ids = [stem for _, stem in sorted(kept)]
    known = set(ids)
    return ids + [c for c in _created if c not in known]


def asked_conversations():
    """The conversations made here (in this run or, as the state folder
    keeps them, an earlier one) that have a question which is not hidden,
    as the home drawer lists them: {"id", "agent_id", "title" (the first
    question), "last_reply" (the start of the last answer as plain text),
    "replied_at" (seconds)}."""
    out = []
    with _lock:
        for conversation_id in _kept_ids():
            # Read from its file on its first use in this run.
            _conversation(conversation_id)
            conversation = _conversations.get(conversation_id)
            shown = [t for t in (conversation or {}).get("turns", [])
                     if not t.get("hide")]
            if not shown:
                continue
            asked = next((t["question"] for t in shown
                          if t["question"].strip()), "")
            out.append({
                "id": conversation_id,
                "agent_id": conversation["agent_id"],
                "title": _shortened(asked, TITLE_CHARS) if asked
                else "A new conversation",
                "last_reply": _shortened(_plain(shown[-1]["answer"]),
                                         REPLY_CHARS),
                "replied_at": conversation.get("replied_at",
                                               int(time.time())),
            })
    return out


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
