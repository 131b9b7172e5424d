"""The conversations the chat road of the service stand-in keeps: their
ids, the state folder's files (conversations/<id>.json, or the first run's
recorded turns when the folder has none), their history records, the kept
answers the voice service reads aloud, and the conversations the home
drawer lists. chat_road.py answers the requests; see its description for
the road."""

import json
import os
import re
import sys
import threading
import time

_HERE = os.path.dirname(os.path.abspath(__file__))
if _HERE not in sys.path:
    sys.path.insert(0, _HERE)
import fixtures  # noqa: E402

CONVERSATIONS_DIR = "conversations"
# The first-run user's conversations as they stood before this run.
FIRST_RUN_TURNS = os.path.join(_HERE, CONVERSATIONS_DIR,
                               "first_run_turns.json")

# Set by the stand-in's command line.
settings = {"instant": False, "recording": None, "state": None}

MAX_ID = 128
_ID = re.compile(r"[A-Za-z0-9_-]{1,%d}" % MAX_ID)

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
            # The last reply is the newest version of the last answer: a
            # regenerated answer's turn has its repeated question hidden,
            # and the turn it repeats holds the older version.
            chains = _versions(conversation.get("turns", []))
            last_reply = chains[-1][2][-1] if chains and chains[-1][2] \
                else shown[-1]["answer"]
            out.append({
                "id": conversation_id,
                "agent_id": conversation["agent_id"],
                "title": _shortened(asked, TITLE_CHARS) if asked
                else "A new conversation",
                "last_reply": _shortened(_plain(last_reply), REPLY_CHARS),
                "replied_at": conversation.get("replied_at",
                                               int(time.time())),
            })
    return out

