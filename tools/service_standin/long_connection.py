"""The stand-in's long connection: TLS on a second port of 127.0.0.1 with
the stand-in's certificate, framed and answered by the long connection's
test peer (tests/peers/long_connection/lc_peer.py).

It takes any token, answers "auth-bind", "ping", "update-meta" and the
user-assets requests (user_assets_road.py), and after each authentication
sends the directed pushes of the pushes fixture. A
control port takes one JSON command a line ({"push": {...}}, {"close":
true}) for the latest connection, and the stand-in's roads push to it
with push_directed(). Every frame received is appended to the
stand-in's request record as {"kind": "long_connection", the head fields,
"body_len"}: never a body, so never a token.
"""

import json
import os
import socket
import ssl
import sys
import threading

HEAD_FIELDS = ("cmd_type", "cmd", "seq_no", "msg_id", "module", "need_ack",
               "status", "body_len")


def _varint(value):
    out = bytearray()
    while value >= 0x80:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def directed_push_hex(push_type, content):
    """The DirectedPush message (field 1 the type, field 2 the content)."""
    text = content if isinstance(content, str) else json.dumps(content)
    data = text.encode("utf-8")
    body = b"\x08" + _varint(push_type) + b"\x12" + _varint(len(data)) + data
    return body.hex()


# The peer of start(), for the roads' own pushes.
_peer = None


def push_directed(push_type, content, msg_id):
    """Sends a directed push to the latest connection; whether there was
    one to send it on."""
    peer = _peer
    if peer is None:
        return False
    with peer.latest_lock:
        conn = peer.latest
    if not conn:
        return False
    conn.push({"cmd": "directed", "msg_id": msg_id,
               "body_hex": directed_push_hex(push_type, content)})
    return True


def load_pushes(path):
    with open(path, encoding="utf-8") as f:
        fixture = json.load(f)
    pushes = []
    for p in fixture.get("pushes", []):
        pushes.append({"cmd": p.get("cmd", "directed"),
                       "msg_id": p.get("msg_id", ""),
                       "body_hex": directed_push_hex(p["type"], p["content"]),
                       "delay_ms": p.get("delay_ms", 0)})
    return pushes


def start(cert, key, record_path, record_lock, proto_py, pushes_path,
          repo_root):
    """Listens and serves on daemon threads; returns (port, control port)."""
    sys.path.insert(0, os.path.join(repo_root, "tests", "peers",
                                    "long_connection"))
    import lc_peer
    import user_assets_road

    pushes = load_pushes(pushes_path) if pushes_path else []

    class StandinPeer(lc_peer.Peer):
        def plan(self):
            # Every token is accepted: the plan's token only marks
            # "token_ok" in the record, which the stand-in does not keep.
            return {"pushes": pushes, "update_meta": {"code": 0,
                                                      "message": "ok"}}

        def answer(self, head, body):
            return user_assets_road.answer(head, body, record_path,
                                           record_lock)

        def record(self, entry):
            line = {"kind": "long_connection"}
            for field in HEAD_FIELDS:
                if field in entry:
                    line[field] = entry[field]
            with record_lock:
                with open(record_path, "a", encoding="utf-8") as f:
                    f.write(json.dumps(line) + "\n")

    class Args:
        pass

    args = Args()
    args.proto_py = proto_py
    args.dir = os.path.dirname(os.path.abspath(record_path))
    args.cert = None
    args.key = None
    peer = StandinPeer(args)
    global _peer
    _peer = peer
    peer.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    peer.tls.minimum_version = ssl.TLSVersion.TLSv1_2
    peer.tls.load_cert_chain(cert, key)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    control = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    control.bind(("127.0.0.1", 0))
    control.listen(4)
    threading.Thread(target=peer.serve, args=(listener,), daemon=True).start()
    threading.Thread(target=peer.control, args=(control,),
                     daemon=True).start()
    return listener.getsockname()[1], control.getsockname()[1]
