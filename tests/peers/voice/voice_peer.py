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
  {"cmd": "state", "id": ID, "state": N}    sends `stream.state`; with
                         "own": true the state of the client's stream ID
                         becomes the service's own, which its later answers
                         (to an enable) keep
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
                         second of silence); "heard_samples" and
                         "heard_energy" count the samples of every frame
                         decoded and the sum of their squares: two reports
                         give the level of what came between them; of a
                         video stream see "Video"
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
  {"cmd": "tts_prepare", "on": true}
                         a service that embeds the test service renders
                         each answer it keeps ahead of its reading while on
                         (Peer.tts_prepare; see "History plays"): its
                         speech is then ready when a configure comes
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
("lengths"."history_text" of the verdict). While "tts_prepare" is on, such
a service may render an answer's speech before any configure asks for it
(voice_synthesis.SPEECH.speech, the same audio a configure gets) and
record "tts_prepared" when it is ready.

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
import base64
import hashlib
import json
import os
import socket
import ssl
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import vp8_video  # noqa: E402
import voice_synthesis  # noqa: E402
from voice_wire import (  # noqa: E402
    AUDIO, BYE_GRACE_S, DATA, VIDEO, Delay, Loss, Recorder, Scheduler, id_ok,
    pb_bytes)
from voice_call_control import (  # noqa: E402
    FRAME_CALL_CTRL, FRAME_CONFIGURE_OK, FRAME_EOF, FRAME_HELLO, ctrl_message,
    eof_bytes)
from voice_synthesis import (  # noqa: E402
    CODEC_PCM, FRAME_DATA, FRAME_SENSITIVE, FRAME_THINK, SynthesisPlan,
    tts_data_bytes)
from voice_recognition import RecognitionPlan  # noqa: E402
from voice_media import Onset  # noqa: E402
from voice_control_leg import Connection  # noqa: E402

# Reached as voice_peer.X by the stand-in's voice service and by tests.
from voice_wire import audio_chunk, check_auth  # noqa: E402,F401
from voice_wire import pb_fields, pb_message  # noqa: E402,F401
from voice_call_control import (  # noqa: E402,F401
    FRAME_CLOSE, FRAME_CONFIGURE, FRAME_FIELD)
from voice_synthesis import (  # noqa: E402,F401
    espeak_voice_args, speech_tool_env)


class Peer:
    def __init__(self, args):
        voice_synthesis.RENDER_DIR = args.dir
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
        # Whether an embedding service renders its answers' speech ahead of
        # their reading ("tts_prepare").
        self.tts_prepare = False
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
        if name == "tts_prepare":
            self.tts_prepare = bool(c.get("on", True))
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
                size = max(0, int(c.get("size", 0)))
                payload = (bytes(range(256)) * (size // 256 + 1))[:size]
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
            if c.get("own"):
                with session.lock:
                    stream = session.client_streams.get(c.get("id"))
                    if stream is None:
                        return {"ok": False, "error": "no such stream"}
                    session.set_state(stream, c.get("state"))
                return {"ok": True}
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
