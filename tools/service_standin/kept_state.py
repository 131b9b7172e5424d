"""What the stand-in keeps of a user's changes across its restarts: one JSON
file per road in the "kept" folder of its state folder (the request
record's folder unless --state names another; scripts/run.sh's is
build/default/standin), so that a conversation deleted, a pin, a favorite,
a memory deleted, a project's prompt, the partner binding or the chosen
voice is still so when run.sh starts the stand-in again.

Each file is {"fixtures": SET, "state": {...}}: a road's state starts from
it when it was kept for the same fixture set (see fixtures.py), from the
set's recorded data otherwise. A file is written whole or not at all (a
temporary file beside it, then a rename), only when what it keeps
changed; one that cannot be written (a full disk) is said so on the
standard error, the change lasting for the run. A file that cannot be
read as a road's state (not JSON, not an object, members of the wrong
kinds) is set aside as NAME.json.damaged, with a line saying so on the
standard error, and the road starts from the recorded data: a hand-edited
or cut file never stops the stand-in.

Without a folder (a test that imports a road itself) nothing is kept.
"""

import json
import os
import sys
import threading

import fixtures

FOLDER = "kept"
# A road's state is a few hundred records at most (the tests' lists are
# 45 long); a file far beyond that is not one this stand-in wrote.
MAX_FILE_BYTES = 16 * 1024 * 1024
# How much of a reason a log line carries.
MAX_REASON_CHARS = 200

settings = {"folder": None}
_lock = threading.Lock()
# Road name -> the text last written (or read), so an unchanged state is
# not written again.
_written = {}


class Damaged(ValueError):
    """A kept state whose members are not of the kinds the road keeps."""


def use(state_folder):
    """Keeps the roads' states under `state_folder` (None: nowhere)."""
    settings["folder"] = os.path.join(state_folder, FOLDER) \
        if state_folder else None
    _written.clear()


def _path(name):
    return os.path.join(settings["folder"], name + ".json")


def _escaped(text):
    text = str(text)
    if len(text) > MAX_REASON_CHARS:
        text = text[:MAX_REASON_CHARS] + "..."
    return text.encode("unicode_escape").decode("ascii")


def set_aside(name, reason):
    """Moves the road's damaged file out of the way, saying so."""
    path = _path(name)
    aside = path + ".damaged"
    try:
        os.replace(path, aside)
    except OSError as e:
        aside = "nowhere (%s)" % e.strerror
    print("kept state %s is damaged (%s); set aside as %s, the road starts "
          "from its recorded data" % (_escaped(path), _escaped(reason),
                                      _escaped(aside)),
          file=sys.stderr, flush=True)


def load(name, parse):
    """The road `name`'s kept state, as `parse` (which raises Damaged or
    ValueError for a state it cannot take) makes it of the file's "state";
    None when nothing is kept for the selected fixture set."""
    if not settings["folder"]:
        return None
    path = _path(name)
    with _lock:
        try:
            with open(path, "rb") as f:
                raw = f.read(MAX_FILE_BYTES + 1)
        except FileNotFoundError:
            return None
        except OSError as e:
            set_aside(name, e.strerror or "unreadable")
            return None
        try:
            if len(raw) > MAX_FILE_BYTES:
                raise Damaged("over %d bytes" % MAX_FILE_BYTES)
            document = json.loads(raw.decode("utf-8"))
            if not isinstance(document, dict) or \
                    not isinstance(document.get("fixtures"), str) or \
                    "state" not in document:
                raise Damaged("not a kept state")
            if document["fixtures"] != fixtures.settings["set"]:
                # Another user's data: left for a stand-in of that set,
                # until this one's first change replaces it.
                return None
            value = parse(document["state"])
        except (UnicodeDecodeError, ValueError, TypeError, KeyError,
                AttributeError) as e:
            set_aside(name, e)
            return None
        _written[name] = raw.decode("utf-8")
        return value


def save(name, state):
    """Keeps `state` (JSON values) as the road `name`'s, whole or not at
    all; nothing is written when it is what the file already holds."""
    if not settings["folder"]:
        return
    text = json.dumps({"fixtures": fixtures.settings["set"], "state": state},
                      ensure_ascii=False, sort_keys=True)
    with _lock:
        if _written.get(name) == text:
            return
        path = _path(name)
        temporary = "%s.%d.tmp" % (path, os.getpid())
        try:
            os.makedirs(settings["folder"], exist_ok=True)
            with open(temporary, "w", encoding="utf-8") as f:
                f.write(text)
                f.flush()
                os.fsync(f.fileno())
            os.replace(temporary, path)
        except OSError as e:
            # A full disk or a folder in the way: the change holds for this
            # run and the request is answered; the file keeps what it had.
            print("kept state %s could not be written (%s); the change "
                  "lasts until the stand-in stops" %
                  (_escaped(path), _escaped(e.strerror or e)),
                  file=sys.stderr, flush=True)
            try:
                os.unlink(temporary)
            except OSError:
                pass
            return
        _written[name] = text


def expect(condition, what):
    """For the roads' parsers: Damaged naming `what` unless `condition`."""
    if not condition:
        raise Damaged(what)


def of_kinds(values, kind):
    return all(isinstance(v, kind) and not isinstance(v, bool)
               if kind is int else isinstance(v, kind) for v in values)
