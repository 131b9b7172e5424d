"""The user-assets module of the stand-in's long connection: the request
"get_user_tts_tones" of module "user_assets" (GetUserTTSTonesReq, the agent
id) answered with a GetUserTTSTonesRsp holding the same voice lists as the
call road's GET /api/user/agent/getUserTTSTones for that agent (see
call_road.py), and the error {"code": "0", "message": "ok"}.

"user_assets.json" beside the request record, read afresh for every
request, may change the answer:

  {"get_user_tts_tones": {"silent": true}          no reply at all
                         {"status": N}            a reply head with status N
                                                  and no body
                         {"body_hex": "..."}      these bytes as the body
                         {"rsp": {...}}}          this GetUserTTSTonesRsp, in
                                                  protobuf's JSON form

Each request is appended to the record as {"kind": "user_assets", "time",
"cmd", "msg_id", "agent_id"}: the body holds only the agent id.
"""

import json
import os
import sys
import time
import urllib.parse

import call_road

MODULE = "user_assets"
TONES = "get_user_tts_tones"
CONTROL_FILE = "user_assets.json"


def _control(folder):
    try:
        with open(os.path.join(folder, CONTROL_FILE), encoding="utf-8") as f:
            control = json.load(f)
    except (OSError, ValueError):
        return {}
    return control if isinstance(control, dict) else {}


def _catalogue(pb, json_format, agent_id):
    """The call road's voice lists for `agent_id` as the reply message."""
    _, answer = call_road._tones(
        "agent_id=" + urllib.parse.quote(agent_id, safe=""))
    rsp = pb.GetUserTTSTonesRsp()
    # The road's keys are the messages' JSON names; its "code" and
    # "message" are the API envelope's and have no field here.
    json_format.ParseDict(answer, rsp, ignore_unknown_fields=True)
    rsp.error.code = str(answer.get("code", 0))
    rsp.error.message = str(answer.get("message", ""))
    return rsp


def answer(head, body, record_path, record_lock):
    """(reply body or None for no reply, status) for a request of this
    module; None for any other request."""
    if head.module != MODULE or head.cmd != TONES:
        return None
    # The long connection's peer has put the generated modules on the path.
    import get_user_tts_tones_pb2 as pb
    from google.protobuf import json_format
    from google.protobuf.message import DecodeError

    try:
        agent_id = pb.GetUserTTSTonesReq.FromString(body).agent_id
    except DecodeError:
        agent_id = None
    with record_lock:
        with open(record_path, "a", encoding="utf-8") as record:
            record.write(json.dumps({
                "kind": "user_assets", "time": time.time(), "cmd": head.cmd,
                "msg_id": head.msg_id, "agent_id": agent_id}) + "\n")

    folder = os.path.dirname(os.path.abspath(record_path))
    scripted = _control(folder).get(TONES)
    if isinstance(scripted, dict):
        if scripted.get("silent"):
            return None, 0
        status = scripted.get("status")
        if isinstance(status, int) and not isinstance(status, bool):
            return b"", status
        if isinstance(scripted.get("body_hex"), str):
            try:
                return bytes.fromhex(scripted["body_hex"]), 0
            except ValueError:
                pass
        if isinstance(scripted.get("rsp"), dict):
            try:
                rsp = json_format.ParseDict(scripted["rsp"],
                                            pb.GetUserTTSTonesRsp())
                return rsp.SerializeToString(), 0
            except json_format.ParseError as error:
                sys.stderr.write("user_assets.json: %s\n" % error)

    if agent_id is None:
        rsp = pb.GetUserTTSTonesRsp()
        rsp.error.code = "400"
        rsp.error.message = "bad request body"
        return rsp.SerializeToString(), 0
    try:
        return _catalogue(pb, json_format, agent_id).SerializeToString(), 0
    except json_format.ParseError as error:
        # A recording the message cannot hold is the stand-in's fault, said
        # as the server says its own.
        sys.stderr.write("user_assets: voice lists: %s\n" % error)
        rsp = pb.GetUserTTSTonesRsp()
        rsp.error.code = "500"
        rsp.error.message = "internal error"
        return rsp.SerializeToString(), 0
