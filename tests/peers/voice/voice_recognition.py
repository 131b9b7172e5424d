"""The speech-recognition conversation of the test voice service
(voice_peer.py describes it): the configure frame's checks, the plans, the
"tone" and "digits" recognisers, and the session's side of the
conversation."""

import array
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import wave

import opus_audio

from voice_wire import frame_type, pb_bytes, pb_fields, pb_message, pb_varint
from voice_call_control import FRAME_CONFIGURE, FRAME_EOF, eof_bytes
from voice_synthesis import FRAME_DATA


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
             "-wip", "2e-4",
             # The sound server's silence is exact zeros, frames without
             # energy whose features are degenerate: the last word went
             # missing now and then with the sound server's timing (three
             # of 187 recordings of the same words). A little noise, from a
             # fixed seed so a recording always reads the same, makes them
             # ordinary quiet frames.
             "-dither", "yes", "-seed", "1"],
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
            if opus_audio.rms_over(frame, LOUD_RMS, inclusive=True):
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


class RecognitionConversation:
    """The session's side of the recognitions (a part of Session, whose
    state it shares)."""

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
