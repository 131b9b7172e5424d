"""The knowledge road of the service stand-in: each project's knowledge base
(the files bound to it), over the projects road's in-memory state.

  POST /api/v5/projectLogic/library/get-resource-list  {project_id,
      page_size, last_resource_id, resource_id, need_deleted}
      data {"items": [file], "library_parse_status"}: the files after
      last_resource_id (newest first), at most page_size (1 to 100, default
      20); with a resource_id only that file, a deleted one (status 2) too
      when need_deleted is true
  POST .../library/delete-resources  {delete_op, project_id, resource_ids}
      delete_op 1 every file, 2 every file but the listed, 3 the listed ones;
      data {}
  POST .../library/add-resource  {project_id, resource_ids, resources,
      status}  binds uploaded files: each id becomes a file being parsed
      (status 3); data {"success_count"}

  POST .../library/get-upload-info  the uploader's credential request:
      refused (business code 10005), as no object store stands behind the
      stand-in; scripted with a delay, it keeps uploads running for a while

The project home page (projects road) reports the knowledge base as open
to the user, with its file count and the remaining capacity (100 MiB less
what the files take).

A file is {"resource_id", "name", "resource_type", "resource_url",
"view_type", "resource_size", "create_time", "status", "parse_progress",
"parse_remain_time"}; server statuses: 1 parsed, 2 deleted, 3 parsing,
4 and 5 parse failed. With the first run's fixture set (see fixtures.py)
the "Lisbon trip" project starts with one parsed file; with the tests' set
the "Thesis" project starts with five files, one of each status but 2 (and
one whose name holds markup). Requests are answered, scripted and recorded
as the projects road's operations ({"projects": {"ops":
{"get-resource-list": STEP}}} in the control file; see projects_road.py);
an unknown project is business code 10004.
"""

import fixtures
import projects_road as projects

LIBRARY = "/api/v5/projectLogic/library/"
CAPACITY = 100 * 1024 * 1024
DOWNLOAD = "https://web.test/api/resource/download?resourceId="

# Project id -> files, newest first; callers hold projects._lock.
_files = {}


def _file(resource_id, name, status, size, ago, progress=0):
    extension = name.rsplit(".", 1)[-1].lower() if "." in name else ""
    image = extension in ("png", "jpg", "jpeg", "gif", "bmp", "webp")
    return {"resource_id": resource_id, "name": name,
            "resource_type": extension,
            "resource_url": DOWNLOAD + resource_id,
            "view_type": "image" if image else "file",
            "resource_size": size,
            "create_time": projects.STARTED - ago,
            "status": status, "parse_progress": progress,
            "parse_remain_time": 30 if status == 3 else 0}


def _seed():
    for project in projects.STATE.projects:
        if project["name"] == "Lisbon trip" and not fixtures.tests():
            _files[project["project_id"]] = [
                _file("kr-1", "Hotel booking.pdf", 1, 183204, 86400)]
        if project["name"] == "Thesis" and fixtures.tests():
            _files[project["project_id"]] = [
                _file("kr-1", "Method notes.pdf", 1, 482133, 300),
                _file("kr-2", "Survey results.xlsx", 3, 91422, 600, 4200),
                _file("kr-3", "Draft chapter two.docx", 4, 250880, 900),
                _file("kr-4", "Whiteboard photo.png", 5, 1843200, 1200),
                _file("kr-5", "Notes <img src=x onerror=alert(1)> & <b>ref"
                      "</b>.md", 1, 2048, 1500),
            ]


_seed()


def files_of(project_id):
    """The project's files, deleted ones included (a copy)."""
    return [dict(f) for f in _files.get(project_id, [])]


def _live(project_id):
    return [f for f in _files.get(project_id, []) if f["status"] != 2]


def _parse_status(files):
    return 1 if any(f["status"] == 3 for f in files) else 2


def _list(body):
    project_id = projects._text(body, "project_id")
    if projects.STATE.project(project_id) is None:
        return projects._refused()
    one = projects._text(body, "resource_id")
    files = _files.get(project_id, [])
    live = _live(project_id)
    if one:
        wanted = [f for f in files if f["resource_id"] == one and
                  (f["status"] != 2 or body.get("need_deleted") is True)]
        return projects._ok({"items": [dict(f) for f in wanted[:1]],
                             "library_parse_status": _parse_status(live)})
    page_size = projects._unsigned(body, "page_size") or 20
    after = projects._text(body, "last_resource_id")
    start = 0
    if after:
        ids = [f["resource_id"] for f in live]
        start = ids.index(after) + 1 if after in ids else len(ids)
    page = live[start:start + min(page_size, 100)]
    return projects._ok({"items": [dict(f) for f in page],
                         "library_parse_status": _parse_status(live)})


def _delete(body):
    project_id = projects._text(body, "project_id")
    if projects.STATE.project(project_id) is None:
        return projects._refused()
    ids = body.get("resource_ids")
    listed = {i for i in ids if isinstance(i, str)} \
        if isinstance(ids, list) else set()
    op = body.get("delete_op")
    for f in _files.get(project_id, []):
        named = f["resource_id"] in listed
        if op == 1 or (op == 2 and not named) or (op == 3 and named):
            f["status"] = 2
    return projects._ok({})


def _bind(body):
    project_id = projects._text(body, "project_id")
    if projects.STATE.project(project_id) is None:
        return projects._refused()
    resources = body.get("resources")
    added = 0
    files = _files.setdefault(project_id, [])
    for resource in resources if isinstance(resources, list) else []:
        if not isinstance(resource, dict):
            continue
        resource_id = resource.get("resource_id")
        if not isinstance(resource_id, str) or not resource_id:
            continue
        files.insert(0, _file(resource_id, resource_id, 3, 0, 0))
        added += 1
    return projects._ok({"success_count": added})


_home_page = projects.OPERATIONS[projects.FOLDER + "project-home-page"]


def _home(body):
    status, reply = _home_page(body)
    knowledge = reply.get("data", {}).get("knowledge")
    if isinstance(knowledge, dict):
        live = _live(projects._text(body, "project_id"))
        knowledge.update({
            "gray_status": 1, "resource_count": len(live),
            "library_remain_size": max(
                CAPACITY - sum(f["resource_size"] for f in live), 0),
            "library_parse_status": _parse_status(live)})
    return status, reply


def _upload_info(body):
    # No object store stands behind the stand-in: uploads are refused.
    return (200, {"code": 10005, "message": "uploads are not served here",
                  "data": {}})


OPERATIONS = {
    LIBRARY + "get-upload-info": _upload_info,
    LIBRARY + "get-resource-list": _list,
    LIBRARY + "delete-resources": _delete,
    LIBRARY + "add-resource": _bind,
}
projects.OPERATIONS.update(OPERATIONS)
projects.OPERATIONS[projects.FOLDER + "project-home-page"] = _home


def answer_knowledge_road(handler, record_path, record_lock):
    """Answers and records `handler`'s request when it is one of the
    knowledge road's; False when it is not."""
    path = projects.urllib.parse.urlsplit(handler.path).path
    if path not in OPERATIONS:
        return False
    return projects._answer_operation(handler, record_path, record_lock, path)
