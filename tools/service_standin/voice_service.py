"""The stand-in's voice service: the test voice service of tests/peers/voice
(voice_peer.py, the server side of platform/vomrex/PROTOCOL.md) running in
the stand-in's own process, with a call conversation of its own.

Where it is reached: the stand-in's HTTPS handler hands every request on a
voice path ("/v1/channel") to the service, which upgrades it to the
WebSocket of sub-protocol "vomrex.v1" on the same TLS connection (and
answers anything else 400, as the protocol says). Each session's UDP media
port is a port of its own on 127.0.0.1, as the test service makes it. The
join's authentication is the test service's check under the stand-in's own
key, the one the call road signs the channel's authorisation with
(call_road.auth_key: "<record folder>/voice_auth.key", made at start when
absent).

The call conversation, on the client's "ai-ctrl-stream" after the test
service's hello, configure and configure-ok: call-control frames (type 8)
carry "ARTC", the big-endian length of a JSON text and the text
{"intent", "data"}.

- "startCall": unless its "needgreeting" is 0, the greeting: "voiceCallStart",
  a spoken sentence (espeak-ng renders it once to a WAV file in the record
  folder, sox makes it 48 kHz mono), "voiceCallEnd".
- The user's audio (the client's audio stream, decoded by the test
  service) drives "vadStart" and "vadEnd" by its energy (the numbers are
  under "Voice activity" below). After "vadEnd" the utterance is played
  back as the answer, between "voiceCallStart" and "voiceCallEnd".
- The assistant's audio goes as Opus RTP on the reply stream of the
  client's audio stream ("ai-audio-stream-recv"), or, when the configure
  frame asked for the player (field 29), as audio chunks on
  "ai-tts-stream-in", one dialogue an answer, its last chunk with the end
  mark; both paced at real time.
- "stopGenerate" cuts the answer under way short (a cut dialogue still ends
  with an end mark), which "voiceCallEnd" closes, then answers
  "stopGenerateRsp". A "vadStart" while an answer plays cuts it the same way
  (the user talks over the assistant). "endCall" and the close frame stop
  the call's audio; "keepaliveContent" is only recorded.
- Voices: the assistant speaks in the voice of the call's tone, each tone
  id of the stand-in's catalogue its own (call_road.py, tones.json): the
  configure frame's "toneid" and "tonesource", then each "updateTone"
  ({"toneId", "source" as decimal text, "interrupt"}) from the next thing
  said on (an answer under way goes on as it was). The greeting is spoken
  in the voice's espeak-ng voice and pitch; an utterance is said back
  shifted by the voice's "shift" (a tape played faster or slower, the
  default voice's 1 leaving it as it was). A tone the catalogue does not
  have, or one not given as text and decimal text, keeps the voice there
  is; until a known tone it is the catalogue's default one.
- Every message's "data" names the call by "sessionId": the trace id of the
  client's configure frame (empty before one passed), as the client checks.
- Sequenced intents (those four) carry "seq" as decimal text and "cmdId":
  "seq" counts the turns (the greeting is turn 1, each utterance and its
  answer the next), "cmdId" counts the turn's intents from 0, so each one is
  newer than the last for the client's order check.

Reading answers aloud: the test service's synthesis conversation (the
streams "tts-<session>") speaks the text of a configure frame, and a
history play's answer by its conversation and message id (history_text
below): the answer as the chat road keeps it (chat_road.kept_answer), an
answer of the photo-answer page too, read as spoken_text.py makes it. A
message the chat road does not keep gets the test service's end frame 404
"message not found", one with nothing to hear 422 (voice_peer.py,
"History plays"). Each is spoken in the voice its configure names
(read_aloud_voice: the voice type, or the speaker id of voice source 4, as
the tone id, with its voice source; the default voice when it names
none); one the catalogue does not have gets the end frame 400 "unknown
voice" (voice_peer.py, "Voices"). While the test-command line's
"tts_prepare" is on, each answer the chat road keeps whole is rendered in
the default voice as soon as it is kept (prepare_answer), and its reading
then speaks that rendering at once.

The test-command line of the test service (its "tone", "loss",
"hold_joins", "report" ... commands, one JSON object a line, documented at
the top of voice_peer.py) is served on 127.0.0.1 when the stand-in is given
--voice-control-file FILE, which then holds its port (see start).

The stand-in's request record gets one line per call event: {"kind":
"voice_call", "session", "direction" "in"|"out", "intent", "length"} for a
call-control message (its text's length only; of "updateTone" also its
"tone_id", "source" and "interrupt"), and lines for the configure frame's
verdict ("frame" "configure"), each tone asked for ("event" "tone", "by"
"configure"|"updateTone", the "tone_id" and "source" asked, "voice" the
tone id of the voice spoken in from then on and "error" when the tone was
refused), the audio played ("event" "played", its milliseconds, whether
it was cut and "crossing_hz", the pitch of its sounding frames by their
zero crossings: a figure, not the audio) and the upgrade request ("kind" "voice", path and header
names). Never the user's audio, the texts or the configure frame's token.
The test service's own record of the sessions is "voice.jsonl" beside the
request record (lengths and digests only).

A call's video (the client's "ai-video-stream", PROTOCOL.md "Video") is
received by the test service as it is: what it saw of each video stream
(frames per second on the stream's clock, width and height, key frames,
dropped frames by reason, the PLIs it sent and the path of the stream's
IVF file, "video-<session>-<n>.ivf" beside the request record) is in the
test-command line's "report", its key frames and PLIs in "voice.jsonl",
and "video_key_frame" decodes a key frame into a picture there
(voice_peer.py, "Video"). The pictures are the user's camera's: they are
written to files only with --voice-control-file, when a test drives the
service; without it the video is counted and measured, never kept.
"""

import argparse
import array
import hashlib
import json
import os
import queue
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import wave

_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(_HERE)),
                                "tests", "peers", "voice"))

import call_road  # noqa: E402
import chat_road  # noqa: E402
import opus_audio  # noqa: E402
import spoken_text  # noqa: E402
import voice_peer  # noqa: E402
import voice_synthesis  # noqa: E402

VOICE_PATHS = ("/v1/channel",)
GREETING = "Hello. Say something, and I will say it back."
TTS_STREAM = "ai-tts-stream-in"
AUDIO_STREAM = "ai-audio-stream"
SEQUENCED = ("voiceCallStart", "voiceCallEnd", "vadStart", "vadEnd")

# Voice activity, per decoded 20 ms frame of the user's audio, by its RMS
# (of 16-bit full scale 32767): speech starts after START_FRAMES frames in a
# row at START_RMS or above (about -34 dBFS, over 60 ms), so a click does
# not start it; it ends after END_FRAMES frames in a row below END_RMS
# (about -40 dBFS, over 500 ms), the hang-over that keeps the pauses between
# words inside one utterance. The two levels differ so that speech hovering
# near one level does not flap. The utterance kept for the answer starts
# PRE_ROLL frames before the start (the soft onset of the first word) and
# ends TAIL_FRAMES after its last loud frame; MAX_UTTERANCE_FRAMES (30 s)
# ends it regardless.
START_RMS = 0.02 * 32767
END_RMS = 0.01 * 32767
START_FRAMES = 3
END_FRAMES = 25
PRE_ROLL = 3
TAIL_FRAMES = 5
MAX_UTTERANCE_FRAMES = 30 * 50
# Audio chunks of the player's stream: 100 ms each.
CHUNK_FRAMES = 5
# How long a greeting waits for its first rendering at start.
RENDER_WAIT_S = 20.0
# A tone source as the call carries it: decimal text (ASCII digits only;
# str.isdigit takes other scripts' digits too).
DECIMAL = re.compile(r"[0-9]{1,9}")

_state = {"peer": None, "record": None, "lock": None, "greeting": None,
          "greeting_ready": threading.Event(), "folder": None}
# Greetings in voices other than the default one, rendered when a call
# first needs them: espeak-ng's options -> samples (None: not rendered).
_greetings = {}
_greetings_lock = threading.Lock()


def _write(entry):
    entry.setdefault("time", time.time())
    with _state["lock"]:
        with open(_state["record"], "a", encoding="utf-8") as record:
            record.write(json.dumps(entry) + "\n")


def render_greeting(folder, text=GREETING, voice=None):
    """48 kHz mono 16-bit samples of the text spoken in `voice` (a voice of
    call_road.voice_of; the default one for None), from the cache in
    `folder` or rendered into it; None (and a line on stderr) when the
    speech tools are missing or fail."""
    options = voice_peer.espeak_voice_args(voice or call_road.default_voice())
    name = "voice_greeting-%s.wav" % hashlib.sha256(
        ("espeak-ng %s 160|" % " ".join(options) + text).encode()
    ).hexdigest()[:12]
    path = os.path.join(folder, name)
    if not os.path.exists(path):
        espeak, sox = shutil.which("espeak-ng"), shutil.which("sox")
        if not espeak or not sox:
            sys.stderr.write("voice service: no espeak-ng or sox (scripts/"
                             "bootstrap.sh installs them); greetings are "
                             "silent\n")
            return None
        with tempfile.TemporaryDirectory(dir=folder) as temp:
            spoken = os.path.join(temp, "spoken.wav")
            done = os.path.join(temp, "48k.wav")
            try:
                subprocess.run([espeak] + options + ["-s", "160", "-w",
                                                     spoken, text],
                               check=True, capture_output=True, timeout=60,
                               env=voice_peer.speech_tool_env(temp))
                subprocess.run([sox, spoken, "-r", str(opus_audio.RATE), "-c",
                                "1", "-b", "16", "-e", "signed-integer",
                                done], check=True, capture_output=True,
                               timeout=60)
            except (OSError, subprocess.SubprocessError) as error:
                sys.stderr.write("voice service: greeting not rendered: %r\n"
                                 % (error,))
                return None
            os.replace(done, path)
    with wave.open(path, "rb") as w:
        if (w.getframerate(), w.getnchannels(), w.getsampwidth()) != \
                (opus_audio.RATE, 1, 2):
            sys.stderr.write("voice service: %s is not 48 kHz mono\n" % path)
            return None
        pcm = array.array("h", w.readframes(w.getnframes()))
    if sys.byteorder != "little":
        pcm.byteswap()
    return pcm


def greeting_in(voice):
    """The greeting's samples in `voice`: the one rendered at start for the
    default voice (waited for), any other rendered on first use."""
    if voice == call_road.default_voice():
        if not _state["greeting_ready"].wait(RENDER_WAIT_S):
            sys.stderr.write("voice service: greeting not ready\n")
        return _state["greeting"]
    key = tuple(voice_peer.espeak_voice_args(voice))
    with _greetings_lock:
        if key in _greetings:
            return _greetings[key]
    pcm = render_greeting(_state["folder"], voice=voice)
    with _greetings_lock:
        _greetings[key] = pcm
    return pcm


def shifted(frames, shift):
    """`frames` said back `shift` times higher in pitch (lower below 1), as
    a tape played that much faster, so shorter too: resampled by linear
    interpolation. The frames themselves for a shift of 1."""
    if abs(shift - 1.0) < 1e-9 or not frames:
        return frames
    pcm = array.array("h")
    for frame in frames:
        pcm.extend(frame)
    last = len(pcm) - 1
    out = array.array("h", bytes(2 * int(len(pcm) / shift)))
    for i in range(len(out)):
        at = i * shift
        j = int(at)
        a = pcm[j]
        b = pcm[j + 1] if j < last else a
        out[i] = int(a + (b - a) * (at - j))
    return frames_of(out)


def crossing_hz(frames):
    """The frequency of the loud frames (at half the loudest one's level or
    above, and at END_RMS) by their zero crossings (a tone's own, half the
    crossings a second), so that a test can tell whether what the service
    said back was already off pitch; the quiet frames' noise would count
    crossings of its own. None for no such frame. Counting is cheap enough
    to do as an answer ends, where a spectrum in Python would hold the call's
    thread up."""
    levels = [opus_audio.rms(frame) for frame in frames]
    floor = max([END_RMS] + [level / 2 for level in levels])
    crossings = samples = 0
    last = None  # the sample before the frame, when that one counted too
    for frame, level in zip(frames, levels):
        if not frame or level < floor:
            last = None
            continue
        run = frame if last is None else [last] + list(frame)
        crossings += sum(1 for a, b in zip(run, run[1:])
                         if (a < 0) != (b < 0))
        samples += len(frame)
        last = frame[-1]
    if samples == 0:
        return None
    return round(crossings / 2 * opus_audio.RATE / samples, 1)


def tone_asked(tone_id, source):
    """(the voice of the tone a call asked for, None), or (None, why it is
    refused): the tone id as text, its source as decimal text, as the
    configure frame and "updateTone" carry them."""
    if not isinstance(tone_id, str) or not tone_id:
        return None, "toneId missing"
    if not isinstance(source, str) or not DECIMAL.fullmatch(source):
        return None, "source is not decimal text"
    voice = call_road.voice_of(tone_id, int(source))
    return (voice, None) if voice else (None, "unknown tone")


def read_aloud_voice(values):
    """The voice a synthesis configure names (Peer.voice_of): its speaker id
    (voice source 4) or its voice type as the tone id, with its voice
    source; the default voice when it names none; None for a voice the
    catalogue does not have."""
    source = values.get("voice_source", 0)
    if "speaker_id" in values:
        tone_id = values["speaker_id"]
    elif "voice_type" in values:
        tone_id = str(values["voice_type"])
    else:
        return call_road.default_voice()
    return call_road.voice_of(tone_id, source)


def frames_of(pcm):
    """20 ms frames; the last one filled up with silence."""
    n = opus_audio.FRAME
    out = [pcm[i:i + n] for i in range(0, len(pcm), n)]
    if out and len(out[-1]) < n:
        out[-1] = out[-1] + array.array("h", bytes(2 * (n - len(out[-1]))))
    return out


class Answer:
    """What the assistant says in one turn, played on a thread of its own."""

    def __init__(self, call, frames, what):
        self.call = call
        self.frames = frames
        self.what = what
        self.stop = threading.Event()
        self.finished = threading.Event()
        self.closed = False  # its "voiceCallEnd" went out
        self.played = 0
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        session = self.call.session
        try:
            if self.call.player_mode:
                self.play_chunks(session)
            else:
                self.play_rtp(session)
        finally:
            _write({"kind": "voice_call", "session": session.id,
                    "event": "played", "what": self.what,
                    "mode": "player" if self.call.player_mode else "direct",
                    "ms": self.played * 20, "cut": self.stop.is_set(),
                    "crossing_hz": crossing_hz(self.frames[:self.played])})
            self.finished.set()
            self.call.post(("played", self))

    def wait(self, start, frames):
        """Paced as speech spoken while it is made: False when stopped."""
        pause = start + frames * 0.02 - time.monotonic()
        return not (pause > 0 and self.stop.wait(pause))

    def play_rtp(self, session):
        stream = self.call.audio_reply()
        if stream is None:
            session.record("call_audio_unsent", reason="no audio stream")
            return
        encoder = opus_audio.Encoder(1)
        start = time.monotonic()
        for i, frame in enumerate(self.frames):
            if self.stop.is_set() or session.ended:
                return
            session.send_rtp(stream, encoder.encode(frame), i == 0)
            self.played += 1
            if not self.wait(start, i + 1):
                return

    def play_chunks(self, session):
        stream = session.speech_stream(TTS_STREAM)
        with session.lock:
            dialogue = stream.next_dialogue
            stream.next_dialogue = (dialogue + 1) & 0xFFFF
        encoder = opus_audio.Encoder(1)
        start = time.monotonic()
        number = 0
        for at in range(0, len(self.frames), CHUNK_FRAMES):
            if self.stop.is_set() or session.ended:
                break
            part = self.frames[at:at + CHUNK_FRAMES]
            last = at + CHUNK_FRAMES >= len(self.frames)
            session.data_out(stream.id, voice_peer.audio_chunk(
                dialogue, number, [encoder.encode(f) for f in part], last))
            number += 1
            self.played += len(part)
            if last:
                return
            if not self.wait(start, at + len(part)):
                break
        if not session.ended:
            # Every dialogue ends with the mark, a cut one too.
            session.data_out(stream.id, voice_peer.audio_chunk(
                dialogue, number, [], True))


class Call:
    """One session's call conversation. Every event (a call-control frame,
    the user's audio, an answer played out) goes through one queue to one
    thread, which alone keeps the conversation's state and sends its
    intents: the test service calls in with its session lock held, and the
    conversation takes that lock itself when it sends."""

    def __init__(self, session):
        self.session = session
        self.events = queue.Queue()
        self.player_mode = False
        # The call's trace id (the configure frame's): every message of the
        # service names its call by it as "sessionId", which the client
        # checks against its own.
        self.trace = ""
        self.seq = 0
        self.cmd_id = 0
        self.answer = None
        # The voice the assistant speaks in: the configure frame's tone,
        # then each "updateTone"'s; the default one until a known tone.
        self.voice = call_road.default_voice()
        # Voice activity.
        self.speaking = False
        self.loud_run = 0
        self.quiet_run = 0
        self.recent = []  # the frames before speech, for its onset
        self.utterance = []
        self.last_loud = 0  # frames of the utterance up to its last loud one
        threading.Thread(target=self.run, daemon=True).start()

    # Called by the test service.

    def ctrl_in(self, kind, frame, entry):
        if kind == voice_peer.FRAME_CONFIGURE:
            verdict = entry.get("verdict") or {}
            try:
                fields = voice_peer.pb_message(voice_peer.pb_fields(
                    frame.get(voice_peer.FRAME_FIELD[kind], b"")))
                trace = fields.get(13, b"").decode("utf-8")
            except (ValueError, UnicodeDecodeError):
                fields, trace = {}, ""
            self.post(("configure", bool(verdict.get("ok")),
                       bool(verdict.get("audio_player")), trace,
                       configured_tone(fields.get(21))))
        elif kind == voice_peer.FRAME_CALL_CTRL:
            try:
                data = voice_peer.pb_message(voice_peer.pb_fields(
                    frame.get(10, b""))).get(1, b"")
            except ValueError:
                data = b""
            self.post(("message", data, bool(entry.get("header_ok"))))
        elif kind == voice_peer.FRAME_CLOSE:
            self.post(("close",))

    def audio_in(self, stream, frames):
        self.post(("audio", [array.array("h", f) for f in frames]))

    def post(self, event):
        self.events.put(event)

    # The conversation's thread.

    def run(self):
        while True:
            try:
                event = self.events.get(timeout=0.5)
            except queue.Empty:
                if self.session.ended:
                    break
                continue
            if self.session.ended:
                break
            try:
                getattr(self, "on_" + event[0])(*event[1:])
            except Exception as error:  # noqa: BLE001 - one event's fault
                sys.stderr.write("voice service: %s: %r\n" % (event[0],
                                                               error))
        if self.answer is not None:
            self.answer.stop.set()

    def on_configure(self, ok, player, trace, tone):
        if ok:
            self.player_mode = player
            self.trace = trace
        _write({"kind": "voice_call", "session": self.session.id,
                "direction": "in", "frame": "configure", "ok": ok,
                "player_mode": player})
        # A configure without a tone keeps the voice; so does one refused.
        if ok and tone[0]:
            self.change_voice("configure", *tone)

    def change_voice(self, by, tone_id, source):
        """Later speech in the voice of the tone asked for; a tone that is
        not known, or not given as the protocol gives it, keeps the voice
        and is recorded with why."""
        voice, error = tone_asked(tone_id, source)
        if voice is not None:
            self.voice = voice
        entry = {"kind": "voice_call", "session": self.session.id,
                 "event": "tone", "by": by,
                 "tone_id": tone_id if isinstance(tone_id, str) else None,
                 "source": source if isinstance(source, str) else None,
                 "voice": self.voice["tone_id"]}
        if error:
            entry["error"] = error
            sys.stderr.write("voice service: the tone of %s refused: %s\n"
                             % (by, error))
        _write(entry)

    def on_message(self, data, header_ok):
        intent, body = None, {}
        if header_ok:
            try:
                command = json.loads(data[8:].decode("utf-8"))
                if isinstance(command, dict) and \
                        isinstance(command.get("intent"), str):
                    intent = command["intent"]
                    if isinstance(command.get("data"), dict):
                        body = command["data"]
            except (UnicodeDecodeError, ValueError):
                pass
        entry = {"kind": "voice_call", "session": self.session.id,
                 "direction": "in", "intent": intent,
                 "length": max(0, len(data) - 8), "header_ok": header_ok}
        if intent == "updateTone":
            # The tone asked for: voice ids, nothing of the user's.
            entry.update((key, body.get(name)) for key, name in
                         (("tone_id", "toneId"), ("source", "source"),
                          ("interrupt", "interrupt"))
                         if isinstance(body.get(name), (str, int, bool)))
        _write(entry)
        if intent == "startCall":
            if body.get("needgreeting", 1) not in (0, "0", False):
                self.greet()
        elif intent == "stopGenerate":
            self.cut()
            self.send("stopGenerateRsp", {})
        elif intent == "endCall":
            self.cut()
        elif intent == "updateTone":
            self.change_voice("updateTone", body.get("toneId"),
                              body.get("source"))

    def on_close(self):
        _write({"kind": "voice_call", "session": self.session.id,
                "direction": "in", "frame": "close"})
        self.cut()

    def on_played(self, answer):
        if answer is self.answer:
            self.close_answer()

    def on_audio(self, frames):
        for frame in frames:
            self.vad(frame)

    # Voice activity.

    def vad(self, frame):
        if not self.speaking:
            self.recent.append(frame)
            del self.recent[:-(PRE_ROLL + START_FRAMES)]
            loud = opus_audio.rms_over(frame, START_RMS, inclusive=True)
            self.loud_run = self.loud_run + 1 if loud else 0
            if self.loud_run >= START_FRAMES:
                self.speaking = True
                self.quiet_run = 0
                self.utterance = list(self.recent)
                self.last_loud = len(self.utterance)
                self.recent = []
                # Talking over the assistant cuts it short.
                self.cut()
                self.turn()
                self.send("vadStart", {})
            return
        self.utterance.append(frame)
        if opus_audio.rms_over(frame, END_RMS, inclusive=True):
            self.quiet_run = 0
            self.last_loud = len(self.utterance)
        else:
            self.quiet_run += 1
        if self.quiet_run >= END_FRAMES or \
                len(self.utterance) >= MAX_UTTERANCE_FRAMES:
            self.speaking = False
            self.loud_run = 0
            said = self.utterance[:self.last_loud + TAIL_FRAMES]
            self.utterance = []
            self.send("vadEnd", {})
            self.speak(shifted(said, self.voice["shift"]), "answer")

    # Saying things.

    def turn(self):
        self.seq += 1
        self.cmd_id = 0

    def send(self, intent, data):
        """One call-control message; a sequenced intent with this turn's
        "seq" and its next "cmdId"."""
        data = dict(data)
        data["sessionId"] = self.trace
        data["timestamp"] = int(time.time() * 1000)
        if intent in SEQUENCED:
            data["seq"] = str(self.seq)
            data["cmdId"] = self.cmd_id
            self.cmd_id += 1
        text = json.dumps({"intent": intent, "data": data})
        # Recorded before it goes: a client that has it finds it recorded.
        _write({"kind": "voice_call", "session": self.session.id,
                "direction": "out", "intent": intent,
                "length": len(text.encode("utf-8")),
                "sent": self.session.ctrl_reply() is not None})
        self.session.ctrl_send(voice_peer.FRAME_CALL_CTRL, voice_peer.pb_bytes(
            1, voice_peer.ctrl_message(text)))

    def greet(self):
        self.cut()
        pcm = greeting_in(self.voice)
        self.turn()
        self.speak(frames_of(pcm or array.array("h")), "greeting")

    def speak(self, frames, what):
        self.send("voiceCallStart", {})
        self.answer = Answer(self, frames, what)

    def cut(self):
        """Stops the answer under way, waits for its last audio (and end
        mark) to go out, and closes it."""
        answer = self.answer
        if answer is None or answer.closed:
            return
        answer.stop.set()
        answer.finished.wait(5)
        self.close_answer()

    def close_answer(self):
        answer = self.answer
        if answer is not None and not answer.closed:
            answer.closed = True
            self.send("voiceCallEnd", {})

    def audio_reply(self):
        """The server stream the assistant's RTP goes out on: the reply
        stream of the client's audio stream."""
        session = self.session
        with session.lock:
            streams = list(session.client_streams.values())
            own = session.client_streams.get(AUDIO_STREAM)
            for stream in ([own] if own else []) + streams:
                if stream.type == voice_peer.AUDIO and stream.reply and \
                        stream.reply.type == voice_peer.AUDIO:
                    return stream.reply
        return None


def configured_tone(conf):
    """("toneid", "tonesource") of a configure frame's JSON text (its
    field 21), as given; ("", "") when it has none. Nothing else of it is
    read: it carries the user's token."""
    try:
        values = json.loads(conf.decode("utf-8"))
    except (AttributeError, UnicodeDecodeError, ValueError):
        return "", ""
    if not isinstance(values, dict):
        return "", ""
    return values.get("toneid", ""), values.get("tonesource", "")


def history_text(values):
    """What a history play reads: the text heard of the answer that the
    configure frame's "msg_id" names in its "conversation_id", as the chat
    road keeps it; None for an answer it does not keep."""
    answer = chat_road.kept_answer(values.get("conversation_id"),
                                   values.get("msg_id"))
    return None if answer is None else spoken_text.spoken_text(answer)


def prepare_answer(conversation_id, message_id, answer):
    """While the test-command line's "tts_prepare" is on, renders the speech
    of an answer the chat road has just kept, in the default voice, on a
    thread of its own, so that reading it aloud does not wait for
    espeak-ng and sox on a busy machine; "tts_prepared" in voice.jsonl says
    when it is ready (lengths only, never the text)."""
    peer = _state["peer"]
    if peer is None or not peer.tts_prepare:
        return
    text = spoken_text.spoken_text(answer)
    if not text.strip():
        return

    def render():
        began = time.monotonic()
        pcm, error = voice_synthesis.SPEECH.speech(
            text, call_road.default_voice())
        peer.record("tts_prepared", conversation_id=conversation_id,
                    msg_id=message_id, text_length=len(text),
                    audio_bytes=len(pcm) if pcm else 0, error=error,
                    render_ms=int((time.monotonic() - began) * 1000))
    threading.Thread(target=render, daemon=True).start()


def start(cert, key, record_path, record_lock, control_file=None):
    """Makes the service (its sessions' record, its key, the greeting
    rendered or read from its cache on a thread of its own).

    With `control_file`, the service's test-command line (the JSON-lines
    commands at the top of voice_peer.py: "tone", "loss", "hold_joins",
    "report" ...) listens on a port of 127.0.0.1 and its number is written
    to that file, whole (by a rename) and with a new line, so that a reader
    never sees part of it."""
    folder = os.path.dirname(os.path.abspath(record_path))
    args = argparse.Namespace(dir=folder, cert=cert, key=key,
                              auth_key=call_road.auth_key(folder),
                              join_timeout_ms=10000, rtcp_ms=500,
                              max_sessions=16)
    peer = voice_peer.Peer(args)
    peer.call_factory = Call
    # The camera's pictures are the user's: kept in files only for a test
    # that drives the service.
    peer.keep_video = bool(control_file)
    peer.history_text = history_text
    peer.voice_of = read_aloud_voice
    chat_road.finished_answer_listeners.append(prepare_answer)
    _state.update(peer=peer, record=record_path, lock=record_lock,
                  folder=folder)

    def render():
        try:
            _state["greeting"] = render_greeting(folder)
        finally:
            _state["greeting_ready"].set()
    threading.Thread(target=render, daemon=True).start()
    if control_file:
        _serve_control(peer, control_file)
    return peer


def _serve_control(peer, control_file):
    """The test-command line as voice_peer.py serves it when run alone; on
    the loopback interface only, since its commands steer every call."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    threading.Thread(target=peer.control, args=(listener,),
                     daemon=True).start()
    port = listener.getsockname()[1]
    peer.record("control_listening", control=port)
    target = os.path.abspath(control_file)
    partial = "%s.%d.tmp" % (target, os.getpid())
    with open(partial, "w", encoding="utf-8") as f:
        f.write("%d\n" % port)
    os.replace(partial, target)
    return port


def answer_voice(handler):
    """Takes a request on a voice path: the connection is the voice
    service's from here on (True); False for any other request."""
    path = handler.path.split("?", 1)[0]
    if _state["peer"] is None or path not in VOICE_PATHS:
        return False
    _write({"kind": "voice", "method": handler.command, "path": path,
            "headers": sorted({n.lower() for n in handler.headers.keys()})})
    # The handler has read the head; the service reads it again from here.
    # A WebSocket client sends nothing more before the server's answer, so
    # nothing past the head waits in the handler's buffer.
    head = "\r\n".join([handler.requestline] +
                       ["%s: %s" % item for item in handler.headers.items()])
    connection = voice_peer.Connection(_state["peer"], handler.connection,
                                       handler.client_address)
    connection.run(head.encode("latin-1") + b"\r\n\r\n")
    handler.close_connection = True
    return True
