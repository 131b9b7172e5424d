"""A session of the test voice service (voice_peer.py): its streams, both
the client's and the service's, its keys, its media port and the state of
its conversations; each conversation's methods come from its own module."""

import hashlib
import os
import random
import secrets
import socket
import threading
import time

import opus_audio
import srtp
import vp8_video

from voice_wire import (AUDIO, DATA, RECEIVE_ONLY, RECORDED_DROPS,
                        REMOVED_VIDEO, RUNNING, STARTING, STOPPED,
                        STREAM_LIMIT, VIDEO, data_frame, id_ok, uint,
                        video_announcement)
from voice_call_control import (CTRL_STREAM, FRAME_HELLO, CallControl,
                                CallControlConversation)
from voice_synthesis import TTS_PREFIX, SynthesisConversation
from voice_recognition import ASR_STREAM, RecognitionConversation
from voice_media import MediaLeg


class ClientStream:
    """A stream the client announced (it sends on it)."""

    def __init__(self, stream_id, kind, ssrc, up_only, message):
        self.id = stream_id
        self.type = kind
        self.ssrc = ssrc
        self.up_only = up_only
        self.announced = message
        self.enabled = True
        self.state = None
        self.reply = None
        # Data.
        self.next_seq = 0
        self.frames = 0
        # Audio receiver statistics (RFC 3550 A.1, A.3, A.8).
        self.decoder = opus_audio.Decoder(1) if kind == AUDIO else None
        self.video = None  # a vp8_video.VideoReceiver on a video stream
        self.received = 0
        self.base_index = None
        self.max_index = None
        self.expected_prior = 0
        self.received_prior = 0
        self.jitter = 0.0
        self.transit = None
        self.last_decoded = None
        self.fec = 0
        self.concealed = 0
        self.late = 0
        self.decode_errors = 0
        self.wrong_pt = 0
        self.markers = 0
        # The latest non-silent frames, up to a second; a second of silence
        # forgets them, so that a stream that fell silent measures silent.
        self.recent = []
        self.quiet_run = 0  # silent frames since the last sound
        # The samples of every decoded frame (concealed ones too) and the
        # sum of their squares: the difference of two reports is the level
        # of what came between them, where "rms" weighs only the frames
        # that sounded and keeps even one of them for a second.
        self.heard_samples = 0
        self.heard_energy = 0
        self.onset = None  # an armed onset watch (Onset)
        self.last_sr = None  # (middle NTP bits, monotonic arrival)


class ServerStream:
    """A stream the service sends on."""

    def __init__(self, stream_id, kind, ssrc, reply_to):
        self.id = stream_id
        self.type = kind
        self.ssrc = ssrc
        self.reply_to = reply_to
        self.seq = random.getrandbits(16)
        self.ts = random.getrandbits(32)
        self.sent = 0
        self.octets = 0
        self.dropped = 0
        self.next_data_seq = 0
        self.tone = None
        self.report = None  # the client's latest report block about it
        self.codec = None  # "opus" on a data stream of audio chunks
        self.next_dialogue = 0
        self.speech = None  # stops the speech being sent


class Session(CallControlConversation, SynthesisConversation,
              RecognitionConversation, MediaLeg):
    """One joined session; every part's state is kept here."""

    def __init__(self, peer, conn, join, client_key):
        self.peer = peer
        self.conn = conn
        self.id = secrets.token_hex(8)
        self.lock = threading.RLock()
        self.ended = False
        self.join_ssrc = uint(join.get("ssrc"), 32) or 0
        self.identifier = str(join.get("identifier"))
        self.inbound = srtp.Context(client_key)
        self.server_key = secrets.token_bytes(30)
        self.outbound = srtp.Context(self.server_key)
        self.ssrc_base = random.getrandbits(32) & 0x7FFFFFF0
        if self.ssrc_base <= self.join_ssrc < self.ssrc_base + 64:
            self.ssrc_base ^= 0x40000000
        self.client_streams = {}
        self.by_ssrc = {}
        self.server_streams = {}
        self.server_audio = 0
        self.video_streams = 0  # the session's video streams so far
        self.removed_video = []  # the latest removed ones, for the report
        self.remote = None
        self.loss = {"in": None, "out": None}
        self.delay = {"in": None, "out": None}
        self.echo = False
        # "stop_media": nothing goes out on the media port while set.
        self.media_stopped = False
        self.ctrl = CallControl()
        # The synthesis conversations by client stream.
        self.syntheses = {}
        # The recognition state by client stream (RecognitionStream).
        self.recognitions = {}
        self.leaving = False
        self.counts = {"arrived": 0, "lost_in": 0, "unsent": 0,
                       "malformed": 0, "oversize": 0, "unknown_ssrc": 0,
                       "auth": 0, "replay": 0, "short": 0, "unencrypted": 0,
                       "rtcp_in": 0, "rtcp_out": 0}
        self.reports_in = []
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind(("127.0.0.1", 0))
        self.udp.settimeout(0.2)
        self.port = self.udp.getsockname()[1]
        # A conversation that answers the call on its own (an embedding
        # service's): told each call-control frame, and each decoded frame
        # of the client's audio with the session's lock held.
        self.call = peer.call_factory(self) if peer.call_factory else None
        threading.Thread(target=self.receive, daemon=True).start()
        if peer.rtcp_s > 0:
            threading.Thread(target=self.rtcp_loop, daemon=True).start()

    def record(self, event, **fields):
        self.peer.record(event, session=self.id, **fields)

    def record_drop(self, reason, addr, **fields):
        self.counts[reason] = self.counts.get(reason, 0) + 1
        if self.counts[reason] <= RECORDED_DROPS:
            self.record("media_dropped", reason=reason,
                        source="%s:%d" % addr, **fields)

    def end(self, reason):
        with self.lock:
            if self.ended:
                return
            self.ended = True
            for stream in self.server_streams.values():
                if stream.tone:
                    stream.tone.set()
                if stream.speech:
                    stream.speech.set()
            for synthesis in self.syntheses.values():
                synthesis.stop.set()
            for stream in self.client_streams.values():
                if stream.video is not None:
                    stream.video.close()
        if reason == "bye":
            self.send_rtcp(bye=True)
        self.udp.close()
        self.recognitions_ended()
        self.record("session_end", reason=reason)

    # Streams.

    def add_client_stream(self, message):
        stream_id = message.get("id")
        kind = message.get("type")
        if not id_ok(stream_id) or kind not in (AUDIO, VIDEO, DATA):
            self.record("stream_refused", reason="bad id or type",
                        type=kind)
            if id_ok(stream_id):
                self.conn.send_json({"op": "stream.state", "id": stream_id,
                                     "state": STOPPED})
            return
        with self.lock:
            stream = self.client_streams.get(stream_id)
            if stream is None:
                if len(self.client_streams) >= STREAM_LIMIT:
                    self.record("stream_refused", id=stream_id,
                                reason="over %d streams" % STREAM_LIMIT)
                    self.conn.send_json({"op": "stream.state",
                                         "id": stream_id, "state": STOPPED})
                    return
                ssrc, why = None, None
                if kind == AUDIO:
                    ssrc = uint(message.get("ssrc"), 32)
                    if ssrc is None:
                        audio = sum(1 for s in self.client_streams.values()
                                    if s.type == AUDIO)
                        ssrc = (self.join_ssrc + audio) & 0xFFFFFFFF
                elif kind == VIDEO:
                    ssrc, why = video_announcement(message)
                other = self.by_ssrc.get(ssrc) if ssrc is not None else None
                if other is not None:
                    why = "ssrc of %s" % other.id
                if why is not None:
                    self.record("stream_refused", id=stream_id, type=kind,
                                reason=why)
                    self.conn.send_json({"op": "stream.state",
                                         "id": stream_id, "state": STOPPED})
                    return
                stream = ClientStream(stream_id, kind, ssrc,
                                      bool(message.get("up_only", False)),
                                      message)
                self.client_streams[stream_id] = stream
                if ssrc is not None:
                    self.by_ssrc[ssrc] = stream
                if kind == VIDEO:
                    # The file is named by the session and a count, never
                    # by the stream's id: that is the client's text.
                    self.video_streams += 1
                    path = os.path.join(self.peer.dir, "video-%s-%d.ivf" %
                                        (self.id, self.video_streams))
                    stream.video = vp8_video.VideoReceiver(
                        path if self.peer.keep_video else None,
                        time.monotonic)
            else:
                # Announced again after a rejoin: the same stream.
                stream.announced = message
                stream.up_only = bool(message.get("up_only", stream.up_only))
            self.record("stream", id=stream_id, type=kind, ssrc=stream.ssrc,
                        up_only=stream.up_only)
            # A data stream runs as soon as it is known (the control leg
            # carries it); an audio stream once its media arrives.
            state = RUNNING if kind == DATA or stream.received else STARTING
            self.set_state(stream, state)
            if message.get("direct") == RECEIVE_ONLY and kind == DATA:
                # The client receives on it: no reply stream, the service
                # sends its audio chunks on the stream itself.
                if stream.reply is None:
                    stream.reply = self.add_server_stream(stream_id, DATA,
                                                          codec="opus")
                else:
                    self.announce(stream.reply)
            elif stream.type == VIDEO:
                # The service sends no video: no reply stream for it,
                # whatever its up_only.
                pass
            elif not stream.up_only and stream.reply is None:
                reply_id = stream_id + "-recv"
                if stream_id == CTRL_STREAM:
                    # A name that holds the send stream's "-recv" name
                    # with more after it.
                    self.ctrl.replies += 1
                    reply_id += "-%d" % self.ctrl.replies
                if id_ok(reply_id):
                    stream.reply = self.add_server_stream(reply_id, kind,
                                                          stream_id)
                else:
                    self.record("stream_refused", id=reply_id,
                                reason="reply id over 255 bytes")
            elif stream.reply is not None:
                self.announce(stream.reply)

    def set_state(self, stream, state):
        stream.state = state
        self.conn.send_json({"op": "stream.state", "id": stream.id,
                             "state": state})

    def add_server_stream(self, stream_id, kind, reply_to=None, codec=None):
        with self.lock:
            stream = self.server_streams.get(stream_id)
            if stream is None:
                ssrc = None
                if kind == AUDIO:
                    ssrc = (self.ssrc_base + self.server_audio) & 0xFFFFFFFF
                    self.server_audio += 1
                stream = ServerStream(stream_id, kind, ssrc, reply_to)
                stream.codec = codec
                self.server_streams[stream_id] = stream
        self.announce(stream)
        return stream

    def announce(self, stream):
        message = {"op": "stream.added", "id": stream.id, "type": stream.type}
        if stream.ssrc is not None:
            message["ssrc"] = stream.ssrc
        if stream.reply_to is not None:
            message["reply_to"] = stream.reply_to
        if stream.codec is not None:
            message["codec"] = stream.codec
        self.conn.send_json(message)
        # The service runs its streams itself: from the announcement on it
        # sends on the stream whenever it has something. A stream on the
        # client's own id (a receive-only one) has its state told already.
        if stream.id not in self.client_streams:
            self.conn.send_json({"op": "stream.state", "id": stream.id,
                                 "state": RUNNING})

    def remove_server_stream(self, stream_id, state_told=False):
        with self.lock:
            stream = self.server_streams.pop(stream_id, None)
            if stream is None:
                return False
            if stream.tone:
                stream.tone.set()
            for client in self.client_streams.values():
                if client.reply is stream:
                    # A later announcement of the client's stream gets a
                    # reply stream anew.
                    client.reply = None
            state_told = state_told or stream_id in self.client_streams
        if not state_told:
            self.conn.send_json({"op": "stream.state", "id": stream_id,
                                 "state": STOPPED})
        self.conn.send_json({"op": "stream.removed", "id": stream_id})
        return True

    def enable(self, message):
        with self.lock:
            stream = self.client_streams.get(message.get("id"))
            if stream is None:
                self.record("unknown_stream", op="stream.enable")
                return
            was_enabled = stream.enabled
            stream.enabled = bool(message.get("enabled"))
            if not stream.enabled:
                state = STOPPED
            elif stream.type == DATA:
                state = RUNNING
            elif was_enabled and stream.state == RUNNING:
                # Switched on while on already, its media flowing (a stream
                # is on from its addition, and its first packet may come in
                # before the client's "on" does): it goes on running. A
                # "starting" here would tell the client that its running
                # stream stopped.
                state = RUNNING
            else:
                state = STARTING
            if stream.video is not None and stream.enabled and \
                    not was_enabled:
                # Sending again is a start: it needs a key frame.
                stream.video.need_key = True
            self.set_state(stream, state)
            hello = stream.id == CTRL_STREAM and stream.enabled and \
                self.ctrl.hello_on_enable
        if not stream.enabled:
            self.recognitions_ended(stream.id)
        if hello:
            self.ctrl_send(FRAME_HELLO, b"")

    def remove(self, message):
        with self.lock:
            stream = self.client_streams.pop(message.get("id"), None)
            if stream is None:
                self.record("unknown_stream", op="stream.remove")
                return
            if stream.ssrc is not None:
                self.by_ssrc.pop(stream.ssrc, None)
            if stream.video is not None:
                stream.video.close()
                # Its report and its file stay readable.
                self.removed_video.append(stream)
                del self.removed_video[:-REMOVED_VIDEO]
            self.set_state(stream, STOPPED)
            if stream.reply is not None:
                self.remove_server_stream(stream.reply.id,
                                          stream.reply.id == stream.id)
        self.recognitions_ended(stream.id, removed=True)

    def data_in(self, stream_id, seq, payload):
        with self.lock:
            stream = self.client_streams.get(stream_id)
            known = stream is not None and stream.type == DATA
            in_order = known and seq == stream.next_seq
            if known:
                stream.next_seq = seq + 1
                stream.frames += 1
                if stream.state != RUNNING and stream.enabled:
                    self.set_state(stream, RUNNING)
            reply = stream.reply if known else None
        self.record("data", direction="in", stream=stream_id, seq=seq,
                    length=len(payload),
                    sha256=hashlib.sha256(payload).hexdigest(),
                    known=known, in_order=in_order)
        if known and stream_id == CTRL_STREAM:
            self.ctrl_in(payload)
        elif known and stream_id.startswith(TTS_PREFIX):
            self.tts_in(stream_id, payload)
        elif known and stream_id == ASR_STREAM and not self.echo:
            self.asr_in(stream_id, payload)
        elif known and self.echo and reply is not None:
            self.data_out(reply.id, payload)

    def data_out(self, stream_id, payload, seq=None):
        with self.lock:
            stream = self.server_streams.get(stream_id)
            if seq is None:
                seq = stream.next_data_seq if stream else 0
            if stream:
                stream.next_data_seq = seq + 1
        self.conn.send_binary(data_frame(stream_id, seq, payload))
        self.record("data", direction="out", stream=stream_id, seq=seq,
                    length=len(payload),
                    sha256=hashlib.sha256(payload).hexdigest())
        return seq
