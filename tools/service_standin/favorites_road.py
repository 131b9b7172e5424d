"""The favorites road of the service stand-in: the user's favorites, kept in
the state folder as kept/favorites.json (see kept_state.py), so that what
was saved or deleted stays so when the stand-in starts again.

  POST /api/user/agent/favorite/list    {"type", "seq_id", "limit"}
      the favorites of "type" whose "seq_id" is below the body's (all when
      it is 0), highest first, at most "limit" (1 to 100, default 20):
      {"error_code": 0, "error_msg": "ok", "favorite_list": [ITEM, ...]}
  POST /api/user/agent/favorite/add     {"type", "agent_id", "ext"}
      a new favorite with the next sequence number:
      {"code": 0, "message": "ok", "data": ITEM}
  POST /api/user/agent/favorite/detail  {"favorite_id"}
      {"code": 0, "message": "ok", "data": {"seq_id", "favorite_id", "type",
       "title", "detail", "showRepeatPaging"}}, or code 404 for an unknown id
  POST /api/user/agent/favorite/delete  {"delete_list": [id, ...]}
      {"error_code": 0, "error_msg": "ok", "delete_list": [the ids that were
       there]}

ITEM is {"seq_id", "favorite_id", "type", "title", "timestamp", "desc",
"ext"}. The set the stand-in starts with is the selected fixture set's (see
fixtures.py): for the first run two saved answers (type 1, sequences 1001
and 1002) from the first-run user's conversations; for the tests 45
favorites of type 1 (sequences 1001 to 1045, one of them with markup in its
title and description, as a user may type it) and two of type 2. An added
favorite of type 6 (a batch of history conversations) is named by the
titles of the conversations its ext text lists (the first and how many
more); its detail lists their titles, one to a line.

How each list request is answered comes from the "favorites" member of the
stand-in's control file, chat_road.json beside the request record (read
afresh for every request):

  {"favorites": {"list": [STEP, ...]}}   by list request, the first takes
                                         the first step

A STEP is null (answer) or {"status": C} (the HTTP status C) or
{"delay_ms": D} (the answer after D ms, at most 10 s).

A body that is not a JSON object, or over 1 MiB, is answered 400 or 413.
Every request is appended to the record as one JSON object: "kind"
"request", "road" "favorites", time, path, header names and the body (ids
and cursors, no credentials); a list answer adds the sequences sent ("sent"),
a delete the ids that were there and are gone ("deleted").
"""

import json
import os
import threading
import time
import urllib.parse

import fixtures
import kept_state

PREFIX = "/api/user/agent/favorite/"
CONTROL_FILE = "chat_road.json"
MAX_BODY = 1024 * 1024
MAX_DELAY_MS = 10000
# How much of a saved answer's question and answer its listing shows.
TITLE_CHARS = 80
DESC_CHARS = 200
# The most conversations of a saved batch the stand-in names in its detail;
# the history page saves what a user selected, a few at a time.
MAX_BATCH_TITLES = 50

STARTED = int(time.time())
_lock = threading.Lock()
_list_requests = [0]


# The first run's saved answers: (title, description, hours ago, the whole
# answer as the detail shows it).
FIRST_RUN = [
    ("Compound interest, simply",
     "Each year's interest earns interest too",
     50,
     "Compound interest is interest on interest. Put 1,000 away at 4% a "
     "year: after one year it is 1,040, and the next year's 4% is taken of "
     "1,040, not of 1,000. After ten years it is about 1,480 rather than "
     "the 1,400 that simple interest would give."),
    ("A weekend in Lisbon, day by day",
     "Saturday in Baixa and Alfama, Sunday in Belém",
     2,
     "Saturday: breakfast in Baixa, then walk up through Alfama to the "
     "castle and stay for the view at sunset. Sunday: tram 15 to Belém for "
     "the monastery and the tower, and custard tarts before the train "
     "back."),
]
_details = {}


def _seed():
    if not fixtures.tests():
        items = []
        for n, (title, desc, hours, detail) in enumerate(FIRST_RUN, 1):
            seq = 1000 + n
            items.append({"seq_id": seq, "favorite_id": "fav-%d" % seq,
                          "type": 1, "title": title,
                          "timestamp": (STARTED - 3600 * hours) * 1000,
                          "desc": desc, "ext": ""})
            _details["fav-%d" % seq] = detail
        return items
    items = []
    for n in range(1, 46):
        seq = 1000 + n
        title = "Saved answer %d" % n
        desc = "An answer kept from conversation %d" % n
        if n == 44:
            title = "<img src=x onerror=\"document.title='pwned'\">Markup"
            desc = "<script>document.title='pwned'</script>"
        items.append({"seq_id": seq, "favorite_id": "fav-%d" % seq,
                      "type": 1, "title": title,
                      "timestamp": (STARTED - 3600 * (46 - n)) * 1000,
                      "desc": desc, "ext": ""})
    for n, seq in enumerate((2001, 2002), start=1):
        items.append({"seq_id": seq, "favorite_id": "fav-%d" % seq,
                      "type": 2, "title": "Saved picture %d" % n,
                      "timestamp": STARTED * 1000, "desc": "", "ext": ""})
    return items


KEPT = "favorites"
_ITEM_TEXTS = ("favorite_id", "title", "desc", "ext")


def _restored(kept):
    expect = kept_state.expect
    expect(isinstance(kept, dict), "not an object")
    items, details = kept["favorites"], kept["details"]
    expect(isinstance(items, list) and all(
        isinstance(f, dict) and kept_state.of_kinds(
            [f.get(k) for k in ("seq_id", "type", "timestamp")], int) and
        kept_state.of_kinds([f.get(k) for k in _ITEM_TEXTS], str)
        for f in items), "favorites")
    expect(isinstance(details, dict) and
           kept_state.of_kinds(details.values(), str), "details")
    return items, details


def _keep():
    """Called with _lock held after a change."""
    kept_state.save(KEPT, {"favorites": _favorites, "details": _details})


_favorites = _seed()
_kept = kept_state.load(KEPT, _restored)
if _kept is not None:
    _favorites, _details = _kept


def _read_control(record_path):
    path = os.path.join(os.path.dirname(os.path.abspath(record_path)),
                        CONTROL_FILE)
    try:
        with open(path, encoding="utf-8") as f:
            control = json.load(f)
    except (OSError, ValueError):
        return {}
    own = control.get("favorites") if isinstance(control, dict) else None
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


def _int(body, key, default=0):
    value = body.get(key, default)
    if isinstance(value, bool) or not isinstance(value, int):
        return default
    return value


def _batch_titles(ext):
    """The titles of the conversations a saved batch's ext lists, as the
    conversation list names them ("Untitled conversation" for one it does
    not know)."""
    try:
        value = json.loads(ext) if ext else {}
    except ValueError:
        value = {}
    ids = value.get("conversation_ids") if isinstance(value, dict) else None
    if not isinstance(ids, list):
        ids = []
    # Imported here: the projects road imports the chat road, which is
    # loaded after this one.
    import projects_road
    titles = []
    for cid in ids[:MAX_BATCH_TITLES]:
        found = projects_road.STATE.find_conversation(cid) \
            if isinstance(cid, str) else None
        title = found[1].get("title") if found else ""
        titles.append(title if isinstance(title, str) and title.strip()
                      else "Untitled conversation")
    return titles, len(ids)


def _batch_title(titles, count):
    """A saved batch is listed by its conversations' titles: the first, and
    how many more it holds."""
    if not titles:
        return "No conversations"
    first = " ".join(titles[0].split())
    if len(first) > TITLE_CHARS:
        first = first[:TITLE_CHARS - 1].rstrip() + "…"
    return first if count == 1 else "%s and %d more" % (first, count - 1)


def _list(body):
    kind = _int(body, "type", 1)
    below = _int(body, "seq_id", 0)
    limit = min(max(_int(body, "limit", 20), 1), 100)
    with _lock:
        chosen = [dict(f) for f in _favorites if f["type"] == kind and
                  (below <= 0 or f["seq_id"] < below)]
    chosen.sort(key=lambda f: -f["seq_id"])
    return chosen[:limit]


def _words(ext):
    """(the question, the answer's start) a saved answer's ext holds, each
    a text of at most TITLE_CHARS and DESC_CHARS characters; empty texts
    for an ext without them."""
    try:
        value = json.loads(ext) if ext else {}
    except ValueError:
        value = {}
    if not isinstance(value, dict):
        value = {}

    def line(key, limit):
        text = value.get(key)
        text = " ".join(text.split()) if isinstance(text, str) else ""
        return text if len(text) <= limit else text[:limit - 1].rstrip() + "…"
    return line("question", TITLE_CHARS), line("excerpt", DESC_CHARS)


def _add(body):
    kind = _int(body, "type", 0)
    ext = body.get("ext") if isinstance(body.get("ext"), str) else ""
    # A saved answer is listed by its own words, as the service lists it:
    # the question it answered and the start of the answer.
    question, excerpt = _words(ext) if kind == 1 else ("", "")
    titles, count = _batch_titles(ext) if kind == 6 else ([], 0)
    if kind == 6:
        # Its detail names each conversation it holds, one to a line.
        excerpt = "\n".join(titles)
    with _lock:
        seq = max(f["seq_id"] for f in _favorites) + 1 if _favorites else 1
        item = {"seq_id": seq, "favorite_id": "fav-%d" % seq, "type": kind,
                "title": _batch_title(titles, count) if kind == 6
                else question,
                "timestamp": int(time.time() * 1000),
                "desc": excerpt.replace("\n", "; "),
                "ext": ext}
        _favorites.append(item)
        if excerpt:
            _details["fav-%d" % seq] = excerpt
        _keep()
    return dict(item)


def _delete(body):
    ids = body.get("delete_list")
    ids = [i for i in ids if isinstance(i, str)] if isinstance(ids, list) \
        else []
    with _lock:
        gone = [f["favorite_id"] for f in _favorites
                if f["favorite_id"] in ids]
        _favorites[:] = [f for f in _favorites if f["favorite_id"] not in ids]
        _keep()
    return gone


def _detail(favorite_id):
    with _lock:
        for f in _favorites:
            if f["favorite_id"] == favorite_id:
                return {"seq_id": f["seq_id"], "favorite_id": favorite_id,
                        "type": f["type"], "title": f["title"],
                        # What was saved, or nothing: a favorite whose
                        # text the stand-in does not have gets none.
                        "detail": _details.get(favorite_id) or
                        f.get("desc", ""),
                        "showRepeatPaging": False}
    return None


def answer_favorites_road(handler, record_path, record_lock):
    """Answers and records `handler`'s request when it is one of the
    favorites road's; False when it is not."""
    path = urllib.parse.urlsplit(handler.path).path
    if not path.startswith(PREFIX):
        return False
    operation = path[len(PREFIX):]
    if operation not in ("list", "add", "detail", "delete"):
        return False
    entry = {"kind": "request", "road": "favorites", "time": time.time(),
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
    entry["body"] = body

    if operation == "list":
        with _lock:
            _list_requests[0] += 1
            ordinal = _list_requests[0]
        steps = _read_control(record_path).get("list")
        step = None
        if isinstance(steps, list) and ordinal <= len(steps) and \
                isinstance(steps[ordinal - 1], dict):
            step = steps[ordinal - 1]
        entry["ordinal"] = ordinal
        entry["step"] = step
        if step and isinstance(step.get("delay_ms"), int):
            time.sleep(min(max(step["delay_ms"], 0), MAX_DELAY_MS) / 1000.0)
        if step and isinstance(step.get("status"), int) and \
                step["status"] != 200:
            status = step["status"] if 400 <= step["status"] <= 599 else 500
            _write_record(record_path, record_lock, entry)
            _send_json(handler, status, {"error_code": status,
                                         "error_msg": "scripted failure"})
            return True
        page = _list(body)
        entry["sent"] = [f["seq_id"] for f in page]
        _write_record(record_path, record_lock, entry)
        _send_json(handler, 200, {"error_code": 0, "error_msg": "ok",
                                  "favorite_list": page})
        return True

    if operation == "delete":
        gone = _delete(body)
        entry["deleted"] = gone
        _write_record(record_path, record_lock, entry)
        _send_json(handler, 200, {"error_code": 0, "error_msg": "ok",
                                  "delete_list": gone})
        return True
    _write_record(record_path, record_lock, entry)
    if operation == "add":
        _send_json(handler, 200, {"code": 0, "message": "ok",
                                  "data": _add(body)})
    else:
        favorite_id = body.get("favorite_id")
        detail = _detail(favorite_id) if isinstance(favorite_id, str) else None
        if detail is None:
            _send_json(handler, 200, {"code": 404,
                                      "message": "no such favorite"})
        else:
            _send_json(handler, 200, {"code": 0, "message": "ok",
                                      "data": detail})
    return True
