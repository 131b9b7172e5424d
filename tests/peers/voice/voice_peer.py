#!/usr/bin/env python3
"""The test voice service: the server side of platform/vomrex/PROTOCOL.md.

  voice_peer.py --dir DIR --cert CERT --key KEY --auth-key KEY
                [--join-timeout-ms 10000] [--rtcp-ms 500] [--max-sessions 64]

Listens on 127.0.0.1 and prints "PORT n CONTROL m" on one line: n takes the
control leg (TLS, then a WebSocket of sub-protocol "vomrex.v1"), m takes
test commands. Each `join` that passes the authentication check (an
HMAC-SHA256 under --auth-key, UTF-8) makes a session with a UDP port of its
own on 127.0.0.1 for RTP/RTCP under SRTP/SRTCP. --rtcp-ms is how often the
service sends its RTCP compound report (0: only on the "rtcp" command).

Test commands, one JSON object a line on the control port, each answered by
one JSON line ({"ok": true, ...} or {"ok": false, "error": "..."}). They act
on the newest live session, or the one named by "session":

  {"cmd": "tone", "stream": ID, "freq": HZ, "ms": N, "amplitude": 0.3,
   "channels": 1}       Opus sine on one of the service's audio streams
                         (the first one when no stream is named)
  {"cmd": "stop_tone", "stream": ID}
  {"cmd": "onset", "stream": ID, "freq": HZ, "level": 0.05}   watches the
                         client's audio stream for the first decoded frame
                         at HZ of at least that amplitude (of full scale)
                         after a quieter one, recorded once as "onset" with
                         the packet's "arrival_ns"; the first packet of each
                         tone is recorded as "tone_first_packet"
  {"cmd": "loss", "direction": "in"|"out"|"both", "every": N,
   "percent": P, "seed": S}   drop every Nth or P % of RTP packets; neither
                         stops it ("in": before the service reads them)
  {"cmd": "delay", "direction": ..., "ms": D, "jitter_ms": J, "seed": S}
  {"cmd": "reconnect", "reason": "..."}   sends `reconnect`
  {"cmd": "drop"}       ends the TCP connection: no `bye`, no close frame
  {"cmd": "bye", "code": 0, "reason": "..."}   sends `bye`, then waits for
                         the client's close (and closes with 1000 after 5 s)
  {"cmd": "close", "code": 4429, "reason": "..."}   a WebSocket close
  {"cmd": "data", "stream": ID, "payload_b64": "..." | "size": N,
   "seq": N, "count": C}   one data frame (the next sequence number unless
                         given; "size" sends N bytes counting 0..255); with
                         "count", C frames at once, the k-th (from 0) k
                         bytes shorter than "size", as fast as they go
  {"cmd": "echo", "on": true}   data frames on X come back on X-recv
  {"cmd": "tts", "stream": ID, "freq": HZ, "ms": N, "amplitude": 0.3,
   "end": true, "chunk_ms": 100, "pace": true, "dialogue": D,
   "skip": [n, ...]}    speech on a reliable stream: a tone as audio chunks
                         (PROTOCOL.md "Audio on a reliable stream") of
                         chunk_ms each, paced at real time unless "pace" is
                         false, the last with the end flag unless "end" is
                         false; a new dialogue number unless one is given;
                         chunks numbered in "skip" are left out. The stream
                         is the client's receive-only one of that id, or
                         else a server stream announced first. Recorded as
                         "tts" and "tts_done" (dialogue, chunks, frames)
  {"cmd": "add_stream", "id": ID, "type": 1|3, "reply_to": ID, "count": N}
                         with "count", N streams ID-1 .. ID-N, announced
                         without limit (a hostile server)
  {"cmd": "remove_stream", "id": ID}
  {"cmd": "state", "id": ID, "state": N}    sends `stream.state`
  {"cmd": "send", "message": {...}} | {"cmd": "send", "text": "..."}
                         with "unfinished": true, the text goes as the first
                         fragment of a message that is never finished
  {"cmd": "fragment", "size": N, "pace_ms": P}   later messages go in
                         N-byte fragments; with "pace_ms", P ms apart and
                         nothing else sent meanwhile, not even a pong
  {"cmd": "mute", "on": true}      sends nothing (no pong either) until off
  {"cmd": "stop_media", "on": true}   sends nothing on the session's media
                         port (RTP, RTCP, PLIs) until off, as a peer that
                         stopped or a path that drops it; what it holds back
                         counts as "withheld"; recorded as "media_stopped"
  {"cmd": "rtcp"}       one compound RTCP report now
  {"cmd": "hold_joins", "on": true}   every join (and rejoin) waits,
                         recorded as "join_held", until "on" is false; the
                         join time-out still runs. Needs no session
  {"cmd": "close_joins", "code": 1011}   every later join is answered with
                         `joined` and closed with the code right after it,
                         recorded as "join_closed"; code 0 stops it. Needs
                         no session
  {"cmd": "reset", "wait_ms": 10000}   for the next of a suite's cases:
                         waits until no session is live (else "ok" is
                         false), then ends "hold_joins" and "close_joins",
                         forgets the plans and the ended sessions and
                         empties the record. Needs no session
  {"cmd": "report", "frequency": true, "lo": 50, "hi": 4000}
                         what the service measured, per session and stream;
                         "frequency_hz" and "rms" of an audio stream are of
                         its latest second of sound (none, rms 0, after a
                         second of silence); of a video stream see "Video"
  {"cmd": "video_key_frame", "stream": ID, "which": "last"|"first"}
                         the last (or first) key frame written of a client
                         video stream (the first one when none is named),
                         decoded by ffmpeg into DIR/video-<session>-key-
                         <n>.ppm: {"ok": true, "path", "width", "height",
                         "pts"}. Also of a session that ended

The call-control conversation (PROTOCOL.md) on the client's "ai-ctrl-stream":
its reply stream is "ai-ctrl-stream-recv-<n>" (n counts the session's call-
control reply streams from 1). The service says hello (type 7) each time the
client enables the stream, checks every configure frame (type 0) and answers
one that passes with configure-ok (type 9), and records each frame it gets
as "ctrl_in" (type, sizes, sub-messages present and the checks' verdicts; of
a call-control message its length and SHA-256, never its text, nor the
configure frame's token) and each it sends as "ctrl_out". These commands
answer {"ok": true, "stream": <the reply stream>}:

  {"cmd": "ctrl_hello"}   a hello frame now
  {"cmd": "ctrl_configure_ok"}
  {"cmd": "ctrl_message", "text": "{...}"}   a call-control frame (type 8)
                         whose data is "ARTC", the text's length and the
                         text; or {"data_b64": "..."} for data as given
  {"cmd": "ctrl_end", "status": -9, "errmsg": "...", "bare": false}   an end
                         frame (type 2), its message only when given;
                         "bare" leaves its FrameEOF out
  {"cmd": "ctrl_frame", "type": N}   a frame of type N without sub-message
  {"cmd": "ctrl_options", "echo": false, "answer_configure": true,
   "hello_on_enable": true}   call-control frames echoed back; configure-ok
                         sent; hello on enable

The synthesis conversation (PROTOCOL.md) on each client data stream
"tts-<session>" and its reply stream "tts-<session>-recv": the service checks
the configure frame (type 0) and records its verdict as "tts_in" (the fields
present, the values of the settings, of the token, the user id and the text
only their lengths), then speaks the text with espeak-ng (16 kHz mono 16-bit
PCM through sox; AAC as ADTS through ffmpeg when "str_accept_codecs" names
"aac") as data frames of about 200 ms with rising sequence numbers from 0,
and one end frame with status 0; a configure it refuses gets the end frame
400 "configure refused". A close frame (type 3) stops the speech and is
answered with the end frame (status 0), once. Each frame it sends is
recorded as "tts_out", each speech as "tts_spoken" (how it ended, counts,
the text's length, "audio_ms": the length of all the speech rendered, the
sum of the data frames' durations when none is left out, and "history":
whether it was a history play). These commands answer {"ok": true, ...}:

  {"cmd": "tts_plan", "stream": ID, "silent": false, "think": 0,
   "sensitive": 0, "first_seq": 0, "skip": [seq, ...], "frames": N,
   "end": true, "status": 0, "errmsg": "...", "reply_state": N,
   "answer_close": true, "close_status": 0, "pace_ms": 0,
   "speak_refused": false}
                         what the configure frames that come next on that
                         stream (every stream without "stream"), in any
                         session, get; needs no session. Nothing
                         at all ("silent"); think frames first; at most N
                         data frames, the numbers in "skip" left out (a gap);
                         sensitive-content frames after the data; then the
                         end frame with "status" and "errmsg", or none
                         ("end" false: a stall), or `stream.state`
                         "reply_state" for the reply stream instead; a close
                         left unanswered; "pace_ms" between data frames
  {"cmd": "tts_frame", "stream": ID, "type": N, "seq": N, "size": N,
   "codec": 0, "duration": 0, "status": 0, "errmsg": "...", "bare": false}
                         one frame now on the reply stream of the client
                         stream ID: data of "size" zero bytes (1), an end
                         (2; the speech under way stops), sensitive (4),
                         think (5), any other type without sub-message;
                         "bare" leaves the sub-message out

History plays: a read-aloud of an answer of the history names the answer
by `str_msg_id` (14) and `str_conversation_id` (11) and sends no text (or
an empty one). A service that embeds the test service sets
`Peer.history_text`, a function of the configure frame's recorded values
(the "values" of its "tts_in" verdict, msg_id and conversation_id among
them) that returns the text to read, or None for a message it does not
know. When it is set, a configure without text but with a message id that
passes every other check is looked up: a text found is spoken as any other
(the verdict's "text" is "history", its "history" "found"); a message not
known gets the end frame 404 "message not found" (the verdict's "history"
"unknown"), one whose text is empty 422 "nothing to read aloud" ("empty"),
and a lookup that raises 500 "message lookup failed" ("failed"). Without it
(None, as when the service runs alone) a configure without text is refused
as above. The text found is never recorded, only its length
("lengths"."history_text" of the verdict).

Voices: a synthesis configure names its voice by `uint32_voice_type` (10),
or by `str_speaker_id` (19) when `uint32_voice_source` (17) is 4. A service
that embeds the test service sets `Peer.voice_of`, a function of the
verdict's "values" (voice_type, speaker_id and voice_source among them)
that returns the voice to speak in, {"tone_id", "espeak": espeak-ng's
voice and variant, "pitch": 0 to 99}, or None for a voice it does not know.
A configure that passes every other check is spoken in the voice found
(the verdict's "voice" and the "tts_spoken" record's name its tone id); one
whose voice is not known gets the end frame 400 "unknown voice" (the
verdict's "voice" "unknown"), and a lookup that raises 500 "voice lookup
failed" ("failed"). Without it every configure is spoken in espeak-ng's
"en".

The speech-recognition conversation on the client data stream
"newasr-send-stream" and its reply stream "newasr-send-stream-recv" (while
the session's echo is off; with it on, the stream is echoed as any other and
nothing is recognised). A configure frame (type 0) must carry
`str_session_id` (2, the client's trace id, not empty), `str_usr_id` (3),
`uint64_sdk_version` (4), `str_app_version` (5), `uint32_os_name` (6),
`bool_share_voice` (7) and `str_conversation_id` (11), each of its type, and
no other field; its verdict is recorded as "asr_in" ("missing" the names of
the fields absent or of another type, "extra" the numbers of the others,
"values" of the session id and the settings, "lengths" of the user id, the
application version and the conversation id). A configure starts a
recognition on the stream and ends the one before it there unanswered (as
"replaced"); one it refuses starts none and gets the end frame 400
"configure refused", whatever the plan. The audio comes as data frames
(type 1) with their bytes and sequence numbers 0, 1, 2 ...: without
`uint32_codec_type` (4) 16 kHz mono 16-bit little-endian PCM, with codec 1
and `int32_sample_rate` (8) 16000, `int32_channel_num` (9) 1 and
`int32_duration` (11) 20 one Opus packet of 20 ms, decoded at 16 kHz; any
other frame with bytes is a codec fault, its audio skipped. Every
`intermediate_ms` of audio heard the reply stream gets an intermediate
reading (type 1: `uint64_seq` the reply's number from 0, `uint32_codec_type`
0, `bytes_data` the reading of the audio so far, `uint32_cost_ms`). A data
frame without bytes and without a codec field ends the audio: then the final
reading (codec 1, the whole audio's reading, the cost,
`int32_backend_status`, the next reply number) and the end frame
(`int32_status`, `str_errmsg`). Each reading carries the recognition's
session id (its configure's `str_session_id`) as `str_session_id` (16), and
its end frame as `str_session_id` (6), so that a client tells a late reply
from the one it waits for. Frames outside a recognition, before a
configure or after an end, are ignored and counted in the next recognition's
record. A recognition whose stream is disabled or removed, or whose session
ends, before its end ends unanswered ("stream ended"). Each recognition is
recorded once as "asr_done" (stream, session_id, how "marker" | "replaced" |
"stream ended", frames (the audio frames, the end not among them),
pcm_frames, opus_frames, first_seq, last_seq, in_order, gaps (frames whose
number was not the one expected), codec_faults, before_configure, after_end,
audio_ms, intermediates, final, status (of the end frame sent, null for
none), text_length, recogniser, and "error" when the recogniser failed),
each frame sent as "asr_out" (stream, type, length, kind "intermediate" |
"final" | "eof", seq or status); what was read and what was said are never
written. Recognisers: "tone" reads the dominant frequency, to the nearest 10
Hz, of the 20 ms frames whose RMS is at least 1 % of full scale as "tone
440" (less than 100 ms of them: ""; the latest second of them while the
audio flows, the middle two seconds at the end); "digits" reads the whole
audio at its end with pocketsphinx_continuous under digits.gram (through a
WAV file in DIR, removed afterwards; its intermediates read ""; a tool that
fails or takes over 30 s ends the recognition with the end frame 500
"recogniser failed"). This command answers {"ok": true}:

  {"cmd": "asr_plan", "stream": ID, "recogniser": "tone"|"digits",
   "intermediate_ms": 400, "status": 0, "errmsg": "", "final": null,
   "end": true, "silent": false, "backend_status": 0, "cost_ms": null}
                         what the recognitions configured next on that
                         stream (every stream without "stream"), in any
                         session, get; needs no session. Intermediates every
                         "intermediate_ms" of audio (0: none); the end frame
                         with "status" and "errmsg", or none ("end" false);
                         the final reading before it when "final" is true,
                         or, with null, when the status is 0; nothing at
                         all ("silent"); the final's `int32_backend_status`
                         and the readings' `uint32_cost_ms` ("cost_ms", null:
                         the milliseconds the recogniser took)

Video (PROTOCOL.md "Video"): a client stream of type 2 is refused (state 3,
recorded as "stream_refused" with why) unless its announcement names its
"ssrc", codec "VP8" and payload type 96; it gets no reply stream, and its
states are those of an audio stream. Its RTP (payload type 96, 90 kHz) is
read by vp8_video.py: the payload descriptors, frames put together from
their packets (one timestamp, from the packet with S = 1 and partition 0 to
the one with the marker, no sequence number missing; a packet older than
the newest taken is late), the frame tag and, of a key frame, its start
code 9d 01 2a and size. From the first key frame on the frames go to
DIR/video-<session>-<n>.ivf (n counts the session's video streams from 1),
timestamps on the 90 kHz clock from 0. At the start (a first packet that
begins no key frame, and again after each enable), after lost packets and
after a frame it drops, the service waits for a key frame, counts the
frames before one as dropped ("awaiting key frame") and asks for it by a
picture loss indication (RFC 4585: RTCP 206, FMT 1, after an RR without
blocks and an SDES), at most once every 500 ms; each is recorded as "pli"
with its reason. Recorded: each key frame ("video_key_frame": width, height,
length, rtp_ts, picture_id) and each dropped frame ("video_frame_dropped":
reason, rtp_ts; the first 100 of a session): "lost packets", "no start",
"no end", "second start", "oversize" (over 2 MiB), "empty frame", "frame
tag cut short", "key frame header cut short", "no start code", "frame size
0", "first partition past the frame", and a packet's "empty payload" or
"descriptor cut short". The report's entry of a video stream: "packets",
"frames" (put together whole), "key_frames", "written", "lost", "late",
"dropped" (by reason), "plis", "fps" (the frames of the latest second of
the stream's clock; 0 once none came for a second), "width" and "height"
(of the latest key frame), "picture_id", "last_frame_ms_ago", "ivf" (the
file's path, once it has a key frame) and "ivf_bytes"; a removed video
stream stays in the report (with "removed") and its file stays. A service
that embeds this one and sets `Peer.keep_video` false writes no file (and
decodes no key frame): the pictures are the user's camera's.

Every message and event goes to DIR/voice.jsonl, one JSON object a line with
"t_ns" (time.time_ns()) and "event". The authentication buffer, the SRTP
keys and media payloads are never written: the buffer and the keys appear
as their lengths, a data frame as its length and SHA-256.
"""

import argparse
import array
import base64
import hashlib
import heapq
import hmac
import json
import math
import os
import random
import secrets
import socket
import shutil
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import opus_audio  # noqa: E402
import srtp  # noqa: E402
import vp8_video  # noqa: E402

SUBPROTOCOL = "vomrex.v1"
WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
SUITE = "AES_CM_128_HMAC_SHA1_80"
VERSION = 1
TEXT_LIMIT = 64 * 1024
PAYLOAD_LIMIT = 1 << 20
ID_LIMIT = 255
FRAME_HEAD = 1 + 1 + 2 + 4
BINARY_LIMIT = FRAME_HEAD + ID_LIMIT + PAYLOAD_LIMIT
STREAM_LIMIT = 16
UDP_LIMIT = 1500
HEADER_LIMIT = 16 * 1024
OPUS_PT = 111
AUDIO, VIDEO, DATA = 1, 2, 3
# What a video stream's announcement names (PROTOCOL.md "Video").
VIDEO_CODEC = "VP8"
VP8_PT = 96
# RTCP payload-specific feedback, and its picture loss indication.
RTCP_PSFB, PLI_FMT = 206, 1
STARTING, RUNNING, STOPPED = 1, 2, 3
# What a report measures of a client's audio stream: its latest second.
RECENT_FRAMES = 50
CLOSE_GRACE_S = 2.0
BYE_GRACE_S = 5.0
# Drops of one kind past this many a session are counted, not recorded.
RECORDED_DROPS = 100
CNAME = b"voice-peer@127.0.0.1"
NTP_EPOCH = 2208988800
# Audio chunks on a reliable stream.
CHUNK_VERSION = 1
CHUNK_END = 0x01
CHUNK_PACKETS = 50
RECEIVE_ONLY = 2  # `direct` of a stream the client only receives on
# Removed video streams a session still reports (with their files).
REMOVED_VIDEO = 8


class WsError(Exception):
    """Ends the connection with a WebSocket close code."""

    def __init__(self, code, reason):
        super().__init__(reason)
        self.code = code
        self.reason = reason


class Recorder:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()

    def __call__(self, event, **fields):
        entry = {"t_ns": time.time_ns(), "event": event}
        entry.update(fields)
        line = json.dumps(entry, sort_keys=True) + "\n"
        with self.lock:
            with open(self.path, "a") as f:
                f.write(line)


class Scheduler:
    """Runs calls at a later monotonic time, for delayed packets."""

    def __init__(self):
        self.heap = []
        self.count = 0
        self.cv = threading.Condition()
        threading.Thread(target=self.run, daemon=True).start()

    def at(self, due, fn, *args):
        with self.cv:
            self.count += 1
            heapq.heappush(self.heap, (due, self.count, fn, args))
            self.cv.notify()

    def run(self):
        while True:
            with self.cv:
                while not self.heap or self.heap[0][0] > time.monotonic():
                    timeout = self.heap[0][0] - time.monotonic() \
                        if self.heap else None
                    self.cv.wait(timeout)
                _, _, fn, args = heapq.heappop(self.heap)
            try:
                fn(*args)
            except Exception as error:  # noqa: BLE001 - one packet's fault
                sys.stderr.write("scheduled call: %r\n" % error)


class Loss:
    """Every Nth packet, or a seeded random P %."""

    def __init__(self, every=0, percent=0.0, seed=0):
        self.every = int(every or 0)
        self.percent = float(percent or 0.0)
        self.rng = random.Random(seed)
        self.count = 0

    def drop(self):
        self.count += 1
        if self.every > 0 and self.count % self.every == 0:
            return True
        return self.percent > 0 and self.rng.random() * 100 < self.percent


class Delay:
    def __init__(self, ms=0, jitter_ms=0, seed=0):
        self.ms = float(ms or 0)
        self.jitter_ms = float(jitter_ms or 0)
        self.rng = random.Random(seed)

    def seconds(self):
        return (self.ms + self.rng.uniform(0, self.jitter_ms)) / 1000.0


class Onset:
    """One watch for a tone's onset on a client stream: the first decoded
    20 ms frame whose Goertzel amplitude at `freq` reaches `level` (a
    fraction of full scale) right after a frame below it. A frame that is
    already loud when the watch is armed is no onset: the watch waits for
    quiet first."""

    def __init__(self, freq, level):
        self.freq = freq
        self.level = level
        self.was_loud = None

    def level_of(self, frame):
        samples = frame[:opus_audio.FRAME]
        power = opus_audio.goertzel_power(samples, self.freq)
        # A full-frame sine of amplitude A has |X| = A * N / 2.
        return math.sqrt(max(power, 0.0)) * 2 / len(samples) / 32767

    def rises(self, level):
        loud = level >= self.level
        rose = loud and self.was_loud is False
        self.was_loud = loud
        return rose


def check_auth(key, buffer, identifier, now=None):
    """True when `buffer` is "v1.<identifier>.<expiry>.<hex HMAC-SHA256 of
    "v1.<identifier>.<expiry>">" for the join's own identifier, unexpired."""
    try:
        text = buffer.decode("utf-8")
    except UnicodeDecodeError:
        return False
    parts = text.split(".")
    if len(parts) != 4 or parts[0] != "v1" or parts[1] != str(identifier):
        return False
    try:
        expiry = int(parts[2])
        mac = bytes.fromhex(parts[3])
    except ValueError:
        return False
    if expiry <= (time.time() if now is None else now):
        return False
    signed = ".".join(parts[:3]).encode()
    return hmac.compare_digest(hmac.new(key, signed, hashlib.sha256).digest(),
                               mac)


def uint(value, bits):
    """An unsigned integer member, as a number or a decimal string."""
    if isinstance(value, bool):
        return None
    if isinstance(value, str) and value.isdigit():
        value = int(value)
    if isinstance(value, int) and 0 <= value < (1 << bits):
        return value
    return None


def id_ok(stream_id):
    return isinstance(stream_id, str) and \
        1 <= len(stream_id.encode("utf-8", "surrogatepass")) <= ID_LIMIT


def sanitized(message):
    """The message as the record keeps it: the authentication buffer and the
    SRTP keys only as their lengths."""
    entry = dict(message)
    auth = entry.get("auth")
    if isinstance(auth, dict):
        auth = dict(auth)
        buffer = auth.pop("buffer", None)
        auth["buffer_len"] = len(buffer) if isinstance(buffer, str) else None
        entry["auth"] = auth
    keys = entry.get("srtp")
    if isinstance(keys, dict):
        keys = dict(keys)
        key = keys.pop("key", None)
        try:
            keys["key_len"] = len(base64.b64decode(key, validate=True))
        except (TypeError, ValueError):
            keys["key_len"] = None
        entry["srtp"] = keys
    return entry


def video_announcement(message):
    """(the SSRC, None) of a video stream's `stream.add`, or (None, why it
    is refused): it names its own SSRC (a receiver takes the one announced
    and does not work it out), codec "VP8" and payload type 96."""
    ssrc = uint(message.get("ssrc"), 32)
    if ssrc is None:
        return None, "video without ssrc"
    if message.get("codec") != VIDEO_CODEC:
        return None, "video codec not VP8"
    if message.get("payload_type") != VP8_PT:
        return None, "video payload type not 96"
    return ssrc, None


def data_frame(stream_id, seq, payload):
    sid = stream_id.encode("utf-8")
    return struct.pack(">BBH", VERSION, 1, len(sid)) + sid + \
        struct.pack(">I", seq & 0xFFFFFFFF) + payload


def audio_chunk(dialogue, number, packets, end=False):
    """One chunk: version, flags, dialogue number, chunk number, then each
    Opus packet after its 2-byte length."""
    head = struct.pack(">BBHI", CHUNK_VERSION, CHUNK_END if end else 0,
                       dialogue & 0xFFFF, number & 0xFFFFFFFF)
    return head + b"".join(struct.pack(">H", len(p)) + p for p in packets)


def parse_audio_chunk(payload):
    """(dialogue, number, end, packets); ValueError when it does not read."""
    if len(payload) < 8:
        raise ValueError("shorter than its header")
    version, flags, dialogue, number = struct.unpack_from(">BBHI", payload)
    if version != CHUNK_VERSION:
        raise ValueError("chunk version %d" % version)
    packets, at = [], 8
    while at < len(payload):
        if len(payload) - at < 2:
            raise ValueError("packet length cut short")
        (n,) = struct.unpack_from(">H", payload, at)
        at += 2
        if not 1 <= n <= 1275 or at + n > len(payload):
            raise ValueError("packet length %d" % n)
        packets.append(payload[at:at + n])
        at += n
    if len(packets) > CHUNK_PACKETS:
        raise ValueError("more than %d packets" % CHUNK_PACKETS)
    return dialogue, number, bool(flags & CHUNK_END), packets


def parse_data_frame(message):
    """(stream id, sequence number, payload); WsError when the header does
    not parse or the payload is over its limit."""
    if len(message) < FRAME_HEAD:
        raise WsError(1007, "data frame header too short")
    version, kind, length = struct.unpack_from(">BBH", message, 0)
    if version != VERSION:
        raise WsError(4400, "data frame version %d" % version)
    if kind != 1:
        raise WsError(1007, "data frame kind %d" % kind)
    if not 1 <= length <= ID_LIMIT or len(message) < FRAME_HEAD + length:
        raise WsError(1007, "data frame stream id length %d" % length)
    try:
        stream_id = message[4:4 + length].decode("utf-8")
    except UnicodeDecodeError:
        raise WsError(1007, "data frame stream id not UTF-8")
    seq = struct.unpack_from(">I", message, 4 + length)[0]
    payload = message[FRAME_HEAD + length:]
    if len(payload) > PAYLOAD_LIMIT:
        raise WsError(1009, "data frame payload over 1 MiB")
    return stream_id, seq, payload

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


def pb_varint(value):
    value &= (1 << 64) - 1
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def pb_read_varint(data, at):
    value = shift = 0
    for i in range(10):
        if at + i >= len(data):
            raise ValueError("varint cut short")
        byte = data[at + i]
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return value & ((1 << 64) - 1), at + i + 1
    raise ValueError("varint over 10 bytes")


def pb_fields(data):
    """[(number, wire type, value)] of a message; ValueError when it does
    not parse (a cut field, a wire type of none of the four, field 0) or is
    no length-delimited field at all (a sub-message sent as a number)."""
    if not isinstance(data, (bytes, bytearray)):
        raise ValueError("a sub-message that is not length-delimited")
    fields, at = [], 0
    while at < len(data):
        key, at = pb_read_varint(data, at)
        number, wire = key >> 3, key & 7
        if number == 0:
            raise ValueError("field number 0")
        if wire == 0:
            value, at = pb_read_varint(data, at)
        elif wire in (1, 5):
            size = 8 if wire == 1 else 4
            if at + size > len(data):
                raise ValueError("fixed field cut short")
            value, at = data[at:at + size], at + size
        elif wire == 2:
            size, at = pb_read_varint(data, at)
            if at + size > len(data):
                raise ValueError("length-delimited field cut short")
            value, at = data[at:at + size], at + size
        else:
            raise ValueError("wire type %d" % wire)
        fields.append((number, wire, value))
    return fields


def pb_message(fields):
    """{number: value}: the last of a scalar, the concatenation (a merge) of
    a length-delimited field, as a parser reads them."""
    out = {}
    for number, wire, value in fields:
        if wire == 2 and number in out and isinstance(out[number], bytes):
            out[number] += value
        else:
            out[number] = value
    return out


def pb_int32(value):
    value &= 0xFFFFFFFF
    return value - (1 << 32) if value >> 31 else value


def frame_type(frame):
    """A Frame's `uint32_type` (0 when absent), of pb_message's reading;
    ValueError when it is not a varint."""
    kind = frame.get(1, 0)
    if not isinstance(kind, int):
        raise ValueError("frame type not a varint")
    return kind & 0xFFFFFFFF


def pb_bytes(number, value):
    return pb_varint(number << 3 | 2) + pb_varint(len(value)) + value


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


# ---- The synthesis conversation (PROTOCOL.md "The synthesis
# conversation"): on a client data stream "tts-<session>" the client sends
# its configure frame (type 0) and may send a close (type 3); the service
# answers on the reply stream "tts-<session>-recv" with the text spoken as
# data frames (type 1), thinking (5) and sensitive-content (4) notices and
# one end frame (type 2).

TTS_PREFIX = "tts-"
FRAME_DATA, FRAME_SENSITIVE, FRAME_THINK = 1, 4, 5
# The sub-message field of each synthesis frame type.
TTS_FIELD = {FRAME_DATA: 3, FRAME_EOF: 4, FRAME_CLOSE: 5,
             FRAME_SENSITIVE: 6, FRAME_THINK: 7}
CODEC_PCM, CODEC_AAC = 0, 3
TTS_RATE = 16000
TTS_FRAME_MS = 200
AAC_FRAME_SAMPLES = 1024
# FrameConfigure fields by number: (name, wire type 0 varint / 2 text).
TTS_CONF_FIELDS = {
    2: ("session_id", 2), 3: ("usr_id", 2), 4: ("sdk_version", 0),
    5: ("app_version", 2), 6: ("os_name", 0), 7: ("share_voice", 0),
    8: ("token", 2), 9: ("source", 2), 10: ("voice_type", 0),
    11: ("conversation_id", 2), 12: ("agent_id", 2), 13: ("trace_id", 2),
    14: ("msg_id", 2), 15: ("filter_think", 0), 16: ("text", 2),
    17: ("voice_source", 0), 18: ("accept_codecs", 2),
    19: ("speaker_id", 2), 23: ("backend_host", 2),
    25: ("msg_repeat_index", 0), 28: ("route_env", 2),
    30: ("scene_type", 2)}
# Written in every configure frame, also when empty or 0.
TTS_CONF_ALWAYS = (4, 6, 7, 15, 17, 23, 25, 28)
# Never recorded as they are: the user's token, what is read aloud, and
# who the user is; their lengths are.
TTS_CONF_PRIVATE = (3, 8, 16)
SPEAKER_VOICE_SOURCE = 4
# The end of a history play whose message the embedding service does not
# know, and of one whose lookup failed.
HISTORY_UNKNOWN = (404, "message not found")
HISTORY_EMPTY = (422, "nothing to read aloud")
HISTORY_FAILED = (500, "message lookup failed")
# The end of a configure whose voice the embedding service does not know,
# and of one whose voice lookup failed.
VOICE_UNKNOWN = (400, "unknown voice")
VOICE_FAILED = (500, "voice lookup failed")
# espeak-ng's voice when nothing names another.
DEFAULT_ESPEAK = "en"


def tts_frame_bytes(kind, sub=None):
    """A synthesis Frame of `kind` with its sub-message's bytes (None: no
    sub-message)."""
    out = pb_varint(1 << 3) + pb_varint(kind)
    if sub is not None:
        out += pb_bytes(TTS_FIELD.get(kind, 6), sub)
    return out


def tts_data_bytes(seq, codec, data, duration_ms):
    return pb_varint(3 << 3) + pb_varint(seq) + \
        pb_varint(4 << 3) + pb_varint(codec) + pb_bytes(5, data) + \
        pb_varint(8 << 3) + pb_varint(TTS_RATE) + \
        pb_varint(9 << 3) + pb_varint(1) + \
        pb_varint(10 << 3) + pb_varint(2) + \
        pb_varint(11 << 3) + pb_varint(duration_ms)


def check_tts_configure(sub, stream_id):
    """The verdicts on a synthesis configure frame; of the token, the user
    id and the text only their presence and lengths."""
    fields = pb_message(pb_fields(sub))
    values, lengths, unexpected = {}, {}, []
    for number, value in fields.items():
        known = TTS_CONF_FIELDS.get(number)
        if known is None:
            unexpected.append(number)
            continue
        name, wire = known
        if wire == 0:
            if not isinstance(value, int):
                unexpected.append(number)
                continue
            if number == 25:
                value = pb_int32(value)
            elif number in (7, 15):
                value = bool(value)
        else:
            if not isinstance(value, bytes):
                unexpected.append(number)
                continue
            try:
                value = value.decode("utf-8")
            except UnicodeDecodeError:
                unexpected.append(number)
                continue
            lengths[name] = len(value)
        if number not in TTS_CONF_PRIVATE:
            values[name] = value
    verdict = {"values": values, "lengths": lengths,
               "present": sorted(TTS_CONF_FIELDS[n][0] for n in fields
                                 if n in TTS_CONF_FIELDS),
               "unexpected": sorted(unexpected),
               "always_missing": sorted(TTS_CONF_FIELDS[n][0]
                                        for n in TTS_CONF_ALWAYS
                                        if n not in fields)}
    verdict["session_id"] = values.get("session_id") == \
        stream_id[len(TTS_PREFIX):]
    verdict["token"] = "missing" if 8 not in fields else \
        ("ok" if lengths.get("token") else "empty")
    verdict["text"] = "missing" if 16 not in fields else \
        ("ok" if lengths.get("text") else "empty")
    verdict["backend_host"] = "missing" if 23 not in fields else \
        ("ok" if lengths.get("backend_host") else "empty")
    source = values.get("voice_source")
    voice_ok = True
    if "speaker_id" in values:
        voice_ok = source == SPEAKER_VOICE_SOURCE and \
            "voice_type" not in values
    elif "voice_type" in values:
        voice_ok = source != SPEAKER_VOICE_SOURCE and \
            values["voice_type"] != 0
    verdict["voice_ok"] = voice_ok
    codecs = [c.strip().lower()
              for c in str(values.get("accept_codecs", "")).split(",")]
    verdict["codec"] = "aac" if "aac" in codecs else "pcm"
    verdict["ok"] = configure_ok(verdict)
    return verdict, fields.get(16, b"").decode("utf-8", "replace")


def configure_ok(verdict, text_needed=True):
    """Whether a configure's verdicts let it be spoken; with `text_needed`
    false, whether it would be once it has a text."""
    return not verdict["unexpected"] and \
        not verdict["always_missing"] and verdict["session_id"] and \
        verdict["token"] == "ok" and verdict["backend_host"] == "ok" and \
        verdict["voice_ok"] and \
        (not text_needed or verdict["text"] in ("ok", "history"))


# Where speech is rendered: the service's own folder once it runs, so that
# a service stopped mid-rendering leaves nothing outside it.
RENDER_DIR = None


def espeak_voice_args(voice):
    """espeak-ng's options for `voice` ({"espeak": voice and variant,
    "pitch": 0 to 99}, as Peer.voice_of gives it); the default voice's for
    None."""
    if voice is None:
        return ["-v", DEFAULT_ESPEAK]
    return ["-v", str(voice["espeak"]), "-p", str(int(voice["pitch"]))]


def speech_tool_env(folder):
    """The environment of espeak-ng (and the tools beside it) in `folder`:
    although it only writes a file, its audio library finds a sound server
    at start and would make its runtime folder and a link to it under the
    user's home; it is given a runtime folder and cookie in `folder` and a
    server that is not there."""
    return dict(os.environ,
                PULSE_RUNTIME_PATH=os.path.join(folder, "pulse"),
                PULSE_COOKIE=os.path.join(folder, "pulse_cookie"),
                PULSE_SERVER="unix:" + os.path.join(folder, "no_sound_server"))


def render_speech(text, voice=None):
    """16 kHz mono 16-bit PCM of `text` spoken by espeak-ng in `voice`
    (espeak_voice_args; the text goes on its standard input, never on a
    command line), resampled by sox; an error text when the tools are
    missing or fail."""
    espeak, sox = shutil.which("espeak-ng"), shutil.which("sox")
    if not espeak or not sox:
        return None, "no espeak-ng or sox (scripts/bootstrap.sh)"
    with tempfile.TemporaryDirectory(prefix="voice-tts-",
                                     dir=RENDER_DIR) as temp:
        spoken = os.path.join(temp, "spoken.wav")
        pcm = os.path.join(temp, "16k.raw")
        try:
            subprocess.run([espeak] + espeak_voice_args(voice) +
                           ["-s", "170", "--stdin", "-w", spoken],
                           input=text.encode("utf-8"), check=True,
                           capture_output=True, timeout=60,
                           env=speech_tool_env(temp))
            subprocess.run([sox, spoken, "-t", "raw", "-r", str(TTS_RATE),
                            "-c", "1", "-b", "16", "-e", "signed-integer",
                            "-L", pcm], check=True, capture_output=True,
                           timeout=60)
        except (OSError, subprocess.SubprocessError) as error:
            return None, "rendering failed: %r" % type(error).__name__
        with open(pcm, "rb") as f:
            return f.read(), None


def encode_aac(pcm):
    """The ADTS frames of `pcm` (16 kHz mono) as ffmpeg's AAC encoder makes
    them; an error text when ffmpeg is missing or fails."""
    ffmpeg = shutil.which("ffmpeg")
    if not ffmpeg:
        return None, "no ffmpeg (scripts/bootstrap.sh)"
    try:
        done = subprocess.run(
            [ffmpeg, "-hide_banner", "-loglevel", "error", "-f", "s16le",
             "-ar", str(TTS_RATE), "-ac", "1", "-i", "pipe:0", "-c:a", "aac",
             "-b:a", "32k", "-f", "adts", "pipe:1"], input=pcm, check=True,
            capture_output=True, timeout=60)
    except (OSError, subprocess.SubprocessError) as error:
        return None, "aac encoding failed: %r" % type(error).__name__
    frames, at, data = [], 0, done.stdout
    while at + 7 <= len(data):
        if data[at] != 0xFF or data[at + 1] & 0xF0 != 0xF0:
            return None, "not ADTS at byte %d" % at
        length = ((data[at + 3] & 3) << 11) | (data[at + 4] << 3) | \
            (data[at + 5] >> 5)
        if length < 7 or at + length > len(data):
            return None, "ADTS frame length %d" % length
        frames.append(data[at:at + length])
        at += length
    return frames, None


def speech_chunks(pcm, codec):
    """[(bytes, duration ms)] of about 200 ms each."""
    if codec == "aac":
        frames, error = encode_aac(pcm)
        if frames is None:
            return None, error
        per = max(1, TTS_RATE * TTS_FRAME_MS // 1000 // AAC_FRAME_SAMPLES)
        return [(b"".join(frames[i:i + per]),
                 len(frames[i:i + per]) * AAC_FRAME_SAMPLES * 1000 //
                 TTS_RATE) for i in range(0, len(frames), per)], None
    step = TTS_RATE * 2 * TTS_FRAME_MS // 1000
    return [(pcm[i:i + step], len(pcm[i:i + step]) * 1000 // (TTS_RATE * 2))
            for i in range(0, len(pcm), step)], None


class SynthesisPlan:
    """What the service does with the next configure frames (tts_plan)."""

    KEYS = {"silent": False, "think": 0, "sensitive": 0, "first_seq": 0,
            "skip": [], "frames": None, "end": True, "status": 0,
            "errmsg": None, "reply_state": None, "answer_close": True,
            "close_status": 0, "pace_ms": 0, "speak_refused": False}

    def __init__(self, options=None):
        for key, default in self.KEYS.items():
            value = (options or {}).get(key, default)
            setattr(self, key, list(value) if isinstance(value, list)
                    else value)


class Synthesis:
    """One synthesis conversation: a client stream "tts-..." and the state
    of what the service says on its reply stream."""

    def __init__(self, stream_id):
        self.id = stream_id
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.ended = False  # the end frame went out
        self.plan = SynthesisPlan()


# ---- The speech-recognition conversation: on the client data stream
# "newasr-send-stream" the client sends its configure frame (type 0), its
# audio as data frames (type 1) and an empty data frame that ends the audio;
# the service answers on "newasr-send-stream-recv" with intermediate and
# final readings (type 1, the reply kind in `uint32_codec_type`) and one end
# frame (type 2).

ASR_STREAM = "newasr-send-stream"
ASR_RATE = 16000
ASR_FRAME = ASR_RATE // 50  # samples of 20 ms
CODEC_OPUS = 1
REPLY_INTERMEDIATE, REPLY_FINAL = 0, 1
ASR_FIELD = {FRAME_DATA: 3, FRAME_EOF: 4}
# FrameConfigure fields the client sends, by number: (name, wire type). The
# user id, the application version and the conversation id are recorded as
# their lengths only.
ASR_CONF_FIELDS = {2: ("session_id", 2), 3: ("usr_id", 2),
                   4: ("sdk_version", 0), 5: ("app_version", 2),
                   6: ("os_name", 0), 7: ("share_voice", 0),
                   11: ("conversation_id", 2)}
ASR_CONF_LENGTHS = (3, 5, 11)
# FrameData fields that describe audio, and the description of the Opus
# frames: 16 kHz, one channel, 20 ms.
ASR_CODEC_FIELDS = (4, 8, 9, 10, 11)
ASR_OPUS = {8: ASR_RATE, 9: 1, 11: 20}
ASR_REFUSED = (400, "configure refused")
ASR_FAILED = (500, "recogniser failed")
# The tone recogniser hears the 20 ms frames whose RMS is at least 1 % of
# full scale (silence and a sound server's noise floor stay below it),
# and reads less than 100 ms of them as silence.
LOUD_RMS = 0.01 * 32767
TONE_LO, TONE_HI = 50, 4000
TONE_MIN = ASR_RATE // 10
# How much of the loud audio a reading scans: the latest second while the
# audio flows, the middle two seconds at the end.
TONE_RECENT = ASR_RATE
TONE_FINAL = 2 * ASR_RATE
DIGITS_GRAMMAR = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                              "digits.gram")
SPHINX_MODEL = "/usr/share/pocketsphinx/model/en-us"
RECOGNISER_TIMEOUT_S = 30


def asr_frame_bytes(kind, sub):
    return pb_varint(1 << 3) + pb_varint(kind) + pb_bytes(ASR_FIELD[kind],
                                                          sub)


def asr_reply_bytes(seq, kind, text, cost_ms, backend_status=None,
                    session_id=None):
    """A reading: FrameData with the reply number, the reply kind in the
    codec field, the text and the cost; a final one also with the back
    end's status; the recognition's session id (its configure's) when
    given."""
    out = pb_varint(3 << 3) + pb_varint(seq) + \
        pb_varint(4 << 3) + pb_varint(kind) + \
        pb_bytes(5, text.encode("utf-8")) + \
        pb_varint(12 << 3) + pb_varint(max(0, min(cost_ms, 0xFFFFFFFF)))
    if backend_status is not None:
        out += pb_varint(15 << 3) + pb_varint(backend_status)
    if session_id is not None:
        out += pb_bytes(16, session_id.encode("utf-8"))
    return out


def asr_eof_bytes(status, errmsg, session_id=None):
    """A recognition's end frame, with its session id when given."""
    out = eof_bytes(status, errmsg)
    if session_id is not None:
        out += pb_bytes(6, session_id.encode("utf-8"))
    return out


def last_fields(data):
    """{number: (wire type, value)} of a message, the last of each field
    (as a parser reads scalars and strings); ValueError as pb_fields."""
    return {number: (wire, value) for number, wire, value in pb_fields(data)}


def check_asr_configure(sub):
    """The verdict on a recognition configure frame: the seven fields the
    client sends, each of its type ("missing" names those absent or of
    another type), no other ("extra", by number), and a session id (the
    client's trace id) that is not empty. The user id, the application
    version and the conversation id appear as their lengths only."""
    fields = last_fields(sub)
    values, lengths, missing = {}, {}, []
    for number, (name, wire) in sorted(ASR_CONF_FIELDS.items()):
        got = fields.get(number)
        if got is None or got[0] != wire or \
                (number == 6 and got[1] >> 32):
            missing.append(name)
            continue
        value = got[1]
        if number in ASR_CONF_LENGTHS:
            lengths[name] = len(value)
        elif wire == 2:
            values[name] = value.decode("utf-8", "replace")
        else:
            values[name] = bool(value) if number == 7 else value
    extra = sorted(n for n in fields if n not in ASR_CONF_FIELDS)
    ok = not missing and not extra and bool(values.get("session_id"))
    return {"ok": ok, "missing": missing, "extra": extra, "values": values,
            "lengths": lengths}


class RecognitionPlan:
    """What the service does with the recognitions configured next
    (asr_plan)."""

    KEYS = {"recogniser": "tone", "intermediate_ms": 400, "status": 0,
            "errmsg": "", "final": None, "end": True, "silent": False,
            "backend_status": 0, "cost_ms": None}
    RECOGNISERS = ("tone", "digits")

    def __init__(self, options=None):
        for key, default in self.KEYS.items():
            setattr(self, key, (options or {}).get(key, default))
        if self.recogniser not in self.RECOGNISERS:
            raise ValueError("recogniser is one of %r" % (self.RECOGNISERS,))
        for key in ("intermediate_ms", "status", "backend_status"):
            if not isinstance(getattr(self, key), int) or \
                    isinstance(getattr(self, key), bool):
                raise ValueError("%s is an integer" % key)
        if self.intermediate_ms < 0:
            raise ValueError("intermediate_ms is 0 or more")
        if self.cost_ms is not None and (not isinstance(self.cost_ms, int) or
                                         self.cost_ms < 0):
            raise ValueError("cost_ms is null or 0 or more")
        if self.final not in (None, True, False) or \
                not isinstance(self.end, bool) or \
                not isinstance(self.silent, bool):
            raise ValueError("final, end and silent are booleans")
        if not isinstance(self.errmsg, str):
            raise ValueError("errmsg is text")

    def sends_final(self):
        """A final reading is sent when the end is a success, unless the
        plan says otherwise either way."""
        return self.status == 0 if self.final is None else self.final


def tone_reading(samples):
    """The dominant frequency of `samples` (16 kHz), to the nearest 10 Hz,
    as "tone <Hz>"; "" for less than 100 ms."""
    if len(samples) < TONE_MIN:
        return ""
    hz = opus_audio.dominant_frequency(samples, TONE_LO, TONE_HI, ASR_RATE)
    return "tone %d" % (int(hz / 10.0 + 0.5) * 10)


def digits_reading(pcm, folder):
    """(what pocketsphinx reads in `pcm`, 16 kHz mono 16-bit, under the
    digits grammar, None) or (None, why it could not). The audio goes
    through a WAV file in `folder`, removed afterwards."""
    tool = shutil.which("pocketsphinx_continuous")
    if not tool:
        return None, "no pocketsphinx_continuous (scripts/bootstrap.sh)"
    path = None
    try:
        handle, path = tempfile.mkstemp(prefix="asr-", suffix=".wav",
                                        dir=folder)
        with os.fdopen(handle, "wb") as f, wave.open(f, "wb") as out:
            out.setnchannels(1)
            out.setsampwidth(2)
            out.setframerate(ASR_RATE)
            out.writeframes(pcm)
        done = subprocess.run(
            [tool, "-infile", path,
             "-hmm", os.path.join(SPHINX_MODEL, "en-us"),
             "-dict", os.path.join(SPHINX_MODEL, "cmudict-en-us.dict"),
             "-jsgf", DIGITS_GRAMMAR, "-logfn", "/dev/null",
             # The whole recording is one utterance: the tool's own voice
             # activity split and its noise floor (taken from the digital
             # silence around the words) lost a word, or all of them, at
             # random with the client's processing of the same speech.
             "-remove_silence", "no", "-remove_noise", "no",
             # The word insertion penalty in the middle of the range that
             # reads espeak-ng's digits, as the client sends them, without
             # a word too many (the default) or too few (1e-5, 5e-4).
             "-wip", "2e-4"],
            capture_output=True, check=True, timeout=RECOGNISER_TIMEOUT_S)
    except (OSError, subprocess.SubprocessError) as error:
        return None, "pocketsphinx failed: %r" % type(error).__name__
    finally:
        if path is not None:
            try:
                os.unlink(path)
            except OSError:
                pass
    lines = done.stdout.decode("utf-8", "replace").splitlines()
    return " ".join(line.strip() for line in lines if line.strip()), None


class Recognition:
    """One recognition: from an accepted configure to the end marker (or
    until another configure or the stream's end cuts it off), and what was
    heard of it."""

    def __init__(self, stream_id, session_id, plan, before_configure,
                 after_end):
        self.stream = stream_id
        self.session_id = session_id
        self.plan = plan
        self.decoder = None  # made by the first Opus frame
        self.digits = plan.recogniser == "digits"
        self.pcm = bytearray()  # all the audio, for pocketsphinx
        self.loud = array.array("h")  # the loud 20 ms frames, for a tone
        self.pending = array.array("h")  # less than a frame, not yet judged
        self.samples = 0
        self.next_intermediate = plan.intermediate_ms
        self.replies = 0  # reply numbers given
        self.counts = {"frames": 0, "pcm_frames": 0, "opus_frames": 0,
                       "gaps": 0, "codec_faults": 0,
                       "before_configure": before_configure,
                       "after_end": after_end, "intermediates": 0}
        self.expected_seq = 0
        self.first_seq = None
        self.last_seq = None

    def audio_ms(self):
        return self.samples * 1000 // ASR_RATE

    def data_in(self, fields):
        """Takes one data frame ({number: (wire, value)} of its FrameData);
        True for the end marker."""
        wire, seq = fields.get(3, (0, 0))
        if wire != 0:
            seq = None  # no number at all: out of order
        if self.first_seq is None:
            self.first_seq = seq
        self.last_seq = seq
        if seq != self.expected_seq:
            self.counts["gaps"] += 1
        if seq is not None:
            self.expected_seq = seq + 1
        data = fields.get(5, (2, b""))
        described = any(n in fields for n in ASR_CODEC_FIELDS)
        if data[0] == 2 and not data[1] and not described:
            return True
        self.counts["frames"] += 1
        samples = self.decode(fields, data) if data[0] == 2 else None
        if samples is None:
            self.counts["codec_faults"] += 1
        else:
            self.add(samples)
        return False

    def decode(self, fields, data):
        """The frame's audio as 16 kHz samples; None when it is of no codec
        the conversation speaks, described wrongly or does not decode."""
        if not any(n in fields for n in ASR_CODEC_FIELDS):
            if len(data[1]) % 2:
                return None
            samples = array.array("h")
            samples.frombytes(data[1])
            if sys.byteorder == "big":
                samples.byteswap()
            self.counts["pcm_frames"] += 1
            return samples
        opus = fields.get(4) == (0, CODEC_OPUS) and 10 not in fields and \
            all(fields.get(n) == (0, v) for n, v in ASR_OPUS.items())
        if not opus:
            return None
        if self.decoder is None:
            self.decoder = opus_audio.Decoder(1, ASR_RATE)
        try:
            samples = self.decoder.decode(data[1])
        except opus_audio.OpusError:
            return None
        if len(samples) != ASR_FRAME:
            return None
        self.counts["opus_frames"] += 1
        return samples

    def add(self, samples):
        self.samples += len(samples)
        if self.digits:
            little = array.array("h", samples)
            if sys.byteorder == "big":
                little.byteswap()
            self.pcm += little.tobytes()
        self.pending.extend(samples)
        while len(self.pending) >= ASR_FRAME:
            frame = self.pending[:ASR_FRAME]
            del self.pending[:ASR_FRAME]
            if opus_audio.rms(frame) >= LOUD_RMS:
                self.loud.extend(frame)

    def intermediates_due(self):
        """How many intermediate readings the audio so far asks for."""
        due = 0
        interval = self.plan.intermediate_ms
        while interval and not self.plan.silent and \
                self.audio_ms() >= self.next_intermediate:
            self.next_intermediate += interval
            due += 1
        return due

    def reading(self, final, folder):
        """(the text, None) of the audio so far, or at the end of it; (None,
        why) when the recogniser failed."""
        if self.digits:
            # pocketsphinx reads the whole audio once, at the end.
            return digits_reading(bytes(self.pcm), folder) if final \
                else ("", None)
        if final:
            middle = len(self.loud) // 2
            half = TONE_FINAL // 2
            heard = self.loud[max(0, middle - half):middle + half]
        else:
            heard = self.loud[-TONE_RECENT:]
        return tone_reading(heard), None

    def summary(self, how, **fields):
        """The fields of the recognition's "asr_done" record: counts and
        lengths, never what was read."""
        entry = dict(self.counts, stream=self.stream,
                     session_id=self.session_id, how=how,
                     first_seq=self.first_seq, last_seq=self.last_seq,
                     in_order=self.counts["gaps"] == 0,
                     audio_ms=self.audio_ms(),
                     recogniser=self.plan.recogniser, final=False,
                     status=None, text_length=None)
        entry.update(fields)
        return entry


class RecognitionStream:
    """The recognition state of one client stream: the recognition under
    way, and the frames that belonged to none since the last one began."""

    def __init__(self):
        self.current = None
        self.ended_by_marker = False  # the latest recognition got its marker
        self.before_configure = 0
        self.after_end = 0

    def stray(self):
        """Counts a data frame outside any recognition."""
        if self.ended_by_marker:
            self.after_end += 1
        else:
            self.before_configure += 1


def valid_close_code(code):
    return code in (1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011,
                    1012, 1013, 1014) or 3000 <= code <= 4999


def ntp_now():
    now = time.time() + NTP_EPOCH
    seconds = int(now)
    return seconds, int((now - seconds) * (1 << 32)) & 0xFFFFFFFF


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


class Session:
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

    # The synthesis conversation.

    def tts_reply(self, stream_id):
        with self.lock:
            stream = self.client_streams.get(stream_id)
            return stream.reply.id if stream and stream.reply else None

    def tts_send(self, stream_id, kind, sub=None, **fields):
        """Sends a synthesis frame on the reply stream of `stream_id`; the
        reply stream's id, None when there is none."""
        reply = self.tts_reply(stream_id)
        if reply is None:
            return None
        payload = tts_frame_bytes(kind, sub)
        self.data_out(reply, payload)
        self.record("tts_out", stream=reply, type=kind, length=len(payload),
                    **fields)
        return reply

    def synthesis_of(self, stream_id):
        with self.lock:
            synthesis = self.syntheses.get(stream_id)
            if synthesis is None:
                synthesis = self.syntheses[stream_id] = Synthesis(stream_id)
            return synthesis

    def tts_in(self, stream_id, payload):
        entry = {"stream": stream_id, "length": len(payload)}
        try:
            frame = pb_message(pb_fields(payload))
            kind = frame_type(frame)
        except ValueError as error:
            self.record("tts_in", type=None, parsed=False, error=str(error),
                        **entry)
            return
        entry["type"] = kind
        entry["sub_messages"] = sorted(n for n, v in frame.items()
                                       if n != 1 and isinstance(v, bytes))
        text = None
        refusal = None
        voice = None
        try:
            if kind == FRAME_CONFIGURE:
                entry["verdict"], text = check_tts_configure(
                    frame.get(2, b""), stream_id)
                text, refusal = self.history_of(entry["verdict"], text)
                voice, unvoiced = self.voice_for(entry["verdict"])
                refusal = refusal or unvoiced
            elif kind == FRAME_CLOSE:
                close = pb_message(pb_fields(frame[5])) if 5 in frame \
                    else None
                # Its FrameClose with the reason present and empty.
                entry["verdict"] = {"ok": close is not None and
                                    close.get(2) == b""}
        except ValueError as error:
            entry["error"] = str(error)
        self.record("tts_in", parsed=True, **entry)
        synthesis = self.synthesis_of(stream_id)
        if kind == FRAME_CONFIGURE and text is not None:
            with self.peer.lock:
                plans = self.peer.tts_plans
                plan = plans.get(stream_id) or plans.get(None) or \
                    SynthesisPlan()
            if entry["verdict"]["ok"] or plan.speak_refused:
                self.start_synthesis(
                    synthesis, plan, text, entry["verdict"]["codec"],
                    entry["verdict"].get("history") == "found", voice)
            elif refusal is not None:
                self.tts_end(synthesis, *refusal)
            else:
                self.tts_end(synthesis, 400, "configure refused")
        elif kind == FRAME_CLOSE:
            self.close_synthesis(synthesis)

    def history_of(self, verdict, text):
        """(the text to speak, None) for a configure; for a history play the
        embedding service's text of its message, or the (status, errmsg) of
        the end frame that refuses it. Only a configure that would pass
        with a text is looked up, so a malformed one stays refused as
        such."""
        resolve = self.peer.history_text
        message_id = verdict["values"].get("msg_id")
        if resolve is None or verdict["text"] == "ok" or not message_id or \
                not configure_ok(verdict, text_needed=False):
            return text, None
        try:
            found = resolve(dict(verdict["values"]))
        except Exception as error:  # noqa: BLE001 - the embedder's fault
            verdict["history"] = "failed"
            verdict["history_error"] = type(error).__name__
            return text, HISTORY_FAILED
        if not isinstance(found, str):
            verdict["history"] = "unknown"
            return text, HISTORY_UNKNOWN
        if not found.strip():
            verdict["history"] = "empty"
            return text, HISTORY_EMPTY
        verdict["history"] = "found"
        verdict["text"] = "history"
        verdict["lengths"]["history_text"] = len(found)
        verdict["ok"] = configure_ok(verdict)
        return found, None

    def voice_for(self, verdict):
        """(the voice to speak in, None) for a configure that passes: what
        the embedding service's Peer.voice_of gives for its voice type (or
        speaker id) and voice source, None (the default voice) without one;
        for a voice it does not know, (None, the end frame's status and
        errmsg). The verdict names the voice found ("voice": its tone id)
        or "unknown"."""
        resolve = self.peer.voice_of
        if resolve is None or not verdict["ok"]:
            return None, None
        try:
            voice = resolve(dict(verdict["values"]))
        except Exception as error:  # noqa: BLE001 - the embedder's fault
            verdict.update(voice="failed", voice_error=type(error).__name__,
                           ok=False)
            return None, VOICE_FAILED
        if not isinstance(voice, dict):
            verdict.update(voice="unknown", ok=False)
            return None, VOICE_UNKNOWN
        verdict["voice"] = voice.get("tone_id", "")
        return voice, None

    def start_synthesis(self, synthesis, plan, text, codec, history=False,
                        voice=None):
        with synthesis.lock:
            synthesis.stop.set()
            synthesis.stop = threading.Event()
            synthesis.plan = plan
            synthesis.ended = False
            stop = synthesis.stop
        threading.Thread(target=self.speak, daemon=True,
                         args=(synthesis, stop, plan, text, codec,
                               history, voice)).start()

    def synthesis_send(self, synthesis, stop, kind, sub=None, **fields):
        """A frame of the speech under way; False once it was stopped or
        ended (nothing is sent after the end frame)."""
        with synthesis.lock:
            if stop.is_set() or synthesis.ended or self.ended:
                return False
            return self.tts_send(synthesis.id, kind, sub, **fields) \
                is not None

    def tts_end(self, synthesis, status, errmsg=None):
        """The one end frame of a conversation; False when it had one."""
        with synthesis.lock:
            if synthesis.ended:
                return False
            synthesis.ended = True
            synthesis.stop.set()
            self.tts_send(synthesis.id, FRAME_EOF, eof_bytes(status, errmsg),
                          status=status)
        return True

    def close_synthesis(self, synthesis):
        with synthesis.lock:
            plan = synthesis.plan
        if not plan.answer_close:
            self.record("tts_close_unanswered", stream=synthesis.id)
            return
        if self.tts_end(synthesis, int(plan.close_status)):
            self.record("tts_closed", stream=synthesis.id,
                        status=int(plan.close_status))

    def speak(self, synthesis, stop, plan, text, codec, history=False,
              voice=None):
        counts = {"think": 0, "data": 0, "sensitive": 0, "bytes": 0,
                  "ms": 0}
        chunks = []

        def done(how, **fields):
            # "ms" is what went out, "audio_ms" all that was rendered.
            self.record("tts_spoken", stream=synthesis.id, how=how,
                        codec=codec, text_length=len(text), history=history,
                        voice=(voice or {}).get("tone_id"),
                        audio_ms=sum(ms for _, ms in chunks or ()),
                        **counts, **fields)

        if plan.silent:
            return done("silent")
        if plan.frames != 0:
            pcm, error = render_speech(text, voice)
            if pcm is not None:
                chunks, error = speech_chunks(pcm, codec)
            if pcm is None or chunks is None:
                self.tts_end(synthesis, 500, "speech not rendered")
                return done("not rendered", error=error)
        for _ in range(int(plan.think)):
            if not self.synthesis_send(synthesis, stop, FRAME_THINK, b""):
                return done("stopped")
            counts["think"] += 1
        seq = int(plan.first_seq)
        skip = set(int(n) for n in plan.skip)
        wire_codec = CODEC_AAC if codec == "aac" else CODEC_PCM
        for data, ms in chunks:
            if plan.frames is not None and counts["data"] >= plan.frames:
                break
            if seq not in skip:
                sub = tts_data_bytes(seq, wire_codec, data, ms)
                if not self.synthesis_send(synthesis, stop, FRAME_DATA, sub,
                                           seq=seq, codec=wire_codec,
                                           data_length=len(data)):
                    return done("stopped")
                counts["data"] += 1
                counts["bytes"] += len(data)
                counts["ms"] += ms
            seq += 1
            if plan.pace_ms and stop.wait(plan.pace_ms / 1000.0):
                return done("stopped")
        for _ in range(int(plan.sensitive)):
            if not self.synthesis_send(synthesis, stop, FRAME_SENSITIVE,
                                       b""):
                return done("stopped")
            counts["sensitive"] += 1
        if plan.reply_state is not None:
            reply = self.tts_reply(synthesis.id)
            if reply is not None:
                self.conn.send_json({"op": "stream.state", "id": reply,
                                     "state": int(plan.reply_state)})
            return done("reply state", state=int(plan.reply_state))
        if not plan.end:
            return done("stalled")
        if not self.tts_end(synthesis, int(plan.status), plan.errmsg):
            return done("stopped")
        return done("ended", status=int(plan.status))

    # The speech-recognition conversation. Its state (`recognitions`) lives
    # on the connection's thread, which reads the client's frames; a
    # recognition's end is read and answered on a thread of its own, so
    # that a slow recogniser holds up nothing the connection reads.

    def asr_send(self, stream_id, frame_kind, sub, **fields):
        """Sends a recognition frame on the reply stream of `stream_id`;
        False when there is none or the session ended."""
        reply = None if self.ended else self.tts_reply(stream_id)
        if reply is None:
            return False
        payload = asr_frame_bytes(frame_kind, sub)
        self.data_out(reply, payload)
        self.record("asr_out", stream=reply, type=frame_kind,
                    length=len(payload), **fields)
        return True

    def asr_end(self, stream_id, status, errmsg, session_id=None):
        return self.asr_send(stream_id, FRAME_EOF,
                             asr_eof_bytes(status, errmsg, session_id),
                             kind="eof", status=status)

    def asr_in(self, stream_id, payload):
        entry = {"stream": stream_id, "length": len(payload), "type": None}
        try:
            frame = pb_message(pb_fields(payload))
            entry["type"] = kind = frame_type(frame)
            if kind == FRAME_CONFIGURE:
                entry["verdict"] = check_asr_configure(frame.get(2, b""))
            elif kind == FRAME_DATA:
                data = last_fields(frame.get(3, b""))
        except ValueError as error:
            self.record("asr_in", parsed=False, error=str(error), **entry)
            return
        streams = self.recognitions.setdefault(stream_id,
                                               RecognitionStream())
        if kind == FRAME_DATA:
            # Audio is recorded as the data frame it came in, nothing more.
            recognition = streams.current
            if recognition is None:
                streams.stray()
            elif recognition.data_in(data):
                streams.current = None
                streams.ended_by_marker = True
                threading.Thread(target=self.finish_recognition,
                                 args=(recognition,), daemon=True).start()
            else:
                self.send_intermediates(recognition)
            return
        self.record("asr_in", parsed=True, **entry)
        if kind != FRAME_CONFIGURE:
            return
        self.cut_recognition(streams, "replaced")
        streams.ended_by_marker = False
        verdict = entry["verdict"]
        if not verdict["ok"]:
            self.asr_end(stream_id, *ASR_REFUSED)
            return
        with self.peer.lock:
            plans = self.peer.asr_plans
            plan = plans.get(stream_id) or plans.get(None) or \
                RecognitionPlan()
        streams.current = Recognition(
            stream_id, verdict["values"]["session_id"], plan,
            streams.before_configure, streams.after_end)
        streams.before_configure = streams.after_end = 0

    def send_intermediates(self, recognition):
        due = recognition.intermediates_due()
        if not due:
            return
        start = time.monotonic()
        text, _ = recognition.reading(False, self.peer.dir)
        cost = recognition.plan.cost_ms
        if cost is None:
            cost = int((time.monotonic() - start) * 1000)
        for _ in range(due):
            seq = recognition.replies
            if self.asr_send(recognition.stream, FRAME_DATA,
                             asr_reply_bytes(
                                 seq, REPLY_INTERMEDIATE, text, cost,
                                 session_id=recognition.session_id),
                             kind="intermediate", seq=seq):
                recognition.replies += 1
                recognition.counts["intermediates"] += 1

    def finish_recognition(self, recognition):
        """After the end marker: the final reading and the end frame, as
        the plan says, then the record."""
        plan = recognition.plan
        done = {}
        if not plan.silent:
            status, errmsg = plan.status, plan.errmsg
            if plan.sends_final():
                start = time.monotonic()
                text, error = recognition.reading(True, self.peer.dir)
                took = int((time.monotonic() - start) * 1000)
                if text is None:
                    status, errmsg = ASR_FAILED
                    done["error"] = error
                else:
                    seq = recognition.replies
                    cost = took if plan.cost_ms is None else plan.cost_ms
                    done["final"] = self.asr_send(
                        recognition.stream, FRAME_DATA,
                        asr_reply_bytes(seq, REPLY_FINAL, text, cost,
                                        plan.backend_status,
                                        recognition.session_id),
                        kind="final", seq=seq)
                    recognition.replies += 1
                    done["text_length"] = len(text)
            # A recogniser that failed ends the recognition whatever the
            # plan: the client must not wait for a reading that never comes.
            if (plan.end or "error" in done) and \
                    self.asr_end(recognition.stream, status, errmsg,
                                 recognition.session_id):
                done["status"] = status
        self.record("asr_done", **recognition.summary("marker", **done))

    def cut_recognition(self, streams, how):
        """Ends the recognition under way without a word to the client."""
        recognition, streams.current = streams.current, None
        if recognition is not None:
            self.record("asr_done", **recognition.summary(how))

    def recognitions_ended(self, stream_id=None, removed=False):
        """The stream (every stream without one) was disabled or removed, or
        the session ended: its recognition under way ends unanswered."""
        for sid in [stream_id] if stream_id is not None else \
                list(self.recognitions):
            streams = self.recognitions.pop(sid, None) if removed else \
                self.recognitions.get(sid)
            if streams is not None:
                self.cut_recognition(streams, "stream ended")
                streams.ended_by_marker = False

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

    # Media in.

    def receive(self):
        while not self.ended:
            try:
                data, addr = self.udp.recvfrom(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            with self.lock:
                self.counts["arrived"] += 1
                loss, delay = self.loss["in"], self.delay["in"]
                if loss is not None and data[1:2] and \
                        not 192 <= data[1] <= 223 and loss.drop():
                    self.counts["lost_in"] += 1
                    continue
            if delay is not None:
                self.peer.scheduler.at(time.monotonic() + delay.seconds(),
                                       self.process, data, addr)
            else:
                self.process(data, addr)

    def process(self, data, addr):
        # When the service reads the packet (after any delay it was given):
        # the stamp an onset record carries.
        arrival_ns = time.time_ns()
        with self.lock:
            if self.ended:
                return
            if len(data) > UDP_LIMIT:
                self.record_drop("oversize", addr, length=len(data))
                return
            if len(data) < 12 or data[0] >> 6 != 2:
                self.record_drop("malformed", addr)
                return
            # RFC 5761: RTCP packet types 200-204 fall in 192-223, where no
            # RTP payload type of this session does.
            if 192 <= data[1] <= 223:
                self.process_rtcp(data, addr)
            else:
                self.process_rtp(data, addr, arrival_ns)

    def latch(self, addr, media):
        if self.remote != addr:
            self.remote = addr
            self.record("latched", address="%s:%d" % addr, media=media)

    def process_rtp(self, data, addr, arrival_ns=None):
        ssrc = struct.unpack_from(">I", data, 8)[0]
        stream = self.by_ssrc.get(ssrc)
        if stream is None:
            self.record_drop("unknown_ssrc", addr, ssrc=ssrc)
            return
        try:
            packet, index = self.inbound.unprotect_rtp(data)
        except srtp.SrtpError as error:
            self.record_drop(error.reason, addr, ssrc=ssrc)
            return
        self.latch(addr, "rtp")
        header_len = srtp.rtp_header_length(packet)
        pt = packet[1] & 0x7F
        marker = bool(packet[1] & 0x80)
        timestamp = struct.unpack_from(">I", packet, 4)[0]
        if stream.received == 0:
            self.record("media_started", stream=stream.id, ssrc=ssrc,
                        marker=marker, pt=pt)
        stream.received += 1
        stream.markers += marker
        if stream.base_index is None:
            stream.base_index = index
            stream.max_index = index
        elif index > stream.max_index:
            stream.max_index = index
        clock = vp8_video.CLOCK if stream.type == VIDEO else \
            opus_audio.RATE
        transit = time.monotonic() * clock - timestamp
        if stream.transit is not None:
            d = abs(transit - stream.transit)
            stream.jitter += (d - stream.jitter) / 16.0
        stream.transit = transit
        if stream.enabled and stream.state == STARTING:
            self.set_state(stream, RUNNING)
        if pt != (VP8_PT if stream.type == VIDEO else OPUS_PT):
            stream.wrong_pt += 1
            return
        payload = packet[header_len:]
        if packet[0] & 0x20 and payload:
            payload = payload[:-payload[-1]] if payload[-1] <= len(payload) \
                else b""
        if stream.type == VIDEO:
            self.video_in(stream, index, timestamp, marker, payload)
        else:
            self.decode(stream, index, payload, arrival_ns)

    def video_in(self, stream, index, timestamp, marker, payload):
        try:
            events, ask = stream.video.packet(index, timestamp, marker,
                                              payload)
        except Exception as error:  # noqa: BLE001 - one packet's fault
            # Never the end of the receiving thread: a clear record.
            self.counts["video_errors"] = \
                self.counts.get("video_errors", 0) + 1
            self.record("video_error", stream=stream.id,
                        error=repr(error)[:200])
            return
        for event, fields in events:
            if event == "video_frame_dropped":
                key = "video_dropped"
                self.counts[key] = self.counts.get(key, 0) + 1
                if self.counts[key] > RECORDED_DROPS:
                    continue
            self.record(event, stream=stream.id, ssrc=stream.ssrc, **fields)
        if ask is not None:
            self.send_pli(stream, ask)

    def decode(self, stream, index, payload, arrival_ns=None):
        if stream.last_decoded is not None and index <= stream.last_decoded:
            stream.late += 1
            return
        frames = []
        try:
            if stream.last_decoded is not None:
                gap = index - stream.last_decoded - 1
                if gap == 1:
                    # A single loss: the next packet's in-band FEC.
                    frames.append(stream.decoder.decode_fec(payload))
                    stream.fec += 1
                else:
                    for _ in range(min(gap, 10)):
                        frames.append(stream.decoder.conceal())
                        stream.concealed += 1
            frames.append(stream.decoder.decode(payload))
        except opus_audio.OpusError:
            stream.decode_errors += 1
        stream.last_decoded = index
        if self.call is not None and frames:
            self.call.audio_in(stream, frames)
        for frame in frames:
            if opus_audio.rms(frame) > 30:
                stream.recent.append(frame)
                stream.quiet_run = 0
            else:
                stream.quiet_run += 1
                if stream.quiet_run >= RECENT_FRAMES:
                    stream.recent = []
        del stream.recent[:-RECENT_FRAMES]
        watch = stream.onset
        # The packet's own frame, the last decoded: FEC and concealment
        # only stand in for earlier ones.
        if watch is not None and frames and \
                len(frames[-1]) >= opus_audio.FRAME:
            level = watch.level_of(frames[-1])
            if watch.rises(level):
                stream.onset = None
                self.record("onset", stream=stream.id, freq=watch.freq,
                            index=index, level=level,
                            arrival_ns=arrival_ns or time.time_ns())

    def process_rtcp(self, data, addr):
        ssrc = struct.unpack_from(">I", data, 4)[0]
        if ssrc != self.join_ssrc and ssrc not in self.by_ssrc:
            self.record_drop("unknown_ssrc", addr, ssrc=ssrc, rtcp=True)
            return
        try:
            packet, index = self.inbound.unprotect_rtcp(data)
        except srtp.SrtpError as error:
            self.record_drop(error.reason, addr, ssrc=ssrc, rtcp=True)
            return
        self.latch(addr, "rtcp")
        self.counts["rtcp_in"] += 1
        parts = parse_rtcp(packet)
        for part in parts:
            if part["type"] == "SR":
                stream = self.by_ssrc.get(part["ssrc"])
                if stream is not None:
                    stream.last_sr = (part["ntp_middle"], time.monotonic())
            for block in part.get("blocks", []):
                for stream in self.server_streams.values():
                    if stream.ssrc == block["ssrc"]:
                        stream.report = block
        self.reports_in.append(parts)
        del self.reports_in[:-20]
        self.record("rtcp", direction="in", index=index, packets=parts)

    # Media out.

    def send_rtp(self, stream, payload, marker):
        with self.lock:
            if self.ended:
                return
            header = struct.pack(">BBHII", 0x80,
                                 (0x80 if marker else 0) | OPUS_PT,
                                 stream.seq & 0xFFFF, stream.ts & 0xFFFFFFFF,
                                 stream.ssrc)
            stream.seq += 1
            stream.ts += opus_audio.FRAME
            packet = self.outbound.protect_rtp(header + payload)
            stream.sent += 1
            stream.octets += len(payload)
            loss, delay = self.loss["out"], self.delay["out"]
            if loss is not None and loss.drop():
                stream.dropped += 1
                return
        if delay is not None:
            self.peer.scheduler.at(time.monotonic() + delay.seconds(),
                                   self.transmit, packet)
        else:
            self.transmit(packet)

    def transmit(self, packet, force=False):
        addr = self.remote
        if addr is None or (self.ended and not force):
            self.counts["unsent"] += 1
            return
        if self.media_stopped:
            self.counts["withheld"] = self.counts.get("withheld", 0) + 1
            return
        try:
            self.udp.sendto(packet, addr)
        except OSError:
            self.counts["unsent"] += 1

    def start_tone(self, stream, freq, ms, amplitude, channels):
        with self.lock:
            if stream.tone:
                stream.tone.set()
            stop = stream.tone = threading.Event()
        threading.Thread(target=self.tone, daemon=True,
                         args=(stream, stop, freq, ms, amplitude,
                               channels)).start()

    def tone(self, stream, stop, freq, ms, amplitude, channels):
        encoder = opus_audio.Encoder(channels)
        source = opus_audio.Tone(freq, amplitude, channels)
        frames = max(1, int(ms) // 20)
        start = time.monotonic()
        sent = 0
        self.record("tone", stream=stream.id, freq=freq, ms=ms)
        for i in range(frames):
            if stop.is_set() or self.ended:
                break
            self.send_rtp(stream, encoder.encode(source.frame()), i == 0)
            sent += 1
            if i == 0:
                # Stamped once the first packet left: where a measure of
                # the way to the client's speaker starts.
                self.record("tone_first_packet", stream=stream.id,
                            ssrc=stream.ssrc, freq=freq)
            # Paced as a sender at 20 ms a frame would be.
            pause = start + (i + 1) * 0.02 - time.monotonic()
            if pause > 0 and stop.wait(pause):
                break
        self.record("tone_done", stream=stream.id, frames=sent)

    def speech_stream(self, stream_id):
        """The stream audio chunks go out on: the one of that id the
        service sends on, else a new server stream announced first."""
        with self.lock:
            stream = self.server_streams.get(stream_id)
        if stream is None:
            stream = self.add_server_stream(stream_id, DATA, codec="opus")
        return stream

    def start_speech(self, stream, options):
        with self.lock:
            if stream.speech:
                stream.speech.set()
            stop = stream.speech = threading.Event()
            dialogue = options.get("dialogue")
            if dialogue is None:
                dialogue = stream.next_dialogue
            stream.next_dialogue = (int(dialogue) + 1) & 0xFFFF
        threading.Thread(target=self.speech, daemon=True,
                         args=(stream, stop, int(dialogue) & 0xFFFF,
                               options)).start()
        return int(dialogue) & 0xFFFF

    def speech(self, stream, stop, dialogue, options):
        freq = float(options.get("freq", 600))
        ms = int(options.get("ms", 1000))
        per_chunk = max(1, min(CHUNK_PACKETS,
                               int(options.get("chunk_ms", 100)) // 20))
        end = bool(options.get("end", True))
        pace = bool(options.get("pace", True))
        skip = set(int(n) for n in options.get("skip", []))
        encoder = opus_audio.Encoder(1)
        source = opus_audio.Tone(freq, float(options.get("amplitude", 0.3)))
        frames = max(0, ms // 20)
        chunks = max(1, -(-frames // per_chunk))
        self.record("tts", stream=stream.id, dialogue=dialogue, freq=freq,
                    ms=ms, chunks=chunks, end=end)
        start = time.monotonic()
        sent = sent_frames = 0
        for number in range(chunks):
            if stop.is_set() or self.ended:
                break
            count = min(per_chunk, frames - number * per_chunk)
            packets = [encoder.encode(source.frame()) for _ in range(count)]
            if number not in skip:
                self.data_out(stream.id, audio_chunk(
                    dialogue, number, packets, end and number == chunks - 1))
                sent += 1
                sent_frames += count
            # Paced as speech that is spoken while it is made would be.
            pause = start + (number + 1) * per_chunk * 0.02 - time.monotonic()
            if pace and pause > 0 and stop.wait(pause):
                break
        self.record("tts_done", stream=stream.id, dialogue=dialogue,
                    chunks=sent, frames=sent_frames)

    def rtcp_loop(self):
        while not self.ended:
            time.sleep(self.peer.rtcp_s)
            self.send_rtcp()

    def send_rtcp(self, bye=False):
        with self.lock:
            blocks = [self.report_block(s)
                      for s in self.client_streams.values()
                      if s.type in (AUDIO, VIDEO) and s.received]
            senders = [s for s in self.server_streams.values()
                       if s.type == AUDIO and s.sent]
            packets = []
            seconds, fraction = ntp_now()
            for i, stream in enumerate(senders):
                own = blocks if i == 0 else []
                body = struct.pack(">IIIIII", stream.ssrc, seconds, fraction,
                                   stream.ts & 0xFFFFFFFF, stream.sent,
                                   stream.octets)
                packets.append(rtcp_packet(200, len(own), body +
                                           b"".join(b for b, _ in own)))
            first = self.sender_ssrc()
            if not senders:
                packets.append(rtcp_packet(201, len(blocks),
                                           struct.pack(">I", first) +
                                           b"".join(b for b, _ in blocks)))
            packets.append(sdes_packet(first))
            if bye:
                ssrcs = [s.ssrc for s in self.server_streams.values()
                         if s.ssrc is not None] or [first]
                packets.append(rtcp_packet(
                    203, len(ssrcs), b"".join(struct.pack(">I", s)
                                              for s in ssrcs)))
            compound = b"".join(packets)
            sealed = self.outbound.protect_rtcp(compound)
            self.counts["rtcp_out"] += 1
            summary = [figures for _, figures in blocks]
        self.transmit(sealed, force=bye)
        self.record("rtcp", direction="out", sr=len(senders), blocks=summary,
                    bye=bye)

    def sender_ssrc(self):
        """The SSRC the service's RTCP comes from: its first sending audio
        stream's, else the first of its SSRCs."""
        with self.lock:
            for stream in self.server_streams.values():
                if stream.type == AUDIO and stream.sent:
                    return stream.ssrc
            return self.ssrc_base

    def send_pli(self, stream, reason):
        """Asks the client for a key frame of a video stream: a picture loss
        indication (RFC 4585 6.3.1) in a compound packet that starts with an
        RR without report blocks."""
        with self.lock:
            if self.ended:
                return
            sender = self.sender_ssrc()
            compound = rtcp_packet(201, 0, struct.pack(">I", sender)) + \
                sdes_packet(sender) + \
                rtcp_packet(RTCP_PSFB, PLI_FMT,
                            struct.pack(">II", sender, stream.ssrc))
            sealed = self.outbound.protect_rtcp(compound)
            self.counts["pli_out"] = self.counts.get("pli_out", 0) + 1
        self.transmit(sealed)
        self.record("pli", direction="out", stream=stream.id,
                    ssrc=stream.ssrc, reason=reason)

    def report_block(self, stream):
        expected = stream.max_index - stream.base_index + 1
        lost = expected - stream.received
        expected_interval = expected - stream.expected_prior
        received_interval = stream.received - stream.received_prior
        stream.expected_prior = expected
        stream.received_prior = stream.received
        lost_interval = expected_interval - received_interval
        fraction = 0
        if expected_interval > 0 and lost_interval > 0:
            fraction = min(255, (lost_interval << 8) // expected_interval)
        lost = max(-(1 << 23), min((1 << 23) - 1, lost))
        lsr = dlsr = 0
        if stream.last_sr is not None:
            lsr = stream.last_sr[0]
            dlsr = int((time.monotonic() - stream.last_sr[1]) * 65536)
        block = struct.pack(">IB", stream.ssrc, fraction) + \
            (lost & 0xFFFFFF).to_bytes(3, "big") + \
            struct.pack(">IIII", stream.max_index & 0xFFFFFFFF,
                        int(stream.jitter), lsr, dlsr & 0xFFFFFFFF)
        return block, {"ssrc": stream.ssrc, "fraction_lost": fraction,
                       "lost": lost, "jitter": int(stream.jitter)}

    # Report.

    def report(self, frequency, lo, hi):
        with self.lock:
            streams_in = []
            removed = set(self.removed_video)
            for stream in list(self.client_streams.values()) + \
                    self.removed_video:
                entry = {"id": stream.id, "type": stream.type,
                         "state": stream.state, "enabled": stream.enabled}
                if stream in removed:
                    entry["removed"] = True
                if stream.type == VIDEO:
                    expected = 0 if stream.base_index is None else \
                        stream.max_index - stream.base_index + 1
                    entry.update(ssrc=stream.ssrc, expected=expected,
                                 jitter=stream.jitter,
                                 markers=stream.markers,
                                 wrong_pt=stream.wrong_pt,
                                 **stream.video.report())
                    recent = None
                elif stream.type == AUDIO:
                    expected = 0 if stream.base_index is None else \
                        stream.max_index - stream.base_index + 1
                    entry.update(ssrc=stream.ssrc, packets=stream.received,
                                 expected=expected,
                                 lost=expected - stream.received,
                                 jitter=stream.jitter, fec=stream.fec,
                                 concealed=stream.concealed, late=stream.late,
                                 markers=stream.markers,
                                 decode_errors=stream.decode_errors,
                                 wrong_pt=stream.wrong_pt)
                    recent = [x for frame in stream.recent for x in frame]
                else:
                    entry.update(frames=stream.frames)
                    recent = None
                streams_in.append((entry, recent))
            streams_out = [{"id": s.id, "type": s.type, "ssrc": s.ssrc,
                            "reply_to": s.reply_to, "sent": s.sent,
                            "dropped": s.dropped,
                            "data_frames": s.next_data_seq,
                            "client_report": s.report}
                           for s in self.server_streams.values()]
            result = {"session": self.id, "media_port": self.port,
                      "latched": ("%s:%d" % self.remote) if self.remote
                      else None,
                      "ssrc_base": self.ssrc_base, "counts": dict(self.counts),
                      "streams_out": streams_out, "ended": self.ended}
        # Measured outside the lock: the scan takes a good part of a second.
        for entry, recent in streams_in:
            if recent is not None and frequency:
                entry["frequency_hz"] = opus_audio.dominant_frequency(
                    recent, lo, hi)
                entry["rms"] = opus_audio.rms(recent)
        result["streams_in"] = [entry for entry, _ in streams_in]
        return result


def rtcp_packet(packet_type, count, body):
    body += b"\0" * (-len(body) % 4)
    return struct.pack(">BBH", 0x80 | count, packet_type,
                       len(body) // 4) + body


def sdes_packet(ssrc):
    """An SDES of one chunk: the service's CNAME."""
    chunk = struct.pack(">I", ssrc) + bytes([1, len(CNAME)]) + CNAME + b"\0"
    chunk += b"\0" * (-len(chunk) % 4)
    return rtcp_packet(202, 1, chunk)


def parse_rtcp(packet):
    """The packets of a compound report, as plain figures."""
    parts = []
    offset = 0
    while offset + 4 <= len(packet):
        first, packet_type, words = struct.unpack_from(">BBH", packet, offset)
        end = offset + 4 + 4 * words
        if first >> 6 != 2 or end > len(packet):
            parts.append({"type": "malformed"})
            break
        count = first & 0x1F
        body = packet[offset + 4:end]
        part = {"type": {200: "SR", 201: "RR", 202: "SDES", 203: "BYE",
                         204: "APP"}.get(packet_type, str(packet_type))}
        if packet_type in (200, 201) and len(body) >= 4:
            part["ssrc"] = struct.unpack_from(">I", body, 0)[0]
            at = 4
            if packet_type == 200 and len(body) >= 24:
                ntp_s, ntp_f, rtp_ts, pkts, octets = struct.unpack_from(
                    ">IIIII", body, 4)
                part.update(ntp_middle=((ntp_s & 0xFFFF) << 16) |
                            (ntp_f >> 16), rtp_ts=rtp_ts, packets=pkts,
                            octets=octets)
                at = 24
            blocks = []
            for _ in range(count):
                if at + 24 > len(body):
                    break
                ssrc, fraction = struct.unpack_from(">IB", body, at)
                lost = int.from_bytes(body[at + 5:at + 8], "big",
                                      signed=True)
                highest, jitter, lsr, dlsr = struct.unpack_from(
                    ">IIII", body, at + 8)
                blocks.append({"ssrc": ssrc, "fraction_lost": fraction,
                               "lost": lost, "highest": highest,
                               "jitter": jitter, "lsr": lsr, "dlsr": dlsr})
                at += 24
            part["blocks"] = blocks
        elif packet_type == 202:
            cnames = []
            at = 0
            for _ in range(count):
                if at + 4 > len(body):
                    break
                ssrc = struct.unpack_from(">I", body, at)[0]
                at += 4
                while at < len(body) and body[at] != 0:
                    kind, length = body[at], body[at + 1] if at + 1 < len(
                        body) else 0
                    if kind == 1:
                        cnames.append({"ssrc": ssrc, "cname": body[
                            at + 2:at + 2 + length].decode("utf-8",
                                                           "replace")})
                    at += 2 + length
                at += 4 - at % 4 if at % 4 else 4
            part["cnames"] = cnames
        elif packet_type == 203:
            part["ssrcs"] = [struct.unpack_from(">I", body, 4 * i)[0]
                             for i in range(min(count, len(body) // 4))]
        parts.append(part)
        offset = end
    return parts


class Connection:
    """One TLS connection: the WebSocket upgrade, then the control leg."""

    def __init__(self, peer, sock, addr):
        self.peer = peer
        self.sock = sock
        self.addr = "%s:%d" % addr
        self.buf = bytearray()
        self.send_lock = threading.Lock()
        self.close_sent = False
        self.closed = False
        self.muted = False
        self.fragment = 0
        self.fragment_pace_s = 0.0
        self.session = None
        self.joined = threading.Event()
        self.end_reason = None
        self.fragments = None
        self.fragment_op = None

    def record(self, event, **fields):
        if self.session is not None:
            fields.setdefault("session", self.session.id)
        self.peer.record(event, connection=self.addr, **fields)

    # Bytes.

    def recv_exact(self, n):
        while len(self.buf) < n:
            data = self.sock.recv(min(max(n - len(self.buf), 4096), 1 << 20))
            if not data:
                raise EOFError()
            self.buf += data
        out = bytes(self.buf[:n])
        del self.buf[:n]
        return out

    def send_raw(self, data):
        with self.send_lock:
            if self.closed:
                return False
            try:
                self.sock.sendall(data)
                return True
            except OSError:
                return False

    def frame(self, opcode, payload, fin=True):
        n = len(payload)
        head = bytes([(0x80 if fin else 0) | opcode])
        if n < 126:
            head += bytes([n])
        elif n < 65536:
            head += bytes([126]) + struct.pack(">H", n)
        else:
            head += bytes([127]) + struct.pack(">Q", n)
        return head + payload

    def send_message(self, opcode, payload):
        if self.muted or self.close_sent:
            return
        size = self.fragment
        if not size or len(payload) <= size:
            self.send_raw(self.frame(opcode, payload))
            return
        pieces = [payload[i:i + size] for i in range(0, len(payload), size)]
        if self.fragment_pace_s:
            # One long message that keeps the connection busy: the lock is
            # held throughout, so no pong goes out between its pieces.
            with self.send_lock:
                for i, piece in enumerate(pieces):
                    if i:
                        time.sleep(self.fragment_pace_s)
                    try:
                        self.sock.sendall(self.frame(
                            opcode if i == 0 else 0, piece,
                            i == len(pieces) - 1))
                    except OSError:
                        return
            return
        data = b"".join(self.frame(opcode if i == 0 else 0, piece,
                                   i == len(pieces) - 1)
                        for i, piece in enumerate(pieces))
        self.send_raw(data)

    def send_json(self, message):
        text = json.dumps(message)
        self.send_message(1, text.encode("utf-8"))
        self.record("message", direction="out", op=message.get("op"),
                    message=sanitized(message))

    def send_binary(self, data):
        self.send_message(2, data)

    def send_close(self, code, reason=""):
        with self.send_lock:
            if self.close_sent or self.closed:
                return
            self.close_sent = True
            payload = struct.pack(">H", code) + reason.encode()[:120]
            try:
                self.sock.sendall(self.frame(8, payload))
            except OSError:
                pass
        self.record("ws_close", by="server", code=code, reason=reason)
        # The client has this long to answer before the socket goes.
        timer = threading.Timer(CLOSE_GRACE_S, self.hard_close)
        timer.daemon = True
        timer.start()

    def hard_close(self):
        with self.send_lock:
            if self.closed:
                return
            self.closed = True
            try:
                self.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            try:
                self.sock.close()
            except OSError:
                pass

    # The upgrade.

    def upgrade(self):
        while b"\r\n\r\n" not in self.buf:
            if len(self.buf) > HEADER_LIMIT:
                self.http_error(431, "Request Header Fields Too Large",
                                "request head over 16 KiB")
                return None
            data = self.sock.recv(4096)
            if not data:
                raise EOFError()
            self.buf += data
        end = self.buf.index(b"\r\n\r\n")
        head = bytes(self.buf[:end]).decode("latin-1")
        del self.buf[:end + 4]
        lines = head.split("\r\n")
        request = lines[0].split(" ")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            name = name.strip().lower()
            headers[name] = (headers[name] + ", " if name in headers
                             else "") + value.strip()
        if len(request) != 3 or request[0] != "GET" or \
                not request[2].startswith("HTTP/1.1"):
            self.http_error(400, "Bad Request", "not a GET of HTTP/1.1")
            return None
        tokens = [t.strip().lower()
                  for t in headers.get("connection", "").split(",")]
        if headers.get("upgrade", "").lower() != "websocket" or \
                "upgrade" not in tokens:
            self.http_error(400, "Bad Request", "not a WebSocket upgrade")
            return None
        if headers.get("sec-websocket-version") != "13":
            self.http_error(426, "Upgrade Required", "WebSocket version",
                            "Sec-WebSocket-Version: 13\r\n")
            return None
        key = headers.get("sec-websocket-key", "")
        try:
            if len(base64.b64decode(key, validate=True)) != 16:
                raise ValueError()
        except ValueError:
            self.http_error(400, "Bad Request", "Sec-WebSocket-Key")
            return None
        protocols = [p.strip() for p in
                     headers.get("sec-websocket-protocol", "").split(",")]
        if SUBPROTOCOL not in protocols:
            self.http_error(400, "Bad Request", "no sub-protocol " +
                            SUBPROTOCOL)
            return None
        accept = base64.b64encode(hashlib.sha1(
            (key + WS_GUID).encode()).digest()).decode()
        self.send_raw(("HTTP/1.1 101 Switching Protocols\r\n"
                       "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Accept: %s\r\n"
                       "Sec-WebSocket-Protocol: %s\r\n\r\n" %
                       (accept, SUBPROTOCOL)).encode())
        self.record("upgrade", path=request[1])
        return request[1]

    def http_error(self, status, text, why, extra=""):
        body = why.encode()
        self.send_raw(("HTTP/1.1 %d %s\r\nContent-Length: %d\r\n%s"
                       "Connection: close\r\n\r\n" %
                       (status, text, len(body), extra)).encode() + body)
        self.record("upgrade_refused", status=status, reason=why)

    # Frames.

    def read_frame(self):
        b0, b1 = self.recv_exact(2)
        fin, opcode, n = bool(b0 & 0x80), b0 & 0x0F, b1 & 0x7F
        if b0 & 0x70:
            raise WsError(1002, "reserved bits set")
        if opcode not in (0, 1, 2, 8, 9, 10):
            raise WsError(1002, "opcode %d" % opcode)
        if not b1 & 0x80:
            raise WsError(1002, "client frame not masked")
        if n == 126:
            n = struct.unpack(">H", self.recv_exact(2))[0]
            if n < 126:
                raise WsError(1002, "length not in its shortest form")
        elif n == 127:
            n = struct.unpack(">Q", self.recv_exact(8))[0]
            if n >> 63:
                raise WsError(1002, "length with its top bit set")
            if n < 65536:
                raise WsError(1002, "length not in its shortest form")
        if opcode >= 8:
            if not fin:
                raise WsError(1002, "fragmented control frame")
            if n > 125:
                raise WsError(1002, "control frame over 125 bytes")
        else:
            if opcode == 0 and self.fragments is None:
                raise WsError(1002, "continuation without a message")
            if opcode != 0 and self.fragments is not None:
                raise WsError(1002, "new message inside a fragmented one")
            kind = opcode or self.fragment_op
            total = n + (len(self.fragments) if opcode == 0 else 0)
            limit = TEXT_LIMIT if kind == 1 else BINARY_LIMIT
            # Refused from the header: a length that lies is never awaited.
            if total > limit:
                raise WsError(1009, "message over its limit")
        mask = self.recv_exact(4)
        payload = self.recv_exact(n)
        if n:
            key = (mask * (n // 4 + 1))[:n]
            payload = (int.from_bytes(payload, "big") ^
                       int.from_bytes(key, "big")).to_bytes(n, "big")
        return fin, opcode, payload

    def messages(self):
        """Complete messages, (opcode, payload); answers control frames."""
        while True:
            fin, opcode, payload = self.read_frame()
            if opcode == 9:
                self.record("ping", length=len(payload))
                if not self.muted and not self.close_sent:
                    self.send_raw(self.frame(10, payload))
                continue
            if opcode == 10:
                continue
            if opcode == 8:
                yield 8, payload
                continue
            if opcode != 0:
                self.fragments = bytearray()
                self.fragment_op = opcode
            self.fragments += payload
            if fin:
                message, kind = bytes(self.fragments), self.fragment_op
                self.fragments = self.fragment_op = None
                yield kind, message

    def run(self, head=None):
        """`head`: the request head (through its blank line) that another
        server read already from a socket it wrapped in TLS itself, when
        that server hands the upgrade over."""
        if head is not None:
            self.buf += head
        else:
            try:
                self.sock.settimeout(10)
                self.sock = self.peer.tls.wrap_socket(self.sock,
                                                      server_side=True)
            except (ssl.SSLError, OSError) as error:
                self.peer.record("tls_failed", connection=self.addr,
                                 error=str(error)[:200])
                self.sock.close()
                return
        reason = "broken"
        try:
            if self.upgrade() is None:
                self.hard_close()
                return
            self.sock.settimeout(None)
            timer = threading.Timer(self.peer.join_timeout_s,
                                    self.join_timeout)
            timer.daemon = True
            timer.start()
            for opcode, payload in self.messages():
                if opcode == 8:
                    reason = self.on_close(payload)
                    break
                if self.close_sent:
                    continue
                if opcode == 1:
                    self.on_text(payload)
                else:
                    self.on_binary(payload)
        except WsError as error:
            self.record("protocol_error", code=error.code,
                        reason=error.reason)
            self.send_close(error.code, error.reason)
            reason = "closed %d" % error.code
            self.drain()
        except (EOFError, OSError, ssl.SSLError):
            reason = self.end_reason or ("closed" if self.close_sent
                                         else "broken")
        self.hard_close()
        self.record("connection_end", reason=self.end_reason or reason)
        if self.session is not None:
            self.session.end(self.end_reason or reason)
            self.peer.forget(self.session)

    def drain(self):
        """After our close for a fault: what the client still sends is not
        trusted to be framed, so it is read and dropped until the client
        closes or the grace runs out."""
        deadline = time.monotonic() + CLOSE_GRACE_S
        try:
            while time.monotonic() < deadline:
                self.sock.settimeout(max(0.01, deadline - time.monotonic()))
                if not self.sock.recv(65536):
                    break
        except (OSError, ssl.SSLError, ValueError):
            pass

    def on_close(self, payload):
        code = None
        if len(payload) == 1:
            answer = 1002
        elif len(payload) >= 2:
            code = struct.unpack(">H", payload[:2])[0]
            try:
                payload[2:].decode("utf-8")
                answer = code if valid_close_code(code) else 1002
            except UnicodeDecodeError:
                answer = 1007
        else:
            answer = 1000
        self.record("ws_close", by="client", code=code,
                    reason=payload[2:].decode("utf-8", "replace"))
        if not self.close_sent:
            with self.send_lock:
                self.close_sent = True
                try:
                    self.sock.sendall(self.frame(8, struct.pack(">H",
                                                                answer)))
                except OSError:
                    pass
        if self.end_reason:
            return self.end_reason
        if self.session is not None and self.session.leaving:
            return "leave"
        return "closed"

    def join_timeout(self):
        if not self.joined.is_set() and not self.close_sent:
            self.record("join_timeout")
            self.send_close(4408, "join time-out")

    # Messages.

    def on_text(self, payload):
        try:
            message = json.loads(payload.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            raise WsError(1007, "text message not JSON")
        if not isinstance(message, dict):
            raise WsError(1007, "text message not a JSON object")
        op = message.get("op")
        self.record("message", direction="in", op=op,
                    message=sanitized(message))
        if op in ("join", "rejoin"):
            self.on_join(op, message)
            return
        if self.session is None:
            self.record("ignored", op=op, reason="before join")
            return
        session = self.session
        if op == "stream.add":
            session.add_client_stream(message)
        elif op == "stream.enable":
            session.enable(message)
        elif op == "stream.remove":
            session.remove(message)
        elif op == "leave":
            session.leaving = True
        elif op == "stats":
            pass
        else:
            self.record("ignored", op=op, reason="unknown op")

    def on_binary(self, payload):
        stream_id, seq, data = parse_data_frame(payload)
        if self.session is None:
            self.record("data", direction="in", stream=stream_id, seq=seq,
                        length=len(data), known=False, in_order=False,
                        sha256=hashlib.sha256(data).hexdigest())
            return
        self.session.data_in(stream_id, seq, data)

    def on_join(self, op, message):
        if self.session is not None and op == "join":
            self.record("ignored", op=op, reason="second join")
            return
        if not self.peer.joins_released.is_set():
            # Held by "hold_joins": answered once released, unless the join
            # time-out closed the connection meanwhile.
            self.record("join_held", op=op)
            self.peer.joins_released.wait()
            if self.close_sent:
                return
            self.record("join_released", op=op)
        if message.get("version") != VERSION:
            raise WsError(4400, "version %r not spoken" %
                          (message.get("version"),))
        auth = message.get("auth")
        buffer = None
        if isinstance(auth, dict) and isinstance(auth.get("buffer"), str):
            try:
                buffer = base64.b64decode(auth["buffer"], validate=True)
            except ValueError:
                buffer = None
        identifier = uint(message.get("identifier"), 64)
        ok = buffer is not None and identifier is not None and \
            check_auth(self.peer.auth_key, buffer, identifier)
        self.record("auth", op=op, ok=ok)
        if not ok:
            self.send_json({"op": "refused", "code": 401,
                            "reason": "authentication failed"})
            self.end_reason = "refused"
            self.send_close(4401, "authentication failed")
            return
        keys = message.get("srtp")
        key = None
        if isinstance(keys, dict) and keys.get("suite") == SUITE:
            try:
                key = base64.b64decode(keys.get("key", ""), validate=True)
            except ValueError:
                key = None
        if key is None or len(key) != 30 or \
                uint(message.get("ssrc"), 32) is None:
            self.send_json({"op": "refused", "code": 400,
                            "reason": "no usable srtp or ssrc"})
            self.end_reason = "refused"
            self.send_close(1008, "join without usable srtp or ssrc")
            return
        if self.session is None:
            if not self.peer.admit():
                self.end_reason = "too many sessions"
                self.send_close(4429, "too many sessions")
                return
            session = Session(self.peer, self, message, key)
            self.session = session
            self.peer.add(session)
            self.record("session", media_port=session.port,
                        ssrc_base=session.ssrc_base,
                        identifier=session.identifier)
        else:
            # Fresh authentication for the same session; a new client key
            # starts its inbound SRTP state afresh.
            session = self.session
            with session.lock:
                session.inbound = srtp.Context(key)
                session.join_ssrc = uint(message.get("ssrc"), 32)
                for stream in session.client_streams.values():
                    if stream.video is not None:
                        stream.video.restart()
        self.joined.set()
        self.send_json({"op": "joined", "session": session.id,
                        "media": {"host": "127.0.0.1", "port": session.port},
                        "srtp": {"suite": SUITE, "key": base64.b64encode(
                            session.server_key).decode()},
                        "ssrc_base": session.ssrc_base})
        if self.peer.close_joins:
            self.record("join_closed", code=self.peer.close_joins)
            self.send_close(self.peer.close_joins, "closed after join")


class Peer:
    def __init__(self, args):
        global RENDER_DIR
        RENDER_DIR = args.dir
        self.dir = args.dir
        self.record = Recorder(os.path.join(args.dir, "voice.jsonl"))
        self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.tls.minimum_version = ssl.TLSVersion.TLSv1_2
        self.tls.load_cert_chain(args.cert, args.key)
        # Text from the command line; bytes from a process that embeds the
        # service and keeps its key in a file.
        self.auth_key = args.auth_key if isinstance(args.auth_key, bytes) \
            else args.auth_key.encode("utf-8")
        self.join_timeout_s = args.join_timeout_ms / 1000.0
        self.rtcp_s = args.rtcp_ms / 1000.0
        self.max_sessions = args.max_sessions
        self.scheduler = Scheduler()
        # Makes each new session's call conversation (None: the test
        # commands alone speak); see Session.call.
        self.call_factory = None
        # The text of a history play's message (see "History plays" above);
        # None: history plays are refused as configures without text.
        self.history_text = None
        # The voice a synthesis configure names (see "Voices" above); None:
        # every configure is spoken in the default voice.
        self.voice_of = None
        # Cleared by "hold_joins": every join then waits until it is set.
        self.joins_released = threading.Event()
        self.joins_released.set()
        # Set by "close_joins": the close code every joined session gets at
        # once (0: none).
        self.close_joins = 0
        self.sessions = []
        # What the synthesis conversations say (tts_plan), by client stream;
        # None: every other stream. Kept across sessions.
        self.tts_plans = {}
        # What the recognitions say (asr_plan), by client stream; None:
        # every other stream. Kept across sessions.
        self.asr_plans = {}
        # The latest ended sessions, for the report.
        self.ended = []
        self.lock = threading.Lock()
        self.pictures = 0  # key frames decoded by "video_key_frame"
        # Whether a client's video is written to files (see "Video"); an
        # embedding service that no test drives keeps none of it.
        self.keep_video = True

    def admit(self):
        with self.lock:
            return len(self.sessions) < self.max_sessions

    def add(self, session):
        with self.lock:
            self.sessions.append(session)

    def forget(self, session):
        with self.lock:
            if session in self.sessions:
                self.sessions.remove(session)
            self.ended.append(session)
            del self.ended[:-8]

    def find(self, session_id):
        with self.lock:
            live = list(self.sessions)
            ended = list(self.ended)
        if session_id:
            for session in live + ended:
                if session.id == session_id:
                    return session
            return None
        return live[-1] if live else None

    def serve(self, listener):
        while True:
            try:
                sock, addr = listener.accept()
            except OSError:
                return
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=Connection(self, sock, addr).run,
                             daemon=True).start()

    def control(self, listener):
        while True:
            try:
                sock, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=self.commands, args=(sock,),
                             daemon=True).start()

    def commands(self, sock):
        with sock, sock.makefile("rw") as f:
            for line in f:
                try:
                    command = json.loads(line)
                    answer = self.command(command)
                except Exception as error:  # noqa: BLE001 - told the test
                    answer = {"ok": False, "error": repr(error)}
                f.write(json.dumps(answer) + "\n")
                f.flush()

    def reset(self, wait_ms):
        """Back to the state of a fresh start, once the last case's client
        has gone: its sessions would otherwise still write to the record
        the next case reads."""
        deadline = time.monotonic() + wait_ms / 1000.0
        while True:
            with self.lock:
                live = len(self.sessions)
                if not live:
                    self.close_joins = 0
                    self.joins_released.set()
                    self.tts_plans.clear()
                    self.asr_plans.clear()
                    self.ended.clear()
                    break
            if time.monotonic() >= deadline:
                return {"ok": False, "error": "%d sessions live" % live}
            time.sleep(0.01)
        with self.record.lock:
            open(self.record.path, "w").close()
        return {"ok": True}

    def command(self, c):
        name = c.get("cmd")
        self.record("command", cmd=name)
        if name == "report":
            with self.lock:
                sessions = self.ended + self.sessions
            return {"ok": True, "sessions": [
                s.report(c.get("frequency", True), c.get("lo", 50),
                         c.get("hi", 4000)) for s in sessions
                if not c.get("session") or s.id == c["session"]]}
        if name == "close_joins":
            self.close_joins = int(c.get("code", 1011))
            return {"ok": True}
        if name == "reset":
            return self.reset(int(c.get("wait_ms", 10000)))
        if name == "hold_joins":
            if c.get("on", True):
                self.joins_released.clear()
            else:
                self.joins_released.set()
            return {"ok": True}
        if name == "tts_plan":
            unknown = [k for k in c if k not in SynthesisPlan.KEYS and
                       k not in ("cmd", "stream")]
            if unknown:
                return {"ok": False, "error": "unknown plan keys %r" % unknown}
            with self.lock:
                self.tts_plans[c.get("stream")] = SynthesisPlan(c)
            return {"ok": True}
        if name == "asr_plan":
            unknown = [k for k in c if k not in RecognitionPlan.KEYS and
                       k not in ("cmd", "stream")]
            if unknown:
                return {"ok": False, "error": "unknown plan keys %r" % unknown}
            try:
                plan = RecognitionPlan(c)
            except ValueError as error:
                return {"ok": False, "error": str(error)}
            with self.lock:
                self.asr_plans[c.get("stream")] = plan
            return {"ok": True}
        session = self.find(c.get("session"))
        if name == "video_key_frame" and session is not None:
            # Also of a session that ended: its files stay.
            return self.video_key_frame(session, c)
        if session is None or session.ended:
            return {"ok": False, "error": "no live session"}
        conn = session.conn
        if name == "tone":
            stream = self.audio_stream(session, c.get("stream"))
            if stream is None:
                return {"ok": False, "error": "no such audio stream"}
            session.start_tone(stream, float(c.get("freq", 1000)),
                               int(c.get("ms", 1000)),
                               float(c.get("amplitude", 0.3)),
                               int(c.get("channels", 1)))
            return {"ok": True, "stream": stream.id, "ssrc": stream.ssrc}
        if name == "onset":
            stream_id = c.get("stream")
            with session.lock:
                stream = session.client_streams.get(stream_id)
                if stream is None or stream.type != AUDIO:
                    return {"ok": False,
                            "error": "no such client audio stream"}
                stream.onset = Onset(float(c.get("freq", 1000)),
                                     float(c.get("level", 0.05)))
            return {"ok": True}
        if name == "stop_tone":
            stream = self.audio_stream(session, c.get("stream"))
            if stream is not None and stream.tone:
                stream.tone.set()
            return {"ok": True}
        if name in ("loss", "delay"):
            direction = c.get("direction", "both")
            if direction not in ("in", "out", "both"):
                return {"ok": False, "error": "direction"}
            for d in ("in", "out") if direction == "both" else (direction,):
                seed = c.get("seed", 0)
                if name == "loss":
                    on = c.get("every") or c.get("percent")
                    value = Loss(c.get("every"), c.get("percent"),
                                 seed) if on else None
                else:
                    on = c.get("ms") or c.get("jitter_ms")
                    value = Delay(c.get("ms"), c.get("jitter_ms"),
                                  seed) if on else None
                with session.lock:
                    getattr(session, name)[d] = value
            return {"ok": True}
        if name == "reconnect":
            conn.send_json({"op": "reconnect",
                            "reason": c.get("reason", "fresh auth")})
            return {"ok": True}
        if name == "drop":
            conn.end_reason = "dropped"
            conn.hard_close()
            return {"ok": True}
        if name == "bye":
            conn.send_json({"op": "bye", "code": c.get("code", 0),
                            "reason": c.get("reason", "session ended")})
            conn.end_reason = "bye"
            timer = threading.Timer(BYE_GRACE_S, conn.send_close, (1000,))
            timer.daemon = True
            timer.start()
            return {"ok": True}
        if name == "close":
            conn.send_close(int(c.get("code", 1000)), c.get("reason", ""))
            return {"ok": True}
        if name == "data":
            stream_id = c.get("stream")
            if not id_ok(stream_id):
                return {"ok": False, "error": "stream id"}
            if "payload_b64" in c:
                payload = base64.b64decode(c["payload_b64"])
            else:
                payload = bytes(i & 0xFF for i in range(int(c.get("size",
                                                                  0))))
            if "count" in c:
                for k in range(int(c["count"])):
                    session.data_out(stream_id, payload[:max(0, len(payload)
                                                             - k)], None)
                return {"ok": True}
            seq = session.data_out(stream_id, payload, c.get("seq"))
            return {"ok": True, "seq": seq,
                    "sha256": hashlib.sha256(payload).hexdigest()}
        if name == "echo":
            session.echo = bool(c.get("on", True))
            return {"ok": True}
        if name == "ctrl_options":
            for key in ("echo", "answer_configure", "hello_on_enable"):
                if key in c:
                    setattr(session.ctrl, key, bool(c[key]))
            return {"ok": True}
        if name.startswith("ctrl_"):
            if name == "ctrl_hello":
                kind, sub = FRAME_HELLO, b""
            elif name == "ctrl_configure_ok":
                kind, sub = FRAME_CONFIGURE_OK, b""
            elif name == "ctrl_message":
                data = base64.b64decode(c["data_b64"]) if "data_b64" in c \
                    else ctrl_message(c.get("text", ""))
                kind, sub = FRAME_CALL_CTRL, pb_bytes(1, data)
            elif name == "ctrl_end":
                kind = FRAME_EOF
                sub = None if c.get("bare") else eof_bytes(
                    int(c.get("status", 0)), c.get("errmsg"))
            elif name == "ctrl_frame":
                kind, sub = int(c.get("type", 0)), None
            else:
                return {"ok": False, "error": "unknown command %r" % name}
            stream = session.ctrl_send(kind, sub)
            if stream is None:
                return {"ok": False, "error": "no call-control stream"}
            return {"ok": True, "stream": stream}
        if name == "tts_frame":
            stream_id = c.get("stream")
            kind = int(c.get("type", FRAME_DATA))
            if c.get("bare"):
                sub = None
            elif kind == FRAME_DATA:
                data = bytes(int(c.get("size", 0)))
                sub = tts_data_bytes(int(c.get("seq", 0)),
                                     int(c.get("codec", CODEC_PCM)), data,
                                     int(c.get("duration", 0)))
            elif kind == FRAME_EOF:
                sub = eof_bytes(int(c.get("status", 0)), c.get("errmsg"))
            elif kind in (FRAME_SENSITIVE, FRAME_THINK):
                sub = b""
            else:
                sub = None
            if kind == FRAME_EOF and isinstance(stream_id, str):
                # A scripted end is the conversation's end: nothing of the
                # speech under way follows it.
                synthesis = session.synthesis_of(stream_id)
                with synthesis.lock:
                    synthesis.ended = True
                    synthesis.stop.set()
            reply = session.tts_send(stream_id, kind, sub, scripted=True)
            if reply is None:
                return {"ok": False, "error": "no reply stream"}
            return {"ok": True, "stream": reply}
        if name == "tts":
            if not id_ok(c.get("stream")):
                return {"ok": False, "error": "stream id"}
            stream = session.speech_stream(c["stream"])
            if stream.type != DATA:
                return {"ok": False, "error": "not a data stream"}
            dialogue = session.start_speech(stream, c)
            return {"ok": True, "stream": stream.id, "dialogue": dialogue}
        if name == "add_stream":
            if not id_ok(c.get("id")) or c.get("type") not in (AUDIO, DATA):
                return {"ok": False, "error": "id or type"}
            if "count" in c:
                for n in range(1, int(c["count"]) + 1):
                    session.add_server_stream("%s-%d" % (c["id"], n),
                                              c["type"])
                return {"ok": True}
            stream = session.add_server_stream(c["id"], c["type"],
                                               c.get("reply_to"))
            return {"ok": True, "ssrc": stream.ssrc}
        if name == "remove_stream":
            return {"ok": session.remove_server_stream(c.get("id"))}
        if name == "state":
            conn.send_json({"op": "stream.state", "id": c.get("id"),
                            "state": c.get("state")})
            return {"ok": True}
        if name == "send":
            if "message" in c:
                conn.send_json(c["message"])
            elif c.get("unfinished"):
                conn.send_raw(conn.frame(1, c.get("text", "").encode("utf-8"),
                                         fin=False))
            else:
                conn.send_message(1, c.get("text", "").encode("utf-8"))
            return {"ok": True}
        if name == "fragment":
            conn.fragment = max(0, int(c.get("size", 0)))
            conn.fragment_pace_s = max(0, int(c.get("pace_ms", 0))) / 1000.0
            return {"ok": True}
        if name == "mute":
            conn.muted = bool(c.get("on", True))
            return {"ok": True}
        if name == "stop_media":
            session.media_stopped = bool(c.get("on", True))
            session.record("media_stopped", on=session.media_stopped)
            return {"ok": True}
        if name == "rtcp":
            session.send_rtcp()
            return {"ok": True}
        return {"ok": False, "error": "unknown command %r" % name}

    def video_key_frame(self, session, c):
        """The first or the last key frame written of a client video stream
        (the live one of that id before a removed one), decoded by ffmpeg
        into a PPM file in the service's folder."""
        which = c.get("which", "last")
        if which not in ("first", "last"):
            return {"ok": False, "error": "which is first or last"}
        with session.lock:
            streams = [s for s in list(session.client_streams.values()) +
                       session.removed_video[::-1]
                       if s.type == VIDEO and c.get("stream") in (None, s.id)]
            if not streams:
                return {"ok": False, "error": "no such video stream"}
            stream = streams[0]
            found = stream.video.key_frame(which)
        if not self.keep_video:
            return {"ok": False, "error": "video is not kept"}
        if found is None:
            return {"ok": False, "error": "no key frame yet"}
        data, pts = found
        header = vp8_video.parse_frame_header(data)
        rgb, error = vp8_video.decode_rgb(data, header.width, header.height)
        if rgb is None:
            return {"ok": False, "error": error}
        with self.lock:
            self.pictures += 1
            number = self.pictures
        path = os.path.join(self.dir, "video-%s-key-%d.ppm" % (session.id,
                                                               number))
        vp8_video.write_ppm(path, header.width, header.height, rgb)
        return {"ok": True, "stream": stream.id, "path": path,
                "width": header.width, "height": header.height, "pts": pts,
                "which": which}

    def audio_stream(self, session, stream_id):
        with session.lock:
            for stream in session.server_streams.values():
                if stream.type == AUDIO and stream_id in (None, stream.id):
                    return stream
        return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--auth-key", required=True)
    parser.add_argument("--join-timeout-ms", type=int, default=10000)
    parser.add_argument("--rtcp-ms", type=int, default=500)
    parser.add_argument("--max-sessions", type=int, default=64)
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
    peer.record("listening", port=listener.getsockname()[1],
                control=control.getsockname()[1])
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
