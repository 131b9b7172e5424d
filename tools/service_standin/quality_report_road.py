"""The quality report road of the service stand-in: the monitoring platform
that the media service sends one report to for every read-aloud session it
closes.

  POST /api/aigc/v1/datareport/molvetmonitor/report
      headers "appid" (the application's id at the platform, APP_ID), "ts"
      (the decimal wall-clock milliseconds of the send), "sign" (the
      lower-case hexadecimal MD5 of the app id, the app secret and the "ts"
      text, joined without separators), "X-Language" (a language tag) and
      "Content-Type" "application/json"; the body a JSON array holding one
      report {"appMark": APP_MARK, "sec_lvl_en_name": LEVEL_NAME,
      "indicators": {INDICATORS: integer >= 0},
      "latitudes": {LATITUDES: text, the FLAGS true or false}}, no member
      missing or added.
      Answered 200 with the API's success envelope {"code": 0, "message":
      "ok", "data": {}} (the media service only logs the answer); 403
      {"code": 403, "message": "sign mismatch"} when the app id is not
      APP_ID, "ts" is not decimal, or the sign is not the one of the
      stand-in's secret (the body is then not looked at); 400 {"code": 400,
      "message": WHY} for a body that is not such a report; 413 for a body
      over 64 KiB, unread; 405 for another method.

The app secret is a deployment setting: 8 lower-case hexadecimal digits in
"quality_report.secret" beside the request record, mode 0600. It is made
once, at random, by scripts/standin_documents.sh (which writes it into the
network settings it makes for the application), or by the stand-in at its
start when it is missing or damaged; app_secret(folder) reads it (making
it). It is read afresh for every report and never written anywhere else.

Each request is appended to the record as {"kind": "quality_report",
"time", "method", "path", "headers" (the names, lower case), "status" (the
answer's), "sign_ok", "ts_age_ms" (now less "ts", when decimal),
"language" (the "X-Language" tag, null when missing or not a tag), and,
once the sign passed and the body was read: "entries" (the array's
length), "body_error" (why it was refused, for a 400), and of a report
that passed "app_mark", "sec_lvl_en_name", "indicators" (every member),
"latitudes" (the members of KEPT_LATITUDES) and "latitude_names" (all of
the members' names)}. Never the sign (the secret is short enough to be
found from it), the secret, the user id, the device's model and system
version, or the error's text ("err_info", as its length "err_info_length").
"""

import hashlib
import hmac
import json
import os
import re
import secrets
import threading
import time
import urllib.parse

PATH = "/api/aigc/v1/datareport/molvetmonitor/report"
APP_ID = "yatucyo_lqv"
APP_MARK = "7523_623697_uvnaqde_fef"
LEVEL_NAME = "tts_v2"
SECRET_FILE = "quality_report.secret"
MAX_BODY = 64 * 1024
INDICATORS = ("send_configure_time", "first_frame_receive_time",
              "first_frame_written_time", "enough_frame_receive_time",
              "player_prepare_time", "total_time", "fail_count",
              "success_count")
LATITUDES = ("device_model", "bundle_id", "os_version", "app_version",
             "app_state", "first_frame_app_state", "enough_frame_app_state",
             "player_prepare_app_state", "is_release", "user_id", "os_type",
             "voice_type", "voice_source", "stream_type", "is_local",
             "agent_id", "err_type", "err_code", "err_info", "deep_think_on",
             "net_search_on", "filter_think", "env_type")
FLAGS = ("is_release", "is_local", "deep_think_on", "net_search_on",
         "filter_think")
# What the record keeps of the latitudes: the session's settings and
# states, not who the user is or which device it was.
KEPT_LATITUDES = tuple(name for name in LATITUDES if name not in (
    "device_model", "os_version", "user_id", "err_info"))

_SECRET = re.compile(r"[0-9a-f]{8}")
_DECIMAL = re.compile(r"[0-9]{1,20}")
_LANGUAGE = re.compile(r"[A-Za-z]{2,8}(-[A-Za-z0-9]{1,8}){0,4}")
_secret_lock = threading.Lock()


def app_secret(folder):
    """The stand-in's app secret (8 lower-case hexadecimal digits) for the
    record folder `folder`; made there, mode 0600, when missing or
    damaged."""
    path = os.path.join(folder, SECRET_FILE)
    with _secret_lock:
        kept = _read_secret(path)
        if kept is not None:
            return kept
        secret = secrets.token_hex(4)
        made = "%s.%d.new" % (path, os.getpid())
        fd = os.open(made, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        try:
            os.fchmod(fd, 0o600)
            os.write(fd, (secret + "\n").encode("ascii"))
        finally:
            os.close(fd)
        try:
            # Made only where there is none: the settings written for the
            # application already carry one made first.
            os.link(made, path)
        except FileExistsError:
            kept = _read_secret(path)
            if kept is not None:
                secret = kept
            else:
                os.replace(made, path)
        finally:
            if os.path.exists(made):
                os.unlink(made)
        return secret


def _read_secret(path):
    try:
        with open(path, encoding="ascii") as f:
            text = f.read(64).strip()
    except (OSError, UnicodeDecodeError):
        return None
    return text if _SECRET.fullmatch(text) else None


def sign(secret, ts, app_id=APP_ID):
    """The sign of a report sent at `ts` (its decimal text)."""
    return hashlib.md5((app_id + secret + ts).encode("utf-8")).hexdigest()


def _send(handler, status, value, extra=()):
    body = json.dumps(value).encode("utf-8")
    handler.send_response(status)
    handler.send_header("Content-Type", "application/json")
    handler.send_header("Content-Length", str(len(body)))
    for name, text in extra:
        handler.send_header(name, text)
    handler.end_headers()
    handler.wfile.write(body)


def _report_error(body):
    """Why `body` (parsed JSON) is not a report; None when it is one."""
    if not isinstance(body, list) or len(body) != 1 or \
            not isinstance(body[0], dict):
        return "not an array of one report"
    report = body[0]
    members = {"appMark", "sec_lvl_en_name", "indicators", "latitudes"}
    if set(report) != members:
        return "report members: missing %s, unexpected %s" % (
            sorted(members - set(report)), sorted(set(report) - members))
    if report["appMark"] != APP_MARK:
        return "unknown appMark"
    if report["sec_lvl_en_name"] != LEVEL_NAME:
        return "unknown sec_lvl_en_name"
    for name, names in (("indicators", INDICATORS), ("latitudes", LATITUDES)):
        value = report[name]
        if not isinstance(value, dict):
            return "%s: not an object" % name
        if set(value) != set(names):
            return "%s: missing %s, unexpected %s" % (
                name, sorted(set(names) - set(value)),
                sorted(set(value) - set(names)))
    for name, value in report["indicators"].items():
        if isinstance(value, bool) or not isinstance(value, int) or \
                value < 0:
            return "indicators.%s: not an integer of 0 or more" % name
    for name, value in report["latitudes"].items():
        if name in FLAGS and not isinstance(value, bool):
            return "latitudes.%s: not true or false" % name
        if name not in FLAGS and not isinstance(value, str):
            return "latitudes.%s: not a text" % name
    return None


def answer_quality_report_road(handler, record_path, record_lock):
    """Answers and records `handler`'s request when it is the report's;
    False when it is not."""
    path = urllib.parse.urlsplit(handler.path).path
    if path != PATH:
        return False
    folder = os.path.dirname(os.path.abspath(record_path))
    headers = handler.headers
    entry = {"kind": "quality_report", "time": time.time(),
             "method": handler.command, "path": path,
             "headers": sorted({n.lower() for n in headers.keys()}),
             "sign_ok": False}
    ts = headers.get("ts") or ""
    if _DECIMAL.fullmatch(ts):
        entry["ts_age_ms"] = int(time.time() * 1000) - int(ts)
    language = headers.get("X-Language") or ""
    entry["language"] = language if _LANGUAGE.fullmatch(language) else None

    def answer(status, value, extra=()):
        entry["status"] = status
        with record_lock:
            with open(record_path, "a", encoding="utf-8") as record:
                record.write(json.dumps(entry, ensure_ascii=False) + "\n")
        _send(handler, status, value, extra)
        return True

    if handler.command != "POST":
        handler.close_connection = True
        return answer(405, {"code": 405, "message": "POST only"},
                      (("Allow", "POST"),))
    try:
        length = int(headers.get("Content-Length") or 0)
    except ValueError:
        length = -1
    if length < 0 or length > MAX_BODY:
        # Not read: the connection goes with the answer.
        handler.close_connection = True
        return answer(413 if length > MAX_BODY else 400,
                      {"code": 413 if length > MAX_BODY else 400,
                       "message": "bad request body"})
    raw = handler.rfile.read(length) if length else b""

    given = headers.get("sign") or ""
    entry["sign_ok"] = headers.get("appid") == APP_ID and \
        _DECIMAL.fullmatch(ts) is not None and \
        hmac.compare_digest(given.encode("utf-8", "replace"),
                            sign(app_secret(folder), ts).encode("ascii"))
    if not entry["sign_ok"]:
        return answer(403, {"code": 403, "message": "sign mismatch"})

    content_type = (headers.get("Content-Type") or "").split(";")[0]
    try:
        body = json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        body = None
        error = "not JSON"
    else:
        error = _report_error(body)
    if error is None and content_type.strip().lower() != "application/json":
        error = "Content-Type is not application/json"
    if isinstance(body, list):
        entry["entries"] = len(body)
    if error is not None:
        entry["body_error"] = error
        return answer(400, {"code": 400, "message": error})
    report = body[0]
    latitudes = report["latitudes"]
    entry.update({
        "app_mark": report["appMark"],
        "sec_lvl_en_name": report["sec_lvl_en_name"],
        "indicators": dict(report["indicators"]),
        "latitudes": {name: latitudes[name] for name in KEPT_LATITUDES},
        "latitude_names": sorted(latitudes),
        "err_info_length": len(latitudes["err_info"]),
    })
    return answer(200, {"code": 0, "message": "ok", "data": {}})
