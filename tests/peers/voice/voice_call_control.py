"""The call-control conversation of the test voice service (voice_peer.py
describes it): the `Frame` types, the configure frame's checks, the
call-control message, and the session's side of the conversation."""

import hashlib
import json
import struct

from voice_wire import frame_type, pb_bytes, pb_fields, pb_message, pb_varint


# ---- The call-control conversation (PROTOCOL.md "The call-control
# conversation"): serialized `Frame` messages of vosket_tavelin.proto, one a
# data frame, read and written here with the protobuf wire rules alone.

CTRL_STREAM = "ai-ctrl-stream"
FRAME_CONFIGURE, FRAME_EOF, FRAME_CLOSE = 0, 2, 3
FRAME_HELLO, FRAME_CALL_CTRL, FRAME_CONFIGURE_OK = 7, 8, 9
# Frame's sub-message field of each type the conversation uses.
FRAME_FIELD = {FRAME_CONFIGURE: 2, FRAME_EOF: 4, FRAME_CLOSE: 5,
               FRAME_HELLO: 9, FRAME_CALL_CTRL: 10, FRAME_CONFIGURE_OK: 11}
# The configure frame's JSON keys, in the order the client writes them;
# "routeenv" only when it has one, "sa_ip" only from a development build.
CONF_KEYS = ["source", "agentid", "appversion", "token", "boundid", "os",
             "toneid", "tonesource", "voicecallid", "subtitle", "voiceshare",
             "routeenv", "streamsubtitle", "istemporary", "projectid",
             "voiceinterrupt", "language", "scenetype", "callmode", "seq",
             "cmdid", "answersubseq", "sa_ip"]
CONF_OPTIONAL = ("routeenv", "sa_ip")
CONF_DECIMAL = ("subtitle", "voiceshare", "streamsubtitle", "istemporary",
                "seq", "cmdid", "answersubseq")
# A call-control message: "ARTC", the big-endian length of its JSON text,
# the text.
CTRL_TAG = b"ARTC"


def frame_bytes(kind, sub=None):
    """A Frame of `kind` with its sub-message's bytes (None: no sub-message
    at all)."""
    out = pb_varint(1 << 3) + pb_varint(kind)
    if sub is not None:
        out += pb_bytes(FRAME_FIELD.get(kind, 10), sub)
    return out


def eof_bytes(status, errmsg=None):
    out = pb_varint(4 << 3) + pb_varint(status)
    if errmsg is not None:
        out += pb_bytes(5, errmsg.encode("utf-8"))
    return out


def ctrl_message(text):
    body = text.encode("utf-8")
    return CTRL_TAG + struct.pack(">I", len(body)) + body


def check_configure(sub):
    """The verdicts on a configure frame's fields, without their contents
    (the JSON carries the user's token)."""
    fields = pb_message(pb_fields(sub))
    verdict = {}
    for name, number in (("usr_id", 3), ("trace_id", 13)):
        value = fields.get(number)
        verdict[name] = "missing" if value is None else \
            ("empty" if not value else "ok")
    verdict["backend_addr"] = 22 in fields
    verdict["audio_player"] = bool(fields.get(29, 0))
    conf = fields.get(21)
    missing, not_text, not_decimal, unknown = [], [], [], []
    if conf is None:
        verdict["conf_json"] = "missing"
    elif not isinstance(conf, bytes):
        verdict["conf_json"] = "not json"
    else:
        try:
            conf = json.loads(conf.decode("utf-8"))
            verdict["conf_json"] = "ok" if isinstance(conf, dict) else \
                "not an object"
        except (UnicodeDecodeError, ValueError):
            verdict["conf_json"] = "not json"
    if verdict["conf_json"] == "ok":
        keys = list(conf)
        for key in CONF_KEYS:
            if key not in conf:
                if key not in CONF_OPTIONAL:
                    missing.append(key)
            elif not isinstance(conf[key], str):
                not_text.append(key)
            elif key in CONF_DECIMAL and \
                    not conf[key].lstrip("-").isdigit():
                not_decimal.append(key)
        unknown = [k for k in keys if k not in CONF_KEYS]
        known = [k for k in keys if k in CONF_KEYS]
        verdict["in_order"] = known == [k for k in CONF_KEYS if k in known]
        verdict["routeenv"] = "routeenv" in conf
        verdict["sa_ip"] = "sa_ip" in conf
        # A mode name, nothing of the user's.
        verdict["callmode"] = conf.get("callmode")
        verdict["token_length"] = len(conf.get("token") or "") \
            if isinstance(conf.get("token"), str) else None
    verdict.update(missing_keys=missing, not_text=not_text,
                   not_decimal=not_decimal, unknown_keys=unknown)
    verdict["ok"] = verdict["usr_id"] == "ok" and \
        verdict["trace_id"] == "ok" and verdict["conf_json"] == "ok" and \
        not (missing or not_text or not_decimal)
    return verdict


class CallControl:
    """The service's side of one session's call-control conversation."""

    def __init__(self):
        self.replies = 0  # reply streams named so far, for their suffix
        self.echo = False
        self.answer_configure = True
        self.hello_on_enable = True


class CallControlConversation:
    """The session's side of the call-control conversation (a part of
    Session, whose state it shares)."""

    # The call-control conversation.

    def ctrl_reply(self):
        with self.lock:
            stream = self.client_streams.get(CTRL_STREAM)
            return stream.reply.id if stream and stream.reply else None

    def ctrl_send(self, kind, sub=None, raw=None):
        """Sends a frame (or `raw` bytes) on the call-control reply stream;
        its id, None when there is none."""
        reply = self.ctrl_reply()
        if reply is None:
            return None
        payload = raw if raw is not None else frame_bytes(kind, sub)
        self.data_out(reply, payload)
        self.record("ctrl_out", stream=reply, type=kind, length=len(payload))
        return reply

    def ctrl_in(self, payload):
        entry = {"length": len(payload)}
        try:
            frame = pb_message(pb_fields(payload))
            kind = frame_type(frame)
        except ValueError as error:
            self.record("ctrl_in", type=None, parsed=False,
                        error=str(error), **entry)
            return
        entry["type"] = kind
        subs = sorted(n for n, v in frame.items()
                      if n != 1 and isinstance(v, bytes))
        entry["sub_messages"] = subs
        answer = None
        try:
            if kind == FRAME_CONFIGURE:
                entry["verdict"] = check_configure(frame.get(2, b""))
                if entry["verdict"]["ok"] and self.ctrl.answer_configure:
                    answer = (FRAME_CONFIGURE_OK, b"")
            elif kind == FRAME_CALL_CTRL:
                data = pb_message(pb_fields(frame.get(10, b""))).get(1, b"")
                if not isinstance(data, bytes):
                    raise ValueError("call-control data not bytes")
                entry["data_length"] = len(data)
                entry["data_sha256"] = hashlib.sha256(data).hexdigest()
                head_ok = len(data) >= 8 and data[:4] == CTRL_TAG and \
                    struct.unpack_from(">I", data, 4)[0] == len(data) - 8
                entry["header_ok"] = head_ok
                if self.ctrl.echo:
                    answer = (FRAME_CALL_CTRL, pb_bytes(1, data))
            elif kind == FRAME_CLOSE:
                # The call's close: field 10 present and empty, no
                # FrameClose.
                entry["verdict"] = {"ok": frame.get(10) == b"" and
                                    5 not in frame}
        except ValueError as error:
            entry["error"] = str(error)
        self.record("ctrl_in", parsed=True, **entry)
        if answer is not None:
            self.ctrl_send(*answer)
        if self.call is not None:
            self.call.ctrl_in(kind, frame, entry)
