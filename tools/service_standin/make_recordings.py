#!/usr/bin/env python3
"""Turns each answers/NAME.md and its other wording answers/NAME.2.md (and
each tests/fixtures/chat_window/NAME.md, the chat window's test answers)
into the event-stream recording NAME.txt (NAME.2.txt) beside it that the
stand-in replays: the message id, the speech type, the text in word-sized
pieces (about one token each), the answer's meta record and the closing
"[DONE]", as the recordings of tests/fixtures/chat_road are laid out. The
stand-in lays out its note to a question no recording answers the same way,
with recording() below, when the question comes.

usage: make_recordings.py   (run again after editing an answer)
"""

import glob
import json
import os
import re

HERE = os.path.dirname(os.path.abspath(__file__))
FOLDERS = (
    os.path.join(HERE, "answers"),
    os.path.join(HERE, "..", "..", "tests", "fixtures", "chat_window"),
)


def pieces(text):
    # A word with the spaces before it, or a run of line breaks: the sizes a
    # model's tokens have, and the text joins back exactly.
    return re.findall(r"\n+|[ \t]*[^\s]+|[ \t]+", text)


def recording(text):
    events = ["data: [MSGID:ans_rec]", "event: speech_type\ndata: text"]
    for piece in pieces(text):
        events.append("data: " + json.dumps({"type": "text", "msg": piece},
                                            ensure_ascii=False))
    events.append("data: " + json.dumps(
        {"type": "meta", "messageId": "ans_rec", "index": 2,
         "replyId": "q_rec", "replyIndex": 1}))
    events.append("data: [DONE]")
    return "\n\n".join(events) + "\n\n"


def main():
    sources = []
    for folder in FOLDERS:
        sources += sorted(glob.glob(os.path.join(folder, "*.md")))
    for source in sources:
        with open(source, encoding="utf-8") as f:
            text = f.read()
        target = source[:-3] + ".txt"
        with open(target, "w", encoding="utf-8") as f:
            f.write(recording(text))
        print(os.path.normpath(target))


if __name__ == "__main__":
    main()
