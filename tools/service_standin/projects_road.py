"""The projects road of the service stand-in: the conversation lists.

  POST /api/user/agent/conversation/v3/list
      a page of the home drawer (the conversations in no project), from the
      recorded set of the selected fixture set (see fixtures.py), their
      times relative to the stand-in's start: for the first run
      conversations/home_drawer.json (three conversations), for the tests
      tests/fixtures/service_standin/home_drawer.json (45 conversations, 5
      of them pinned, one titled with markup). The list order is the
      application's: pinned ones by "topTime", newest first, then the rest
      by "lastRepliedAt", newest first. The body's cursors
      ("top_time", "last_replied_at") name a position in that order: with
      "action" 1 the page holds the conversations after it, with 0 those
      before it, nearest first; without a cursor (both 0) the first page.
      "page_size" (1 to 100, default 20) bounds the page. The reply is the
      API's envelope {"code": 0, "message": "ok", "data": {"total_count",
      "list"}}. A conversation made on the chat road (in this run or, as the
      state folder keeps it, an earlier one) joins the drawer once a
      question was asked in it (see chat_road.py
      asked_conversations()): its first question as the title, the start of
      its last answer as "lastReplyContent", replied to when that answer
      was, so it comes first of those not pinned.

How each list request is answered comes from the "projects" member of the
stand-in's control file, chat_road.json beside the request record (read
afresh for every request; missing means every request is answered):

  {"projects": {"list": [STEP, ...],  by list request: the first takes the
                                      first step
                "add_from": N}}       from the N-th list request on
                                      (1-based), one new conversation,
                                      replied to just now, is in the set

A STEP is null (answer) or one of
  {"status": C}                the HTTP status C with an error envelope
  {"broken": true}             200 with an envelope whose data has no "list"
  {"delay_ms": D}              the answer after D ms (at most 10 s)

The project operations, over one state (projects, the conversations in
each, their prompts, the home drawer's pins and the conversations gone
from it, and the templates; seeded by State below from the selected
fixture set: for the first run one project, "Lisbon trip", with one
conversation; for the tests "Thesis" (pinned), "Travel plans" and
"Recipes"). What an operation changes is kept in the state folder as
kept/projects.json (see kept_state.py), so a restarted stand-in starts
from it: a deleted conversation stays deleted. Every reply is the envelope
{"code", "message", "data"}; an unknown project or conversation is business
code 10004.

  POST /api/v5/projectLogic/project/get-user-projects  {offset, page_size}
      data {"items": [project head]}, pinned first (newest pin first), then
      by creation, newest first
  POST .../project/create          {project_type, name}  data: project head
  POST .../project/delete          {project_id}  its conversations go too
  POST .../project/update          {project_id, name, type, top_operate}
      a non-empty name renames; top_operate 1 pins, 2 unpins; type 2 makes
      it an ordinary project, which needs no guide any more (how the
      application reports that the novice guidance is finished); data
      {"top_time"}
  POST .../project/project-home-page  {project_id}
      data {"project_info": head, "knowledge": {...}}
  POST /api/v5/projectLogic/prompt/get-project-prompt  {project_id}
      data {"prompt": {...}} once a prompt was set, else {}
  POST .../prompt/set-project-prompt  {project_id, scene?, prompt: {...}}
  POST .../prompt/get-prompt-templates  {project_id, offset, page_size,
      scene}  data {"template_list": [...]}; scene 1 the recommended ones
  POST /api/v1/application/list  {agent_id}  data [application]
  POST /api/v1/meeting/cancel    {cid, meeting_id}
  POST /api/user/agent/conversation/v3/list with a "project_id": that
      project's conversations, in the home drawer's order and paging
  POST /api/user/agent/conversation/v2/copy  {agent_id, source_cid,
      target_project_id}  a new conversation in the target; data {cid,
      last_replied_at}
  POST /api/user/agent/conversation/move  the same, the conversation
      leaves where it was (the home drawer or its project)
  POST /api/user/agent/conversation/batchMove  {source_cids,
      source_project_id, target_project_id, operation_type,
      move_timestamp}; operation_type 0 moves every conversation of the
      source (those replied to at or before move_timestamp when it is not
      0); data {last_cid, last_reply_at}
  POST /api/user/agent/conversation/top  {conversationId, top} 1 pins, 2
      unpins, in the home drawer or a project
  POST /api/search/projectConversations  {query, page, page_size,
      project_id}  the project's conversations whose title or last reply
      holds the query (case-blind), with the hit marked in "titleAbstract"
      and "descAbstract"

The novice guidance's project: offered to the user (as the service does to a
new user) when the stand-in was started with --novice-guide or the control
file says {"projects": {"guide": true}} ({"guide": false} withholds it), it
is the system project "newer_guide" (type 1) with "need_project_guide" true,
made once for the stand-in's life: after the application turned it into an
ordinary project (update with type 2), or deleted it, it is not offered
again.

Each operation may be scripted by name in the control file:
  {"projects": {"ops": {"update": [STEP, ...], "get-user-projects": ...}}}
where the name is the path's last segment (a single STEP instead of the
list answers every request of the operation), and a STEP may also be
  {"code": N, "message": M}    HTTP 200 with business code N, nothing done

A body that is not a JSON object, or over 1 MiB, is answered 400 or 413.
Every request is appended to the record as one JSON object: "kind"
"request", "road" "projects", time, method, path, header names, and the
body (it carries cursors, no credentials); its answer adds "step" and the
number of conversations sent, their ids and their ("topTime",
"lastRepliedAt").
"""

import json
import os
import threading
import time
import urllib.parse
import zlib

import chat_road
import fixtures
import kept_state

LIST = "/api/user/agent/conversation/v3/list"
CONTROL_FILE = "chat_road.json"
RECORDING = fixtures.recorded("conversations", "home_drawer.json")
MAX_BODY = 1024 * 1024
MAX_DELAY_MS = 10000

# The set's times count back from the stand-in's start.
STARTED = int(time.time())
GUIDE_PROJECT = "newer_guide"
GUIDE_NAME = "Getting started"
# Whether the guide project is offered when the control file does not say;
# service_standin.py sets it from --novice-guide.
settings = {"novice_guide": False}
_lock = threading.Lock()
_list_requests = [0]


def _load_set():
    with open(RECORDING, encoding="utf-8") as f:
        recorded = json.load(f)["conversations"]
    out = []
    for c in recorded:
        pinned_ago = int(c.get("pinnedAgo", 0))
        out.append({
            "id": c["id"],
            "title": c["title"],
            "lastReplyContent": c["lastReplyContent"],
            "lastRepliedAt": STARTED - int(c["lastRepliedAgo"]),
            "topTime": STARTED - pinned_ago if pinned_ago else 0,
            "agentId": "naQivTmsDa",
            "conversationType": 0,
        })
    return out


HOME_DRAWER = _load_set()
ADDED = {
    "id": "hd-new",
    "title": "A question asked just now",
    "lastReplyContent": "The newest answer",
    "lastRepliedAt": STARTED + 1,
    "topTime": 0,
    "agentId": "naQivTmsDa",
    "conversationType": 0,
}


def _key(top_time, last_replied_at):
    """The position in list order: smaller comes first."""
    if top_time:
        return (0, -top_time)
    return (1, -last_replied_at)


def _ordered(conversations):
    return sorted(conversations,
                  key=lambda c: _key(c["topTime"], c["lastRepliedAt"]))


def page_of(conversations, action, top_time, last_replied_at, page_size):
    """The page the list API answers for this body."""
    ordered = _ordered(conversations)
    if not top_time and not last_replied_at:
        return ordered[:page_size]
    cursor = _key(top_time, last_replied_at)
    if action == 1:
        after = [c for c in ordered
                 if _key(c["topTime"], c["lastRepliedAt"]) > cursor]
        return after[:page_size]
    before = [c for c in ordered
              if _key(c["topTime"], c["lastRepliedAt"]) < cursor]
    return list(reversed(before))[:page_size]


def _read_control(record_path):
    path = os.path.join(os.path.dirname(os.path.abspath(record_path)),
                        CONTROL_FILE)
    try:
        with open(path, encoding="utf-8") as f:
            control = json.load(f)
    except (OSError, ValueError):
        return {}
    if not isinstance(control, dict):
        return {}
    own = control.get("projects")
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


def _unsigned(body, key):
    value = body.get(key, 0)
    if isinstance(value, bool) or not isinstance(value, int) or value < 0:
        return 0
    return value


def _list_page(body, conversations):
    page_size = body.get("page_size", 20)
    if isinstance(page_size, bool) or not isinstance(page_size, int):
        page_size = 20
    page_size = min(max(page_size, 1), 100)
    action = 1 if body.get("action") == 1 else 0
    return page_of(conversations, action, _unsigned(body, "top_time"),
                   _unsigned(body, "last_replied_at"), page_size)


def answer_projects_road(handler, record_path, record_lock):
    """Answers and records `handler`'s request when it is one of the
    projects road's; False when it is not."""
    path = urllib.parse.urlsplit(handler.path).path
    if path in OPERATIONS:
        return _answer_operation(handler, record_path, record_lock, path)
    if path != LIST:
        return False
    entry = {"kind": "request", "road": "projects", "time": time.time(),
             "method": handler.command, "path": path,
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

    with _lock:
        _list_requests[0] += 1
        ordinal = _list_requests[0]
    control = _read_control(record_path)
    steps = control.get("list")
    step = None
    if isinstance(steps, list) and ordinal <= len(steps):
        step = steps[ordinal - 1] if isinstance(steps[ordinal - 1], dict) \
            else None
    entry["ordinal"] = ordinal
    entry["step"] = step

    if step and isinstance(step.get("delay_ms"), int):
        time.sleep(min(max(step["delay_ms"], 0), MAX_DELAY_MS) / 1000.0)
    if step and isinstance(step.get("status"), int) and step["status"] != 200:
        status = step["status"] if 400 <= step["status"] <= 599 else 500
        entry["sent"] = 0
        _write_record(record_path, record_lock, entry)
        _send_json(handler, status, {"code": status,
                                     "message": "scripted failure"})
        return True
    if step and step.get("broken") is True:
        entry["sent"] = 0
        _write_record(record_path, record_lock, entry)
        _send_json(handler, 200, {"code": 0, "message": "ok",
                                  "data": {"total_count": len(HOME_DRAWER)}})
        return True

    project_id = body.get("project_id")
    if isinstance(project_id, str) and project_id:
        with _lock:
            owned = STATE.conversations_of(project_id)
        page = _list_page(body, owned)
        entry["sent"] = len(page)
        entry["sent_ids"] = [c["id"] for c in page]
        _write_record(record_path, record_lock, entry)
        _send_json(handler, 200, {"code": 0, "message": "ok", "data": {
            "total_count": len(owned), "list": page}})
        return True
    with _lock:
        conversations = STATE.home_drawer()
    add_from = control.get("add_from")
    if isinstance(add_from, int) and ordinal >= add_from > 0:
        conversations.append(ADDED)
    page = _list_page(body, conversations)
    entry["sent"] = len(page)
    entry["sent_ids"] = [c["id"] for c in page]
    entry["sent_times"] = {c["id"]: [c["topTime"], c["lastRepliedAt"]]
                           for c in page}
    _write_record(record_path, record_lock, entry)
    _send_json(handler, 200, {"code": 0, "message": "ok", "data": {
        "total_count": len(conversations), "list": page}})
    return True


# The project operations over the stand-in's in-memory state.

FOLDER = "/api/v5/projectLogic/project/"
PROMPT = "/api/v5/projectLogic/prompt/"
CONV = "/api/user/agent/conversation/"
NO_SUCH = 10004
AGENT = "naQivTmsDa"


def _templates():
    out = []
    for i, (title, text, recommended, introduction) in enumerate([
            ("Travel planner", "Plan trips day by day, with costs.", True,
             "Say where you go, for how long and on what budget; each day "
             "is laid out with what to see, how to get there and what it "
             "costs."),
            ("Thesis reviewer", "Review chapters for clarity and sources.",
             True,
             "Add a chapter to the project's files; it is read for how "
             "clearly it argues and whether each claim has its source."),
            ("Recipe helper", "Suggest recipes from what is at hand.", False,
             "List what is in the fridge and the cupboard; you get dishes "
             "that use it, with steps and cooking times."),
            ("Code mentor", "Explain code and suggest tests.", False,
             "Paste a function or a file; it is explained line by line, "
             "with the tests that would catch its mistakes.")]):
        out.append({
            "prompt_key": title, "template_type": 1, "content": text,
            "light_icon": "", "dark_icon": "",
            "introduction": introduction,
            "questions": ["How do I start?", "What can you do?"],
            "example_url": "", "dark_example_url": "",
            "template_id": "tpl-%d" % (i + 1), "extra_info": "",
            "recommended": recommended})
    return out


def _seeded_projects():
    """(name, seconds since it was pinned or 0, [(conversation title, its
    last reply)]) of the selected fixture set, oldest project first."""
    if not fixtures.tests():
        return [("Lisbon trip", 0, [
            ("Which tram goes to Belém",
             "Tram 15 from Praça da Figueira; it takes about half an "
             "hour.")])]

    def about(*titles):
        return [(t, "About " + t.lower()) for t in titles]
    return [("Thesis", 3600, about("Chapter two outline",
                                   "Sources for the method")),
            ("Travel plans", 0, about("Train times to the coast",
                                      "Packing list for the hills",
                                      "Museum opening hours")),
            ("Recipes", 0, [])]


class State:
    """Projects, their conversations and prompts; callers hold _lock."""

    def __init__(self):
        self.sequence = 0
        self.projects = []
        self.conversations = {}
        self.prompts = {}
        self.moved_out = set()
        self.home_pins = {}
        self.guide_offered = False
        self.templates = _templates()
        for name, pinned_ago, convs in _seeded_projects():
            project = self.add_project(name)
            project["top_time"] = STARTED - pinned_ago if pinned_ago else 0
            for i, (title, reply) in enumerate(convs):
                self.add_conversation(project["project_id"], {
                    "id": "%s-c%d" % (project["project_id"], i + 1),
                    "title": title,
                    "lastReplyContent": reply,
                    "lastRepliedAt": STARTED - 600 * (i + 1),
                    "topTime": 0, "agentId": AGENT, "conversationType": 0})

    def next_time(self):
        self.sequence += 1
        return STARTED + self.sequence

    def add_project(self, name):
        self.sequence += 1
        project = {"project_id": "p-%d" % self.sequence, "name": name,
                   "create_time": STARTED + self.sequence,
                   "update_time": STARTED + self.sequence, "type": 2,
                   "top_time": 0, "need_project_guide": False}
        self.projects.append(project)
        self.conversations[project["project_id"]] = []
        return project

    def offer_guide(self):
        """Makes the guide project, once."""
        if self.guide_offered:
            return
        self.guide_offered = True
        project = self.add_project(GUIDE_NAME)
        self.conversations.pop(project["project_id"], None)
        project["project_id"] = GUIDE_PROJECT
        project["type"] = 1
        project["need_project_guide"] = True
        self.conversations[GUIDE_PROJECT] = []

    def project(self, project_id):
        for p in self.projects:
            if p["project_id"] == project_id:
                return p
        return None

    def ordered_projects(self):
        pinned = sorted((p for p in self.projects if p["top_time"]),
                        key=lambda p: -p["top_time"])
        rest = sorted((p for p in self.projects if not p["top_time"]),
                      key=lambda p: -p["create_time"])
        return pinned + rest

    def add_conversation(self, project_id, conversation):
        self.conversations[project_id].append(dict(conversation))

    def conversations_of(self, project_id):
        return [dict(c) for c in self.conversations.get(project_id, [])]

    def home_drawer(self):
        out = []
        for c in HOME_DRAWER + _asked():
            if c["id"] in self.moved_out:
                continue
            c = dict(c)
            if c["id"] in self.home_pins:
                c["topTime"] = self.home_pins[c["id"]]
            out.append(c)
        return out

    def find_conversation(self, cid):
        """(project id or "" for the home drawer, the record) or None."""
        for project_id, convs in self.conversations.items():
            for c in convs:
                if c["id"] == cid:
                    return project_id, c
        for c in self.home_drawer():
            if c["id"] == cid:
                return "", c
        return None

    def take_conversation(self, cid):
        found = self.find_conversation(cid)
        if found is None:
            return None
        project_id, record = found
        if project_id:
            self.conversations[project_id] = [
                c for c in self.conversations[project_id] if c["id"] != cid]
        else:
            self.moved_out.add(cid)
        return record


KEPT = "projects"


def _kept(state):
    """What kept/projects.json holds of `state` (JSON values)."""
    return {"sequence": state.sequence, "projects": state.projects,
            "conversations": state.conversations, "prompts": state.prompts,
            "moved_out": sorted(state.moved_out),
            "home_pins": state.home_pins,
            "guide_offered": state.guide_offered}


def _restored(kept):
    """A State from what kept/projects.json holds; kept_state.Damaged for
    members of kinds this road never writes."""
    expect = kept_state.expect
    expect(isinstance(kept, dict), "not an object")
    state = State.__new__(State)
    state.templates = _templates()
    state.sequence = kept["sequence"]
    expect(isinstance(state.sequence, int) and state.sequence >= 0,
           "sequence")
    state.projects = kept["projects"]
    expect(isinstance(state.projects, list) and all(
        isinstance(p, dict) and isinstance(p.get("project_id"), str) and
        isinstance(p.get("name"), str) and
        kept_state.of_kinds([p.get(k) for k in (
            "create_time", "update_time", "type", "top_time")], int) and
        isinstance(p.get("need_project_guide"), bool)
        for p in state.projects), "projects")
    state.conversations = kept["conversations"]
    expect(isinstance(state.conversations, dict) and all(
        isinstance(convs, list) and all(
            isinstance(c, dict) and isinstance(c.get("id"), str) and
            isinstance(c.get("title"), str) and
            isinstance(c.get("lastReplyContent"), str) and
            kept_state.of_kinds([c.get("lastRepliedAt"), c.get("topTime")],
                                int)
            for c in convs)
        for convs in state.conversations.values()), "conversations")
    expect({p["project_id"] for p in state.projects} ==
           set(state.conversations), "conversations of no project")
    state.prompts = kept["prompts"]
    expect(isinstance(state.prompts, dict) and all(
        isinstance(v, dict) for v in state.prompts.values()), "prompts")
    moved_out = kept["moved_out"]
    expect(isinstance(moved_out, list) and
           kept_state.of_kinds(moved_out, str), "moved_out")
    state.moved_out = set(moved_out)
    state.home_pins = kept["home_pins"]
    expect(isinstance(state.home_pins, dict) and
           kept_state.of_kinds(state.home_pins.values(), int), "home_pins")
    state.guide_offered = kept["guide_offered"]
    expect(isinstance(state.guide_offered, bool), "guide_offered")
    return state


def keep():
    """Writes the state to the state folder when it changed. Called with
    _lock held, after every operation (and the partner road's changes)."""
    kept_state.save(KEPT, _kept(STATE))


def _asked():
    """The chat road's conversations of this run, as drawer records."""
    return [{"id": c["id"], "title": c["title"],
             "lastReplyContent": c["last_reply"],
             "lastRepliedAt": c["replied_at"], "topTime": 0,
             "agentId": c["agent_id"] or AGENT, "conversationType": 0}
            for c in chat_road.asked_conversations()]


STATE = kept_state.load(KEPT, _restored) or State()


def _head(project):
    return {k: project[k] for k in ("project_id", "name", "create_time",
                                    "update_time", "type", "top_time",
                                    "need_project_guide")}


def _text(body, key):
    value = body.get(key, "")
    return value if isinstance(value, str) else ""


def _refused(message="no such project or conversation"):
    return (200, {"code": NO_SUCH, "message": message, "data": {}})


def _ok(data):
    return (200, {"code": 0, "message": "ok", "data": data})


def _folder_list(body):
    offset = _unsigned(body, "offset")
    page_size = _unsigned(body, "page_size") or 20
    items = [_head(p) for p in STATE.ordered_projects()]
    return _ok({"items": items[offset:offset + min(page_size, 100)]})


def _folder_create(body):
    name = _text(body, "name").strip()
    if not name:
        return (200, {"code": 10001, "message": "the name is empty",
                      "data": {}})
    return _ok(_head(STATE.add_project(name)))


def _folder_delete(body):
    project = STATE.project(_text(body, "project_id"))
    if project is None:
        return _refused()
    STATE.projects.remove(project)
    STATE.conversations.pop(project["project_id"], None)
    STATE.prompts.pop(project["project_id"], None)
    return _ok({})


def _folder_update(body):
    project = STATE.project(_text(body, "project_id"))
    if project is None:
        return _refused()
    name = _text(body, "name").strip()
    if name:
        project["name"] = name
    if body.get("type") == 2:
        project["type"] = 2
        project["need_project_guide"] = False
    top = body.get("top_operate")
    if top == 1:
        project["top_time"] = STATE.next_time()
    elif top == 2:
        project["top_time"] = 0
    project["update_time"] = STATE.next_time()
    return _ok({"top_time": project["top_time"]})


def _folder_home(body):
    project = STATE.project(_text(body, "project_id"))
    if project is None:
        return _refused()
    info = _head(project)
    info["project_config"] = ""
    return _ok({"project_info": info, "knowledge": {
        "gray_status": 0, "resource_count": 0,
        "library_remain_size": 104857600, "library_parse_status": 0}})


def _prompt_get(body):
    project_id = _text(body, "project_id")
    if STATE.project(project_id) is None:
        return _refused()
    prompt = STATE.prompts.get(project_id)
    return _ok({"prompt": dict(prompt)} if prompt else {})


def _prompt_set(body):
    project_id = _text(body, "project_id")
    prompt = body.get("prompt")
    if STATE.project(project_id) is None or not isinstance(prompt, dict):
        return _refused()
    STATE.prompts[project_id] = {
        "prompt_key": _text(prompt, "prompt_key"),
        "content": _text(prompt, "content"),
        "template_type": prompt.get("template_type", 0),
        "template_id": _text(prompt, "template_id"),
        "extra_info": _text(prompt, "extra_info"),
        "update_time": STATE.next_time()}
    return _ok({})


def _prompt_templates(body):
    offset = _unsigned(body, "offset")
    page_size = _unsigned(body, "page_size") or 20
    recommended = body.get("scene") == 1
    chosen = [{k: v for k, v in t.items() if k != "recommended"}
              for t in STATE.templates
              if not recommended or t["recommended"]]
    return _ok({"template_list": chosen[offset:offset + page_size]})


def _applications(body):
    return _ok([
        {"application_id": "app-notes", "name": "Meeting notes",
         "desc": "Sum up a meeting", "shortcut": "notes", "tag": "new",
         "icon": "", "darkIcon": "", "lightIcon": "",
         "placeholder": "Paste the notes"},
        {"application_id": "app-plan", "name": "Planner",
         "desc": "Plan a week", "shortcut": "plan", "tag": "",
         "icon": "", "darkIcon": "", "lightIcon": "",
         "placeholder": "What is the goal?"}])


def _meeting_cancel(body):
    return _ok({})


def _into_project(body, keep_source):
    target = _text(body, "target_project_id")
    cid = _text(body, "source_cid")
    if STATE.project(target) is None:
        return _refused()
    found = STATE.find_conversation(cid)
    if found is None:
        return _refused()
    record = dict(found[1])
    if keep_source:
        STATE.sequence += 1
        record["id"] = "%s-copy%d" % (cid, STATE.sequence)
    else:
        STATE.take_conversation(cid)
    record["topTime"] = 0
    STATE.add_conversation(target, record)
    return _ok({"cid": record["id"],
                "last_replied_at": record["lastRepliedAt"]})


def _copy(body):
    return _into_project(body, True)


def _move(body):
    return _into_project(body, False)


def _batch_move(body):
    target = _text(body, "target_project_id")
    source = _text(body, "source_project_id")
    if STATE.project(target) is None or (
            source and STATE.project(source) is None):
        return _refused()
    cids = body.get("source_cids")
    cids = [c for c in cids if isinstance(c, str)] \
        if isinstance(cids, list) else []
    if body.get("operation_type") == 0:
        stamp = _unsigned(body, "move_timestamp")
        pool = STATE.conversations_of(source) if source \
            else STATE.home_drawer()
        cids = [c["id"] for c in _ordered(pool)
                if not stamp or c["lastRepliedAt"] <= stamp]
    last = None
    for cid in cids:
        record = STATE.take_conversation(cid)
        if record is None:
            continue
        record = dict(record)
        record["topTime"] = 0
        STATE.add_conversation(target, record)
        last = record
    return _ok({"last_cid": last["id"] if last else "",
                "last_reply_at": last["lastRepliedAt"] if last else 0})


def _history_clear(body):
    """Clears conversations of the home drawer or of one project: type 0
    every one up to "clear_timestamp" (0: every one), 1 the listed ids, 2
    every one except the listed ids."""
    project_id = _text(body, "project_id")
    if project_id and STATE.project(project_id) is None:
        return _refused()
    listed = body.get("cid_list")
    listed = [c for c in listed if isinstance(c, str)] \
        if isinstance(listed, list) else []
    kind = body.get("operate_type")
    pool = STATE.conversations_of(project_id) if project_id \
        else STATE.home_drawer()
    if kind == 0:
        stamp = _unsigned(body, "clear_timestamp")
        cids = [c["id"] for c in pool
                if not stamp or c["lastRepliedAt"] <= stamp]
    elif kind == 1:
        cids = listed
    elif kind == 2:
        cids = [c["id"] for c in pool if c["id"] not in listed]
    else:
        return _refused("unknown operate_type")
    for cid in cids:
        STATE.take_conversation(cid)
    return _ok({})


def _pin(body):
    cid = _text(body, "conversationId")
    found = STATE.find_conversation(cid)
    if found is None:
        return _refused()
    project_id, record = found
    top = STATE.next_time() if body.get("top") == 1 else 0
    if project_id:
        for c in STATE.conversations[project_id]:
            if c["id"] == cid:
                c["topTime"] = top
    elif top:
        STATE.home_pins[cid] = top
    else:
        STATE.home_pins[cid] = 0
    return _ok({})


def _segments(text, query):
    at = text.lower().find(query.lower()) if query else -1
    if at < 0:
        return [{"text": text, "hit": False}]
    out = []
    if at:
        out.append({"text": text[:at], "hit": False})
    out.append({"text": text[at:at + len(query)], "hit": True})
    if at + len(query) < len(text):
        out.append({"text": text[at + len(query):], "hit": False})
    return out


def _search(body):
    project_id = _text(body, "project_id")
    query = _text(body, "query").strip()
    if STATE.project(project_id) is None:
        return _refused()
    page = max(_unsigned(body, "page"), 1)
    page_size = min(_unsigned(body, "page_size") or 20, 100)
    hits = [c for c in _ordered(STATE.conversations_of(project_id))
            if query and (query.lower() in c["title"].lower() or
                          query.lower() in c["lastReplyContent"].lower())]
    chosen = hits[(page - 1) * page_size:page * page_size]
    items = [{
        "id": "m-" + c["id"], "displayName": c["title"],
        "displayAbstract": c["lastReplyContent"],
        "lastReplayTime": c["lastRepliedAt"], "sourceText": "",
        "sourceIconDay": "", "sourceIconNight": "",
        "data": {"conversationId": c["id"], "agent": {"agentId": AGENT},
                 "speechCreateTime": c["lastRepliedAt"], "speechIndex": 0,
                 "speechSize": 1, "index": 0, "chatModelId": ""},
        "titleAbstract": _segments(c["title"], query),
        "descAbstract": _segments(c["lastReplyContent"], query)}
        for c in chosen]
    return _ok({"hasNext": len(hits) > page * page_size, "moreText": "",
                "type": "conversation", "name": "", "priority": 1.0,
                "items": items})


OPERATIONS = {
    FOLDER + "get-user-projects": _folder_list,
    FOLDER + "create": _folder_create,
    FOLDER + "delete": _folder_delete,
    FOLDER + "update": _folder_update,
    FOLDER + "project-home-page": _folder_home,
    PROMPT + "get-project-prompt": _prompt_get,
    PROMPT + "set-project-prompt": _prompt_set,
    PROMPT + "get-prompt-templates": _prompt_templates,
    "/api/v1/application/list": _applications,
    "/api/v1/meeting/cancel": _meeting_cancel,
    CONV + "v2/copy": _copy,
    CONV + "move": _move,
    CONV + "batchMove": _batch_move,
    CONV + "top": _pin,
    CONV + "v1/batchHistoryConversationClear": _history_clear,
    "/api/search/projectConversations": _search,
}
_op_requests = {}


def _answer_operation(handler, record_path, record_lock, path):
    name = path.rsplit("/", 1)[1]
    entry = {"kind": "request", "road": "projects", "op": name,
             "time": time.time(), "method": handler.command, "path": path}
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
    if handler.headers.get("Content-Encoding", "").lower() == "gzip":
        # Large clears come compressed; the inflated body has the same bound.
        try:
            raw = zlib.decompressobj(31).decompress(raw, MAX_BODY + 1)
        except zlib.error:
            raw = b"\xff"
        if len(raw) > MAX_BODY:
            raw = b"\xff"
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
    with _lock:
        _op_requests[name] = _op_requests.get(name, 0) + 1
        ordinal = _op_requests[name]
    ops = _read_control(record_path).get("ops")
    steps = ops.get(name) if isinstance(ops, dict) else None
    step = None
    if isinstance(steps, dict):
        step = steps
    elif isinstance(steps, list) and ordinal <= len(steps) and \
            isinstance(steps[ordinal - 1], dict):
        step = steps[ordinal - 1]
    entry["ordinal"] = ordinal
    entry["step"] = step
    if step and isinstance(step.get("delay_ms"), int):
        time.sleep(min(max(step["delay_ms"], 0), MAX_DELAY_MS) / 1000.0)
    if step and isinstance(step.get("status"), int) and step["status"] != 200:
        status = step["status"] if 400 <= step["status"] <= 599 else 500
        _write_record(record_path, record_lock, entry)
        _send_json(handler, status, {"code": status,
                                     "message": "scripted failure"})
        return True
    if step and isinstance(step.get("code"), int):
        message = step.get("message")
        _write_record(record_path, record_lock, entry)
        _send_json(handler, 200, {
            "code": step["code"],
            "message": message if isinstance(message, str) else "refused",
            "data": {}})
        return True
    guide = _read_control(record_path).get("guide")
    if not isinstance(guide, bool):
        guide = settings["novice_guide"] is True
    with _lock:
        if guide:
            STATE.offer_guide()
        status, reply = OPERATIONS[path](body)
        keep()
    entry["code"] = reply["code"]
    _write_record(record_path, record_lock, entry)
    _send_json(handler, status, reply)
    return True
