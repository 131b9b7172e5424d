#!/usr/bin/env python3
"""The server side of the long connection's frame, for the channel tests.

  lc_peer.py --dir DIR --proto-py GEN [--cert CERT --key KEY]

Listens on 127.0.0.1 (TLS with --cert/--key, plain TCP otherwise, as behind
the QUIC relay of tests/peers/quic_echo) and prints "PORT n CONTROL m" on
one line. Each accepted connection reads DIR/plan.json afresh:

  {"auth": {"code": 0, "message": "", "timestamp": 0, "client_ip": "",
            "connect_id": "", "status": 0, "garbage": false, "silent": false},
   "token": "...",                  the token the client should present
   "pong": {"answer": -1, "then": "silence" | "other_id" | "status",
            "status": 1, "heart_interval": 0, "timestamp": 0},
   "pushes": [{"cmd": "...", "body_hex": "", "msg_id": "...",
               "need_ack": false, "delay_ms": 0}],   sent after auth
   "raw": [{"hex": "...", "delay_ms": 0}],            sent after auth
   "close_after_ms": N,             close N ms after accepting
   "echo_requests": true,           answer other requests with their body
   "update_meta": {"code": 0, "message": ""}}   answer "update-meta"

"answer" is how many pings get a pong (-1: all); later pings get what "then"
says. A control connection takes one JSON command a line: {"push": {...}}
sends a push on the latest connection at once, {"close": true} closes it,
{"burst": {"cmd": "...", "count": N, "size": S, "prefix": "..."}} writes N
pushes of S body bytes (msg_ids prefix0, prefix1 ...), each body starting
with the CLOCK_MONOTONIC nanoseconds of its write as 8 big-endian bytes.

Every frame received is appended to DIR/frames.jsonl: the seven head
fields, the body length, the message parsed from the body and, for
"auth-bind", "token_ok" (the token compared with the plan's). The token,
the device key and the bus-parameter digest are never written. Every
connection the client ends (or that breaks) adds a line to DIR/ends.jsonl
once all it carried is in frames.jsonl.
"""

import argparse
import json
import os
import socket
import ssl
import struct
import sys
import threading
import time

SECRETS = ("token", "uskey", "bus_params_md5")
MAGIC = 0x86BB


def no_delay(sock):
    """Frames go out as written: a frame written in pieces (TLS records, a
    head and its body) must not wait for the client's delayed ACK."""
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)


class Peer:
    def __init__(self, args):
        sys.path.insert(0, args.proto_py)
        global pb, json_format
        import conn_common_pb2 as pb  # noqa: E402
        from google.protobuf import json_format  # noqa: E402
        self.dir = args.dir
        self.tls = None
        if args.cert:
            self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.tls.load_cert_chain(args.cert, args.key)
        self.log_lock = threading.Lock()
        self.latest = None
        self.latest_lock = threading.Lock()

    def plan(self):
        try:
            with open(os.path.join(self.dir, "plan.json")) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def record(self, entry):
        entry["at_ms"] = int(time.monotonic() * 1000)
        with self.log_lock:
            with open(os.path.join(self.dir, "frames.jsonl"), "a") as f:
                f.write(json.dumps(entry) + "\n")

    def answer(self, head, body):
        """A request a subclass answers itself: (reply body, or None for no
        reply, and status); None leaves it to the plan."""
        return None

    def record_end(self):
        with self.log_lock:
            with open(os.path.join(self.dir, "ends.jsonl"), "a") as f:
                f.write(json.dumps({"at_ms": int(time.monotonic() * 1000)}) +
                        "\n")

    def serve(self, listener):
        while True:
            try:
                sock, _ = listener.accept()
            except OSError:
                return
            no_delay(sock)
            threading.Thread(target=self.connection, args=(sock,),
                             daemon=True).start()

    def control(self, listener):
        while True:
            try:
                sock, _ = listener.accept()
            except OSError:
                return
            no_delay(sock)
            with sock, sock.makefile("rw") as f:
                for line in f:
                    try:
                        command = json.loads(line)
                    except ValueError:
                        continue
                    with self.latest_lock:
                        conn = self.latest
                    if conn and "push" in command:
                        conn.push(command["push"])
                    if conn and command.get("close"):
                        conn.close()
                    if conn and "burst" in command:
                        conn.burst(command["burst"])
                    f.write("ok\n")
                    f.flush()

    def connection(self, sock):
        if self.tls:
            try:
                sock = self.tls.wrap_socket(sock, server_side=True)
            except (ssl.SSLError, OSError):
                # Ended during the handshake: nothing it carried is a frame.
                sock.close()
                self.record_end()
                return
        conn = Connection(self, sock, self.plan())
        with self.latest_lock:
            self.latest = conn
        conn.run()


class Connection:
    def __init__(self, peer, sock, plan):
        self.peer = peer
        self.sock = sock
        self.plan = plan
        self.send_lock = threading.Lock()
        self.pings = 0
        self.closed = False
        if "close_after_ms" in plan:
            self.later(plan["close_after_ms"], self.close)

    def later(self, delay_ms, fn, *args):
        timer = threading.Timer(delay_ms / 1000.0, fn, args)
        timer.daemon = True
        timer.start()

    def send_raw(self, data):
        with self.send_lock:
            if self.closed:
                return
            try:
                self.sock.sendall(data)
            except OSError:
                pass

    def send(self, cmd_type, cmd, msg_id, body=b"", status=0, need_ack=False,
             module=""):
        head = pb.Head(cmd_type=cmd_type, cmd=cmd, msg_id=msg_id,
                       status=status, need_ack=need_ack, module=module)
        h = head.SerializeToString()
        self.send_raw(struct.pack(">HHI", MAGIC, len(h), len(body)) + h + body)

    def push(self, p):
        self.send(2, p.get("cmd", ""), p.get("msg_id", ""),
                  bytes.fromhex(p.get("body_hex", "")),
                  need_ack=p.get("need_ack", False))

    def burst(self, b):
        size = max(8, b.get("size", 8))
        pad = b"\0" * (size - 8)
        cmd = b.get("cmd", "")
        prefix = b.get("prefix", "")
        gap = b.get("gap_us", 0) / 1e6
        for i in range(b.get("count", 1)):
            if gap and i:
                time.sleep(gap)
            head = pb.Head(cmd_type=2, cmd=cmd,
                           msg_id=prefix + str(i)).SerializeToString()
            frame_head = struct.pack(">HHI", MAGIC, len(head), size) + head
            with self.send_lock:
                if self.closed:
                    return
                stamp = struct.pack(">Q", time.monotonic_ns())
                try:
                    self.sock.sendall(frame_head + stamp + pad)
                except OSError:
                    return

    def close(self):
        with self.send_lock:
            if self.closed:
                return
            self.closed = True
            try:
                self.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.sock.close()

    def run(self):
        buf = b""
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                data = b""
            if not data:
                self.close()
                self.peer.record_end()
                return
            buf += data
            while len(buf) >= 8:
                magic, hlen, blen = struct.unpack(">HHI", buf[:8])
                if magic != MAGIC:
                    self.peer.record({"error": "bad magic"})
                    self.close()
                    return
                if len(buf) < 8 + hlen + blen:
                    break
                head = pb.Head.FromString(buf[8:8 + hlen])
                body = buf[8 + hlen:8 + hlen + blen]
                buf = buf[8 + hlen + blen:]
                self.frame(head, body)

    def frame(self, head, body):
        entry = {
            "cmd_type": head.cmd_type, "cmd": head.cmd,
            "seq_no": head.seq_no, "msg_id": head.msg_id,
            "module": head.module, "need_ack": head.need_ack,
            "status": head.status, "body_len": len(body),
        }
        if head.cmd == "auth-bind" and head.cmd_type == 0:
            req = pb.AuthBindReq.FromString(body)
            message = json_format.MessageToDict(
                req, preserving_proto_field_name=True)
            for part in message.values():
                if isinstance(part, dict):
                    for key in SECRETS:
                        part.pop(key, None)
            entry["message"] = message
            entry["token_ok"] = req.auth_info.token == self.plan.get("token")
            entry["device_secrets_ok"] = (
                req.device_info.uskey == self.plan.get("uskey") and
                req.device_info.bus_params_md5 == self.plan.get("md5"))
            self.peer.record(entry)
            self.auth(head)
            return
        if head.cmd == "update-meta" and head.cmd_type == 0:
            req = pb.UpdateMetaReq.FromString(body)
            entry["meta"] = {m.key: m.value for m in req.meta_infos}
        self.peer.record(entry)
        if head.cmd_type != 0:
            return
        own = self.peer.answer(head, body)
        if own is not None:
            reply, status = own
            if reply is not None:
                self.send(1, head.cmd, head.msg_id, reply, status=status,
                          module=head.module)
            return
        if head.cmd == "ping":
            self.pong(head)
        elif head.cmd == "update-meta" and "update_meta" in self.plan:
            answer = self.plan["update_meta"]
            rsp = pb.UpdateMetaRsp(code=answer.get("code", 0),
                                   message=answer.get("message", ""))
            self.send(1, head.cmd, head.msg_id, rsp.SerializeToString())
        elif self.plan.get("echo_requests"):
            self.send(1, head.cmd, head.msg_id, body)

    def auth(self, head):
        auth = self.plan.get("auth", {})
        if auth.get("silent"):
            return
        if auth.get("status"):
            self.send(1, head.cmd, head.msg_id, status=auth["status"])
            return
        if auth.get("garbage"):
            self.send(1, head.cmd, head.msg_id, b"\xff\xff")
            return
        rsp = pb.AuthBindRsp(code=auth.get("code", 0),
                             message=auth.get("message", ""),
                             connect_id=auth.get("connect_id", ""),
                             timestamp=auth.get("timestamp", 0),
                             client_ip=auth.get("client_ip", ""))
        self.send(1, head.cmd, head.msg_id, rsp.SerializeToString())
        if rsp.code != 0:
            return
        for p in self.plan.get("pushes", []):
            self.later(p.get("delay_ms", 0), self.push, p)
        for r in self.plan.get("raw", []):
            self.later(r.get("delay_ms", 0), self.send_raw,
                       bytes.fromhex(r["hex"]))

    def pong(self, head):
        self.pings += 1
        plan = self.plan.get("pong", {})
        answer = plan.get("answer", -1)
        rsp = pb.PingRsp(heart_interval=plan.get("heart_interval", 0),
                         timestamp=plan.get("timestamp", 0))
        body = rsp.SerializeToString()
        if answer < 0 or self.pings <= answer:
            self.send(1, "ping", head.msg_id, body)
            return
        then = plan.get("then", "silence")
        if then == "other_id":
            self.send(1, "ping", "x" + head.msg_id[1:], body)
        elif then == "status":
            self.send(1, "ping", head.msg_id, body,
                      status=plan.get("status", 1))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--proto-py", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    peer = Peer(args)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    control = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    control.bind(("127.0.0.1", 0))
    control.listen(4)
    threading.Thread(target=peer.control, args=(control,), daemon=True).start()
    threading.Thread(target=peer.serve, args=(listener,), daemon=True).start()
    sys.stdout.write("PORT %d CONTROL %d\n" % (listener.getsockname()[1],
                                               control.getsockname()[1]))
    sys.stdout.flush()
    # Ends with the test: its standard input closes, or SIGTERM.
    try:
        sys.stdin.read()
    except (OSError, KeyboardInterrupt):
        pass


if __name__ == "__main__":
    main()
