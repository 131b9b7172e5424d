"""The synthesis (read-aloud) conversation of the test voice service
(voice_peer.py describes it, its history plays and its voices): the
configure frame's checks, the speech rendered by espeak-ng, sox and ffmpeg,
the plans, and the session's side of the conversation."""

import os
import shutil
import subprocess
import tempfile
import threading

from voice_wire import (frame_type, pb_bytes, pb_fields, pb_int32, pb_message,
                        pb_varint)
from voice_call_control import (FRAME_CLOSE, FRAME_CONFIGURE, FRAME_EOF,
                                eof_bytes)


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


class SpeechCache:
    """The speech of the texts read lately, by text and espeak-ng options,
    so that an answer rendered ahead of its reading (prepare) is spoken at
    once when its configure comes, however busy the machine is, and one
    asked again is not rendered twice. A render under way is waited for,
    not started again. The newest LIMIT renderings are kept."""

    LIMIT = 16

    def __init__(self):
        self.lock = threading.Lock()
        # key -> [done Event, pcm, error]
        self.entries = {}

    @staticmethod
    def key(text, voice):
        return text, tuple(espeak_voice_args(voice))

    def _entry(self, text, voice):
        """(the entry of `text` in `voice`, whether the caller renders it)."""
        key = self.key(text, voice)
        with self.lock:
            entry = self.entries.pop(key, None)
            mine = entry is None or (entry[0].is_set() and entry[1] is None)
            if mine:
                # A failed rendering is tried again.
                entry = [threading.Event(), None, None]
            self.entries[key] = entry
            while len(self.entries) > self.LIMIT:
                del self.entries[next(iter(self.entries))]
            return entry, mine

    def speech(self, text, voice=None):
        """render_speech's (pcm, error) of `text` in `voice`, rendered once."""
        entry, mine = self._entry(text, voice)
        if mine:
            try:
                entry[1], entry[2] = render_speech(text, voice)
            finally:
                entry[0].set()
        entry[0].wait()
        return entry[1], entry[2]


SPEECH = SpeechCache()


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


class SynthesisConversation:
    """The session's side of the synthesis conversations (a part of
    Session, whose state it shares)."""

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
            pcm, error = SPEECH.speech(text, voice)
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
