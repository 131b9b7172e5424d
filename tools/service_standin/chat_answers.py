"""What the chat road of the service stand-in answers with: the recorded
answers of answers/ picked by the question they really answer, the
stand-in's note for a question none of them answers, and the reading of
event-stream recordings (their events, texts and security notices).
chat_road.py streams them; see its description for the road."""

import functools
import json
import os
import re
import sys

_HERE = os.path.dirname(os.path.abspath(__file__))
if _HERE not in sys.path:
    sys.path.insert(0, _HERE)
import make_recordings  # noqa: E402

ANSWERS = os.path.join(_HERE, "answers")
MARKER_TOKEN = "@@MARKER@@"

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


def read_events(path):
    """The events of an event-stream file, each with its closing blank
    line."""
    with open(path, encoding="utf-8") as f:
        return _events_of(f.read())


# The recorded events come again with every answer played from them, and
# every sent event is looked at several times: what an event holds is
# worked out once.
@functools.lru_cache(maxsize=16384)
def _event_data(event):
    lines = [line[5:].lstrip(" ") for line in event.split("\n")
             if line.startswith("data:")]
    return "\n".join(lines) if lines else None


@functools.lru_cache(maxsize=16384)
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

