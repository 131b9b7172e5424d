"""The partner road of the service stand-in: the messenger-partner binding
and the partner project.

  POST /api/v5/projectLogic/velmoContact/gray   null or {}  data {"gray": G}
      G is the "gray" member of the control file's "partner" object
      (chat_road.json beside the request record, read afresh for every
      request); true when it is missing
  POST /api/v5/accountLogic/auth/link    {"linkType": "corbelin"}
      data {"nickName": "Velmo friend"}; another link type is business
      code 10001
  POST /api/v5/accountLogic/auth/unlink  {"linkType": "corbelin"}  data {}
  POST /api/v5/accountLogic/checkBindVelmo  {"scene": S}
      data {"status": 0, "bind_velmo_status": 0,
      "is_corbelin_equal_velmo": false, "corbelin_link_status": L}: L is 1
      while the account is linked (the control file's "linked" until the
      first link or unlink, false when missing; a link or unlink is kept
      in the state folder, kept/partner.json, across restarts), else 0

and, over the projects road's state (projects_road.STATE):

  POST /api/v5/projectLogic/project/create with "project_type" 1 and a
      "project_id": the system project of that id (the partner project
      "velmo_contact" is named "Velmo partner") with "need_project_guide"
      true, or the one already there; data: its head
  POST /api/v5/projectLogic/prompt/set-project-prompt for a system project:
      the guide is done ("need_project_guide" false), then the projects road
      stores the prompt

Any other create or prompt request is left to the projects road, which reads
the same body. The control file may also hold {"partner": {"status": C}}:
the HTTP status C (400 to 599) for the gray, link, unlink and check
requests.

Every request answered here is appended to the record as one JSON object:
"kind" "request", "road" "partner", time, method, path and the body (a link
type and project ids, no credentials).
"""

import io
import json
import os
import time
import urllib.parse

import kept_state
import projects_road

GRAY = "/api/v5/projectLogic/velmoContact/gray"
LINK = "/api/v5/accountLogic/auth/link"
UNLINK = "/api/v5/accountLogic/auth/unlink"
CHECK_BIND = "/api/v5/accountLogic/checkBindVelmo"
CREATE = projects_road.FOLDER + "create"
SET_PROMPT = projects_road.PROMPT + "set-project-prompt"
LINK_TYPE = "corbelin"
SYSTEM_NAMES = {"velmo_contact": "Velmo partner"}
MAX_BODY = projects_road.MAX_BODY

KEPT = "partner"


def _restored(kept):
    kept_state.expect(isinstance(kept, dict) and
                      isinstance(kept.get("linked"), bool), "linked")
    return kept["linked"]


# Whether the account is linked, once a link or unlink said so (None: the
# control file's "linked"), kept in the state folder as kept/partner.json
# (see kept_state.py) so that a restarted stand-in still has the binding.
# Under projects_road._lock.
_linked = kept_state.load(KEPT, _restored)


def _control(record_path):
    path = os.path.join(os.path.dirname(os.path.abspath(record_path)),
                        projects_road.CONTROL_FILE)
    try:
        with open(path, encoding="utf-8") as f:
            control = json.load(f)
    except (OSError, ValueError):
        return {}
    own = control.get("partner") if isinstance(control, dict) else None
    return own if isinstance(own, dict) else {}


def _read_body(handler):
    """The raw body and its JSON object (None when it is not one)."""
    try:
        length = int(handler.headers.get("Content-Length") or 0)
    except ValueError:
        return b"", None
    if length < 0 or length > MAX_BODY:
        return b"", None
    raw = handler.rfile.read(length) if length else b""
    try:
        body = json.loads(raw.decode("utf-8")) if raw else {}
    except (UnicodeDecodeError, ValueError):
        body = None
    return raw, body


def _hand_on(handler, raw):
    # The projects road reads the same body (of the same length) again.
    handler.rfile = io.BytesIO(raw)


def _system_project(project_id):
    project = projects_road.STATE.project(project_id)
    if project is None:
        project = projects_road.STATE.add_project(
            SYSTEM_NAMES.get(project_id, project_id))
        projects_road.STATE.conversations.pop(project["project_id"], None)
        project["project_id"] = project_id
        project["type"] = 1
        project["need_project_guide"] = True
        projects_road.STATE.conversations[project_id] = []
    return project


def answer_partner_road(handler, record_path, record_lock):
    """Answers and records `handler`'s request when it is one of the partner
    road's; False when it is not (the body is then left to be read)."""
    path = urllib.parse.urlsplit(handler.path).path
    global _linked
    if path not in (GRAY, LINK, UNLINK, CHECK_BIND, CREATE, SET_PROMPT):
        return False
    raw, body = _read_body(handler)
    if path in (CREATE, SET_PROMPT):
        project_id = body.get("project_id") if isinstance(body, dict) else None
        system = isinstance(project_id, str) and project_id in SYSTEM_NAMES
        if path == CREATE and not (system and body.get("project_type") == 1):
            _hand_on(handler, raw)
            return False
        if path == SET_PROMPT:
            if system:
                with projects_road._lock:
                    project = projects_road.STATE.project(project_id)
                    if project is not None:
                        project["need_project_guide"] = False
                        projects_road.keep()
            _hand_on(handler, raw)
            return False
    entry = {"kind": "request", "road": "partner", "time": time.time(),
             "method": handler.command, "path": path, "body": body}
    # The gray request carries the text of an empty value ("null").
    if path == GRAY and raw.strip() == b"null":
        body = {}
        entry["body"] = None
    if not isinstance(body, dict):
        projects_road._write_record(record_path, record_lock, entry)
        projects_road._send_json(handler, 400, {
            "code": 400, "message": "bad request body"})
        return True
    control = _control(record_path)
    status = control.get("status")
    if path != CREATE and isinstance(status, int) and 400 <= status <= 599:
        entry["status"] = status
        projects_road._write_record(record_path, record_lock, entry)
        projects_road._send_json(handler, status, {
            "code": status, "message": "scripted failure"})
        return True
    if path == CREATE:
        with projects_road._lock:
            head = projects_road._head(_system_project(body["project_id"]))
            projects_road.keep()
        reply = {"code": 0, "message": "ok", "data": head}
    elif path == GRAY:
        gray = control.get("gray", True)
        reply = {"code": 0, "message": "ok",
                 "data": {"gray": gray is True}}
    elif path == CHECK_BIND:
        with projects_road._lock:
            linked = (_linked if _linked is not None
                      else control.get("linked") is True)
        reply = {"code": 0, "message": "ok",
                 "data": {"status": 0, "bind_velmo_status": 0,
                          "is_corbelin_equal_velmo": False,
                          "corbelin_link_status": 1 if linked else 0}}
    elif body.get("linkType") != LINK_TYPE:
        reply = {"code": 10001, "message": "unknown link type", "data": {}}
    elif path == LINK:
        with projects_road._lock:
            _linked = True
            kept_state.save(KEPT, {"linked": True})
        reply = {"code": 0, "message": "ok",
                 "data": {"nickName": "Velmo friend"}}
    else:
        with projects_road._lock:
            _linked = False
            kept_state.save(KEPT, {"linked": False})
        reply = {"code": 0, "message": "ok", "data": {}}
    entry["code"] = reply["code"]
    projects_road._write_record(record_path, record_lock, entry)
    projects_road._send_json(handler, 200, reply)
    return True
