#!/usr/bin/env python3
"""A call up to its first sound, made by a plain client: the channel's
authorisation, a call id and the call configuration (plain_call_client.py's
requests), the voice service's join on its WebSocket, the call's audio and
control streams, the control stream's configure and "startCall"; the
greeting's Opus packets on the media leg are decrypted, decoded with
libopus and played with pacat, as they arrive, into the sound server's sink.

  plain_first_audio_client.py --port N --ca CA.pem --sink SINK
                              [--agent chat] [--play-ms 1500]

The sound server is the one of the environment (PULSE_SERVER). Prints one
JSON line: {"ok", "start_wall_ns" (the wall clock when the timed part
began), "joined_ms", "configured_ms", "first_packet_ms", "first_write_ms"
(the first decoded frame written to pacat), each from the start}, and
"error" when a step failed. The interpreter's start, the imports and the
player's start come before the clock starts.
"""

import argparse
import base64
import http.client
import json
import os
import random
import socket
import ssl
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PEERS = os.path.join(HERE, "..", "..", "tests", "peers")
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(PEERS, "voice"))
sys.path.insert(0, PEERS)

import opus_audio  # noqa: E402
import plain_call_client  # noqa: E402
import srtp  # noqa: E402
import voice_peer_fixture as voice_peer_test  # noqa: E402

AUDIO_STREAM = "ai-audio-stream"
CTRL_STREAM = "ai-ctrl-stream"
FRAME_CONFIGURE_OK = 9
TIMEOUT = 10.0
# The configure frame's settings, in the order the service checks them;
# the token is the channel's own.
CONF = dict(voice_peer_test.CONF, agentid="chat", toneid="", tonesource="0",
            voicecallid="", projectid="", scenetype="", seq="0",
            cmdid="0", answersubseq="-1")


class Control(voice_peer_test.WsClient):
    """The control leg on the stand-in's TLS port, upgraded on its voice
    path."""

    def __init__(self, port, context):
        raw = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock = context.wrap_socket(raw, server_hostname="127.0.0.1")
        self.buf = b""
        self.pending = []
        self.pongs = []
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((
            "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
            "Upgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Protocol: %s\r\n\r\n" %
            (plain_call_client.VOICE_PATH, port, key,
             plain_call_client.SUBPROTOCOL)).encode())
        while b"\r\n\r\n" not in self.buf:
            data = self.sock.recv(4096)
            if not data:
                raise RuntimeError("no answer to the upgrade")
            self.buf += data
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 101"):
            raise RuntimeError("upgrade answered: %r" % head.split(b"\r\n")[0])

    def send_data(self, stream, seq, payload):
        name = stream.encode()
        self.send_binary(struct.pack(">BBH", 1, 1, len(name)) + name +
                         struct.pack(">I", seq) + payload)

    def data_of(self, stream):
        """The payload of the next data frame on `stream`."""
        while True:
            data = self.next(binary=True)
            length = struct.unpack_from(">H", data, 2)[0]
            if data[4:4 + length].decode() == stream:
                return data[8 + length:]


def stream_add(stream_id, kind, ssrc=None):
    message = {"op": "stream.add", "id": stream_id, "type": kind,
               "source_type": 0, "direct": 0, "up_only": False,
               "reliable": kind == 3, "fourcc": 544694642 if kind == 3 else 0}
    if ssrc is not None:
        message.update(ssrc=ssrc, channels=1)
    return message


def receiver_report(context, ssrc):
    """An SRTCP receiver report with SDES, as a client sends on `joined`:
    the service learns the client's media address from it."""
    rr = struct.pack(">BBHI", 0x80, 201, 1, ssrc)
    cname = b"plain"
    chunk = struct.pack(">I", ssrc) + bytes([1, len(cname)]) + cname + b"\0"
    chunk += b"\0" * (-len(chunk) % 4)
    sdes = struct.pack(">BBH", 0x81, 202, len(chunk) // 4) + chunk
    return context.protect_rtcp(rr + sdes)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--ca", required=True)
    parser.add_argument("--sink", required=True)
    parser.add_argument("--agent", default="chat")
    parser.add_argument("--play-ms", type=int, default=1500)
    args = parser.parse_args()

    player = subprocess.Popen(
        ["pacat", "--playback", "--raw", "--format=s16le", "--rate=48000",
         "--channels=1", "--latency-msec=20", "-d", args.sink],
        stdin=subprocess.PIPE)
    out = {"ok": False}
    start = time.perf_counter()
    out["start_wall_ns"] = time.time_ns()

    def mark(name):
        out[name] = (time.perf_counter() - start) * 1000.0

    control = media = None
    try:
        context = ssl.create_default_context(cafile=args.ca)
        connection = http.client.HTTPSConnection("127.0.0.1", args.port,
                                                 context=context,
                                                 timeout=TIMEOUT)
        auth = plain_call_client.post(connection, plain_call_client.AUTH, {})
        if auth.get("code") != 0 or not auth.get("sign"):
            raise RuntimeError("no authorisation")
        plain_call_client.post(connection, plain_call_client.GENERATE_ID,
                               {"agentId": args.agent})
        plain_call_client.post(connection, plain_call_client.CALL_CONFIG,
                               {"agentId": args.agent})
        connection.close()

        control = Control(args.port, ssl.create_default_context(
            cafile=args.ca))
        client_key = os.urandom(30)
        ssrc = random.randrange(1 << 16, 1 << 31)
        control.send_json(voice_peer_test.join_message(
            auth["tinyId"], ssrc, client_key,
            base64.b64decode(auth["sign"])))
        joined = control.next()
        if joined.get("op") != "joined":
            raise RuntimeError("join answered: %r" % joined)
        mark("joined_ms")
        media = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        media.bind(("127.0.0.1", 0))
        media.settimeout(TIMEOUT)
        port = ("127.0.0.1", joined["media"]["port"])
        outbound = srtp.Context(client_key)
        inbound = srtp.Context(base64.b64decode(joined["srtp"]["key"]))
        media.sendto(receiver_report(outbound, ssrc), port)

        control.send_json(stream_add(AUDIO_STREAM, 1, ssrc))
        control.send_json(stream_add(CTRL_STREAM, 3))
        replies = {}
        while CTRL_STREAM not in replies:
            added = control.next("stream.added")
            replies[added.get("reply_to")] = added["id"]
        for stream in (AUDIO_STREAM, CTRL_STREAM):
            control.send_json({"op": "stream.enable", "id": stream,
                               "enabled": True})
        reply = replies[CTRL_STREAM]
        control.data_of(reply)  # the hello
        trace = "plain-%d" % out["start_wall_ns"]
        conf = dict(CONF, token=auth["sign"], agentid=args.agent)
        control.send_data(CTRL_STREAM, 0, voice_peer_test.configure(
            conf, usr=b"plain-client-user", trace=trace.encode()))
        answer = control.data_of(reply)
        if voice_peer_test.read_fields(answer).get(1) != FRAME_CONFIGURE_OK:
            raise RuntimeError("the configure was refused")
        mark("configured_ms")
        start_call = json.dumps({"intent": "startCall", "data": {
            "seq": "1", "cmdId": "1", "sessionId": trace,
            "bgmOption": "0", "needgreeting": "1"}}).encode()
        control.send_data(CTRL_STREAM, 1, voice_peer_test.frame(
            8, voice_peer_test.field(10, voice_peer_test.field(
                1, voice_peer_test.ctrl_data(start_call)))))

        decoder = opus_audio.Decoder(1)
        first = None
        while first is None or \
                (time.perf_counter() - first) * 1000.0 < args.play_ms:
            data, _ = media.recvfrom(4096)
            if 192 <= data[1] <= 223:
                continue  # the service's RTCP
            plain, _ = inbound.unprotect_rtp(data)
            header = 12 + 4 * (plain[0] & 0x0F)
            pcm = decoder.decode(plain[header:])
            if first is None:
                first = time.perf_counter()
                mark("first_packet_ms")
            player.stdin.write(pcm.tobytes())
            player.stdin.flush()
            if "first_write_ms" not in out:
                mark("first_write_ms")
        out["ok"] = True
    except Exception as error:  # noqa: BLE001 - reported to the benchmark
        out["error"] = repr(error)
    finally:
        if control is not None:
            try:
                control.send_close()
            except OSError:
                pass
            control.close()
        if media is not None:
            media.close()
        player.stdin.close()
        player.wait()
    sys.stdout.write(json.dumps(out) + "\n")
    return 0 if out["ok"] else 1


if __name__ == "__main__":
    sys.exit(main())
