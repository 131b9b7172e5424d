"""The call road of the service stand-in: what the media service and the call
controller ask before and during a voice call.

  POST /api/user/vomrex/getAuthInfo
      the audio/video channel's authorisation, as the reply object itself:
      {"code": 0, "message": "ok", "appId": APP_ID, "tinyId": "<n>",
       "expireTime": SECONDS, "sign": BASE64}. The tiny id is a fixed
      number of the signed-in user (the "X-ID" header), the same in every
      run; "expireTime" is how long the signature holds, in seconds from now
      (3600 unless the control file says otherwise). "sign" is Base64 of
      the text "v1.<tinyId>.<expiry>.<hex HMAC-SHA256 of
      "v1.<tinyId>.<expiry>" under the stand-in's key>", <expiry> the
      epoch second it ends: the form the voice service checks a join's
      authentication buffer against. A request without a login token is
      answered 401.
  POST /api/voicecall/generateId
      a new voice call id: {"error": {"code": "0", "message": "ok"},
      "data": {"voice_call_id": ID}}.
  POST /api/voicecall/getCallConfig
      {"agentId"}: the agent's call configuration, as the reply object
      itself (conversation, ttsConfig, voiceCall, inputControl); the voice
      is the one last chosen for the agent here (on the voice page or in a
      call: the choice is kept in the state folder as kept/voices.json, see
      kept_state.py, and so survives the stand-in's restart).
  POST /api/voicecall/getGuideList
      {"guideList": [{"id", "title", "query"}, ...]}.
  GET  /api/user/agent/getUserTTSTones?agent_id=ID
      the voice lists of tones.json (ttsTones, userTtsTones, onCallTones,
      grayGuideWords) and "agentTtsTones", which holds the agent's chosen
      voice (tones.json's "agentTone" until one is chosen here).
  POST /api/user/agent/update
      {"agentId", "top"?, "ttsConfig": {"toneId", "source"}}: chooses the
      agent's voice. A voice (tone id and source) that no list of
      tones.json has is refused with code 1001 in a 200 reply, a body
      without an agent id or tone id, or with a source that is no number,
      with code 400, as the server does.
  POST /api/user/agent/detail
      {"agentId"}: the agent's detail, as the reply object itself: its id,
      its chosen voice ("ttsConfig": toneId, toneName, source, autoPlay,
      gender) and its call input controls; {"code": 400} without an agent
      id.

The voices are recorded in tones.json beside this file: one set of voices
("tones") that the catalogue ("ttsTones", what the voice page lists) and
the call's list ("onCallTones": the voices of the set marked "inCalls")
are both made of, so that a voice chosen on either is the same voice on
the other; the user's own voices, the guide words, the agent's voice
before one is chosen, and under "voices" the espeak-ng voice each tone id
speaks in on
the voice service (voice_service.py): "espeak" (voice and variant), "pitch"
(espeak-ng's 0 to 99) and "shift", the factor by which a call's words said
back are raised or lowered in pitch. Every tone id of the lists has one;
the file is checked when the road is loaded. voice_of(tone_id, source)
gives the voice of a tone the lists have, None for any other.

The key is 32 random bytes in "voice_auth.key" beside the request record,
mode 0600, made on first use and reused by a later stand-in on the same
folder. auth_key(folder) reads it (and makes it) for the voice service in
the same process.

"call_road.json" beside the request record, read afresh for every
request, may change the answers:

  {"expire_seconds": 3600,     the validity that getAuthInfo gives
   "replies": {PATH: {"status": 200,      instead of the road's answer:
                      "body": {...} | "text": "...",
                      "delay_ms": 0}}}

Each request is appended to the record as {"kind": "call", "time",
"method", "path", "headers" (the names, lower case), "body_length",
"body"}: the bodies of this road hold agent ids and voice settings, never
a token, and the header values are never kept.
"""

import base64
import copy
import hashlib
import hmac
import itertools
import json
import os
import re
import secrets
import threading
import time
import urllib.parse

import kept_state

AUTH = "/api/user/vomrex/getAuthInfo"
GENERATE_ID = "/api/voicecall/generateId"
CALL_CONFIG = "/api/voicecall/getCallConfig"
GUIDE_LIST = "/api/voicecall/getGuideList"
TONES = "/api/user/agent/getUserTTSTones"
UPDATE = "/api/user/agent/update"
DETAIL = "/api/user/agent/detail"
PATHS = (AUTH, GENERATE_ID, CALL_CONFIG, GUIDE_LIST, TONES, UPDATE, DETAIL)

CONTROL_FILE = "call_road.json"
KEY_FILE = "voice_auth.key"
KEY_BYTES = 32
APP_ID = 1600000001
DEFAULT_EXPIRE_SECONDS = 3600
MAX_BODY = 64 * 1024

TONES_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                          "tones.json")
TONE_LISTS = ("ttsTones", "userTtsTones", "onCallTones")
# A voice of espeak-ng as its -v option takes it: a language, then an
# optional variant after "+". Checked, since it becomes an argument.
ESPEAK_VOICE = re.compile(r"^[a-z]{2,3}(-[a-z0-9]{1,8})*(\+[a-z0-9]{1,8})?$")


# What a voice of the one set carries, as the catalogue lists it.
TONE_MEMBERS = ("order", "toneId", "toneName", "tag", "onCallUiType",
                "source", "speed", "gender", "callType", "sample")


def _lists(tones, path):
    """The catalogue ("ttsTones") and the call's voices ("onCallTones") of
    the one set "tones": every voice of it in the catalogue, those with an
    "inCalls" in the call's list too, in the set's order, under the same
    id, source, name and sample. A call voice's "callTag" is its
    catalogue "callType", so a voice chosen outside a call is found in it
    (by id, else by that category)."""
    listed = tones.get("tones")
    if not isinstance(listed, list) or not listed:
        raise ValueError("%s: tones is not a list of voices" % path)
    catalogue, on_call = [], []
    for tone in listed:
        if not isinstance(tone, dict):
            raise ValueError("%s: tones has a voice that is no object: %r"
                             % (path, tone))
        catalogue.append({k: tone.get(k) for k in TONE_MEMBERS})
        calls = tone.get("inCalls")
        if calls is None:
            continue
        if not isinstance(calls, dict) or \
                not isinstance(calls.get("updateOnSelect"), bool):
            raise ValueError("%s: tone %s has an inCalls without "
                             "updateOnSelect" % (path, tone.get("toneId")))
        on_call.append({
            "order": len(on_call) + 1, "toneId": tone.get("toneId"),
            "toneName": tone.get("toneName"), "tag": tone.get("tag"),
            "onCallUiType": tone.get("onCallUiType"),
            "source": tone.get("source"), "speed": tone.get("speed"),
            "callTag": tone.get("callType"), "sample": tone.get("sample"),
            "updateOnSelect": calls["updateOnSelect"]})
    return catalogue, on_call


def load_tones(path=TONES_FILE):
    """The recorded voices of `path`, checked: the one set of voices
    ("tones") that both the catalogue and the call's list are made of, and
    the user's own; every voice has a tone id, an integer source and a
    voice, no voice (id and source) is there twice, and the agent's voice
    is one of them. The answer holds the three lists as the server sends
    them. ValueError names what is wrong."""
    with open(path, encoding="utf-8") as f:
        tones = json.load(f)
    voices = tones.get("voices")
    if not isinstance(voices, dict):
        raise ValueError("%s: no \"voices\"" % path)
    tones["ttsTones"], tones["onCallTones"] = _lists(tones, path)
    seen = set()
    for name in ("ttsTones", "userTtsTones"):
        listed = tones.get(name)
        if not isinstance(listed, list):
            raise ValueError("%s: %s is not a list" % (path, name))
        for tone in listed:
            tone_id, source = tone.get("toneId"), tone.get("source")
            if not isinstance(tone_id, str) or not tone_id or \
                    isinstance(source, bool) or not isinstance(source, int):
                raise ValueError("%s: %s has a tone without an id or "
                                 "source: %r" % (path, name, tone))
            if (tone_id, source) in seen:
                raise ValueError("%s: %s %d is listed twice"
                                 % (path, tone_id, source))
            seen.add((tone_id, source))
            voice = voices.get(tone_id)
            if not isinstance(voice, dict) or \
                    not ESPEAK_VOICE.match(str(voice.get("espeak"))) or \
                    not isinstance(voice.get("pitch"), int) or \
                    not 0 <= voice["pitch"] <= 99 or \
                    not isinstance(voice.get("shift"), (int, float)) or \
                    not 0.5 <= voice["shift"] <= 2.0:
                raise ValueError("%s: tone %s has no usable voice: %r"
                                 % (path, tone_id, voice))
    agent = tones.get("agentTone") or {}
    if (agent.get("toneId"), agent.get("source")) not in seen:
        raise ValueError("%s: the agent's voice %r is in no list"
                         % (path, agent))
    return tones


RECORDED_TONES = load_tones()


def find_tone(tone_id, source):
    """The listed tone of that id and source (the first list that has it),
    None for one no list has."""
    for name in TONE_LISTS:
        for tone in RECORDED_TONES[name]:
            if tone["toneId"] == tone_id and tone["source"] == source:
                return tone
    return None


def voice_of(tone_id, source):
    """{"tone_id", "source", "espeak", "pitch", "shift"} of a listed tone;
    None for a tone no list has."""
    if find_tone(tone_id, source) is None:
        return None
    voice = RECORDED_TONES["voices"][tone_id]
    return {"tone_id": tone_id, "source": source, "espeak": voice["espeak"],
            "pitch": voice["pitch"], "shift": float(voice["shift"])}


def default_voice():
    """The voice of an agent that has not chosen one."""
    agent = RECORDED_TONES["agentTone"]
    return voice_of(agent["toneId"], agent["source"])


GUIDE = [
    {"id": "1", "title": "Plan my day", "query": "Help me plan my day."},
    {"id": "2", "title": "Practise English",
     "query": "Let us practise English conversation."},
    {"id": "3", "title": "Tell a story", "query": "Tell me a short story."},
]

_key_lock = threading.Lock()
_state_lock = threading.Lock()
_call_ids = itertools.count(1)
KEPT = "voices"


def _restored(kept):
    """The kept choices whose voices the lists still have."""
    kept_state.expect(isinstance(kept, dict) and all(
        isinstance(agent, str) and isinstance(tone, list) and
        len(tone) == 2 and isinstance(tone[0], str) and
        kept_state.of_kinds(tone[1:], int) for agent, tone in kept.items()),
        "not agent ids with their voices")
    return {agent: (tone[0], tone[1]) for agent, tone in kept.items()
            if find_tone(tone[0], tone[1]) is not None}


# agent id -> (tone id, source), chosen through the update path.
_agent_tones = kept_state.load(KEPT, _restored) or {}


def auth_key(folder):
    """The stand-in's authorisation key (32 bytes) for the record folder
    `folder`; made there, mode 0600, when missing or damaged."""
    path = os.path.join(folder, KEY_FILE)
    with _key_lock:
        try:
            with open(path, "rb") as f:
                key = f.read()
            if len(key) == KEY_BYTES:
                return key
        except OSError:
            pass
        key = secrets.token_bytes(KEY_BYTES)
        made = "%s.%d.new" % (path, os.getpid())
        fd = os.open(made, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        try:
            os.fchmod(fd, 0o600)
            os.write(fd, key)
        finally:
            os.close(fd)
        try:
            # Made only where there is none: a process that made one first
            # keeps its key, which its signatures already use.
            os.link(made, path)
        except FileExistsError:
            try:
                with open(path, "rb") as f:
                    kept = f.read()
            except OSError:
                kept = b""
            if len(kept) == KEY_BYTES:
                key = kept
            else:
                os.replace(made, path)
        finally:
            if os.path.exists(made):
                os.unlink(made)
        return key


def tiny_id(user_id):
    """The user's fixed tiny id: above 0, the same in every run."""
    digest = hashlib.sha256(b"tiny-id:" + user_id.encode("utf-8")).digest()
    return 1000000 + int.from_bytes(digest[:4], "big")


def signature(key, tiny, expiry):
    """The authentication buffer's text for `tiny` until the epoch second
    `expiry`, signed with `key`."""
    signed = "v1.%d.%d" % (tiny, expiry)
    mac = hmac.new(key, signed.encode("ascii"), hashlib.sha256).hexdigest()
    return "%s.%s" % (signed, mac)


def _control(folder):
    try:
        with open(os.path.join(folder, CONTROL_FILE), encoding="utf-8") as f:
            control = json.load(f)
    except (OSError, ValueError):
        return {}
    return control if isinstance(control, dict) else {}


def _send(handler, status, value=None, text=None):
    body = text.encode("utf-8") if text is not None else \
        json.dumps(value).encode("utf-8")
    handler.send_response(status)
    handler.send_header("Content-Type", "application/json")
    handler.send_header("Content-Length", str(len(body)))
    handler.end_headers()
    handler.wfile.write(body)


def _expire_seconds(control):
    value = control.get("expire_seconds", DEFAULT_EXPIRE_SECONDS)
    if isinstance(value, bool) or not isinstance(value, int) or \
            not 1 <= value <= 7 * 24 * 3600:
        return DEFAULT_EXPIRE_SECONDS
    return value


def _auth_reply(handler, folder, control):
    if not handler.headers.get("X-Token"):
        return 401, {"code": 401, "message": "not signed in"}
    tiny = tiny_id(handler.headers.get("X-ID") or "")
    seconds = _expire_seconds(control)
    expiry = int(time.time()) + seconds
    text = signature(auth_key(folder), tiny, expiry)
    return 200, {"code": 0, "message": "ok", "appId": APP_ID,
                 "tinyId": str(tiny), "expireTime": seconds,
                 "sign": base64.b64encode(text.encode("ascii")).decode()}


def _new_call_id():
    return "vc-%d-%s" % (next(_call_ids), secrets.token_hex(4))


def _agent_tone(agent_id):
    """The listed tone the agent speaks with: its choice, else the
    recorded agent's voice."""
    with _state_lock:
        chosen = _agent_tones.get(agent_id)
    agent = RECORDED_TONES["agentTone"]
    tone_id, source = chosen or (agent["toneId"], agent["source"])
    return find_tone(tone_id, source)


def _call_config(body):
    agent_id = body.get("agentId") if isinstance(body, dict) else None
    if not isinstance(agent_id, str) or not agent_id:
        return 200, {"code": 400, "message": "agentId missing"}
    tone = _agent_tone(agent_id)
    source = tone["source"]
    return 200, {
        "code": 0, "message": "ok",
        "conversation": {"id": "call-conv-" + agent_id},
        "ttsConfig": {"autoplay": False, "toneId": tone["toneId"],
                      "toneName": tone["toneName"], "source": source},
        "voiceCall": {"voice_call_id": _new_call_id(),
                      "toneId": tone["toneId"], "toneName": tone["toneName"],
                      "source": source, "errorCode": 0, "errorMessage": ""},
        "inputControl": _input_control()}


def _input_control():
    return {"phone": {"enable": True, "autoOpen": False,
                      "outerDisplay": True, "supportMvO": False,
                      "mediaType": ["audio"]},
            "videoPhone": {"enable": True, "autoOpen": False,
                           "outerDisplay": True,
                           "mediaType": ["audio", "video"]}}


def _tones(query):
    agent_id = (urllib.parse.parse_qs(query).get("agent_id") or [""])[0]
    tone = _agent_tone(agent_id)
    answer = {"code": 0, "message": "ok"}
    for name in TONE_LISTS + ("grayGuideWords",):
        answer[name] = copy.deepcopy(RECORDED_TONES[name])
    answer["agentTtsTones"] = [{"autoplay": False, "toneId": tone["toneId"],
                                "source": tone["source"],
                                "toneName": tone["toneName"]}]
    return 200, answer


def _update(body):
    if not isinstance(body, dict):
        return 200, {"code": 400, "message": "bad request body"}
    agent_id = body.get("agentId")
    tts = body.get("ttsConfig")
    tone_id = tts.get("toneId") if isinstance(tts, dict) else None
    source = tts.get("source", 0) if isinstance(tts, dict) else 0
    if not isinstance(agent_id, str) or not agent_id or \
            not isinstance(tone_id, str) or not tone_id:
        return 200, {"code": 400, "message": "agentId or toneId missing"}
    if isinstance(source, bool) or not isinstance(source, int):
        return 200, {"code": 400, "message": "source is not a number"}
    if find_tone(tone_id, source) is None:
        return 200, {"code": 1001, "message": "unknown tone"}
    with _state_lock:
        _agent_tones[agent_id] = (tone_id, source)
        kept_state.save(KEPT, {a: list(t) for a, t in _agent_tones.items()})
    return 200, {"code": 0, "message": "ok"}


def _detail(body):
    agent_id = body.get("agentId") if isinstance(body, dict) else None
    if not isinstance(agent_id, str) or not agent_id:
        return 200, {"code": 400, "message": "agentId missing"}
    tone = _agent_tone(agent_id)
    return 200, {"agentId": agent_id,
                 "ttsConfig": {"toneId": tone["toneId"],
                               "toneName": tone["toneName"],
                               "source": tone["source"], "autoPlay": False,
                               "gender": tone.get("gender", "")},
                 "inputControl": _input_control()}


def answer_call_road(handler, record_path, record_lock):
    """Answers and records `handler`'s request when it is one of the call
    road's; False when it is not."""
    split = urllib.parse.urlsplit(handler.path)
    path = split.path
    if path not in PATHS:
        return False
    folder = os.path.dirname(os.path.abspath(record_path))
    try:
        length = int(handler.headers.get("Content-Length") or 0)
    except ValueError:
        length = -1
    entry = {"kind": "call", "time": time.time(), "method": handler.command,
             "path": path,
             "headers": sorted({n.lower() for n in handler.headers.keys()}),
             "body_length": length}
    if length < 0 or length > MAX_BODY:
        with record_lock:
            with open(record_path, "a", encoding="utf-8") as record:
                record.write(json.dumps(entry) + "\n")
        handler.close_connection = True
        _send(handler, 413 if length > MAX_BODY else 400,
              {"code": -1, "message": "bad request body"})
        return True
    raw = handler.rfile.read(length) if length else b""
    try:
        body = json.loads(raw.decode("utf-8")) if raw else None
    except (UnicodeDecodeError, ValueError):
        body = None
    entry["body"] = body
    with record_lock:
        with open(record_path, "a", encoding="utf-8") as record:
            record.write(json.dumps(entry) + "\n")

    control = _control(folder)
    replies = control.get("replies")
    scripted = replies.get(path) if isinstance(replies, dict) else None
    if isinstance(scripted, dict):
        delay = scripted.get("delay_ms", 0)
        if isinstance(delay, (int, float)) and 0 < delay <= 60000:
            time.sleep(delay / 1000.0)
        status = scripted.get("status", 200)
        if isinstance(status, bool) or not isinstance(status, int) or \
                not 100 <= status <= 599:
            status = 500
        if isinstance(scripted.get("text"), str):
            _send(handler, status, text=scripted["text"])
        else:
            _send(handler, status, scripted.get("body", {}))
        return True

    if path == AUTH:
        status, value = _auth_reply(handler, folder, control)
    elif path == GENERATE_ID:
        status, value = 200, {"error": {"code": "0", "message": "ok"},
                              "data": {"voice_call_id": _new_call_id()}}
    elif path == CALL_CONFIG:
        status, value = _call_config(body)
    elif path == GUIDE_LIST:
        status, value = 200, {"code": 0, "message": "ok", "guideList": GUIDE}
    elif path == TONES:
        status, value = _tones(split.query)
    elif path == DETAIL:
        status, value = _detail(body)
    else:
        status, value = _update(body)
    _send(handler, status, value)
    return True
