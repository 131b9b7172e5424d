"""Opus through the system's libopus (ctypes), sine tones, a Goertzel
measure of the dominant frequency and a measure of the pitch of speech, for
the test voice service and its tests.

Audio is 16-bit signed PCM in 20 ms frames, at 48 kHz (960 samples a
channel) as the media leg carries it unless an encoder or decoder is made
for another rate (16 kHz: the speech-recognition conversation's Opus).
"""

import array
import ctypes
import math
import operator
import warnings

with warnings.catch_warnings():
    # Deprecated, but Debian 12's Python still has it, and its C loops
    # take the per-frame level checks off the interpreter.
    warnings.simplefilter("ignore", DeprecationWarning)
    import audioop

RATE = 48000
FRAME = 960  # 20 ms at 48 kHz
MAX_PACKET = 1500

OPUS_APPLICATION_VOIP = 2048
OPUS_SET_BITRATE_REQUEST = 4002
OPUS_SET_INBAND_FEC_REQUEST = 4012
OPUS_SET_PACKET_LOSS_PERC_REQUEST = 4014


def _load_opus():
    for name in ("libopus.so.0", "libopus.so"):
        try:
            return ctypes.CDLL(name)
        except OSError:
            continue
    raise OSError("libopus (libopus0) is not installed")


_opus = _load_opus()
_opus.opus_encoder_create.restype = ctypes.c_void_p
_opus.opus_encoder_create.argtypes = [ctypes.c_int32, ctypes.c_int,
                                      ctypes.c_int,
                                      ctypes.POINTER(ctypes.c_int)]
_opus.opus_encoder_destroy.argtypes = [ctypes.c_void_p]
_opus.opus_encode.restype = ctypes.c_int32
_opus.opus_encode.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int16),
                              ctypes.c_int, ctypes.c_char_p, ctypes.c_int32]
_opus.opus_decoder_create.restype = ctypes.c_void_p
_opus.opus_decoder_create.argtypes = [ctypes.c_int32, ctypes.c_int,
                                      ctypes.POINTER(ctypes.c_int)]
_opus.opus_decoder_destroy.argtypes = [ctypes.c_void_p]
_opus.opus_decode.restype = ctypes.c_int
_opus.opus_decode.argtypes = [ctypes.c_void_p, ctypes.c_char_p,
                              ctypes.c_int32, ctypes.POINTER(ctypes.c_int16),
                              ctypes.c_int, ctypes.c_int]
# opus_encoder_ctl is variadic: its arguments are passed as C ints.


class OpusError(Exception):
    pass


class Encoder:
    """20 ms frames in, Opus packets out; in-band FEC on, so that a receiver
    can rebuild a single lost frame from the next packet."""

    def __init__(self, channels=1, bitrate=24000, fec=True, loss_percent=10,
                 rate=RATE):
        error = ctypes.c_int(0)
        self.channels = channels
        self.frame = rate // 50
        self._enc = _opus.opus_encoder_create(rate, channels,
                                              OPUS_APPLICATION_VOIP,
                                              ctypes.byref(error))
        if not self._enc or error.value != 0:
            raise OpusError("opus_encoder_create: %d" % error.value)
        enc = ctypes.c_void_p(self._enc)
        _opus.opus_encoder_ctl(enc, ctypes.c_int(OPUS_SET_BITRATE_REQUEST),
                               ctypes.c_int(bitrate))
        _opus.opus_encoder_ctl(enc, ctypes.c_int(OPUS_SET_INBAND_FEC_REQUEST),
                               ctypes.c_int(1 if fec else 0))
        _opus.opus_encoder_ctl(
            enc, ctypes.c_int(OPUS_SET_PACKET_LOSS_PERC_REQUEST),
            ctypes.c_int(loss_percent))

    def __del__(self):
        if getattr(self, "_enc", None):
            _opus.opus_encoder_destroy(self._enc)

    def encode(self, pcm):
        """One 20 ms frame (`frame` samples a channel, interleaved) to a
        packet."""
        if len(pcm) != self.frame * self.channels:
            raise ValueError("one 20 ms frame at a time")
        # A copy of the samples' memory: unpacking them one by one as
        # arguments costs more than the encoding itself.
        samples = (ctypes.c_int16 * len(pcm)).from_buffer_copy(
            pcm if isinstance(pcm, array.array) and pcm.typecode == "h"
            else array.array("h", pcm))
        out = ctypes.create_string_buffer(MAX_PACKET)
        n = _opus.opus_encode(self._enc, samples, self.frame, out, MAX_PACKET)
        if n < 0:
            raise OpusError("opus_encode: %d" % n)
        return out.raw[:n]


class Decoder:
    """Opus packets to 20 ms frames of PCM at `rate` in `channels` channels
    (a stereo packet is mixed down into a mono decoder, and the other way).
    A packet longer than 20 ms does not decode (OpusError); a shorter one
    gives fewer samples."""

    def __init__(self, channels=1, rate=RATE):
        error = ctypes.c_int(0)
        self.channels = channels
        self.frame = rate // 50
        self._dec = _opus.opus_decoder_create(rate, channels,
                                              ctypes.byref(error))
        if not self._dec or error.value != 0:
            raise OpusError("opus_decoder_create: %d" % error.value)

    def __del__(self):
        if getattr(self, "_dec", None):
            _opus.opus_decoder_destroy(self._dec)

    def _decode(self, packet, fec):
        out = (ctypes.c_int16 * (self.frame * self.channels))()
        n = _opus.opus_decode(self._dec, packet,
                              len(packet) if packet else 0, out, self.frame,
                              1 if fec else 0)
        if n < 0:
            raise OpusError("opus_decode: %d" % n)
        pcm = array.array("h")
        pcm.frombytes(memoryview(out).cast("B")[:2 * n * self.channels])
        return pcm

    def decode(self, packet):
        return self._decode(packet, False)

    def decode_fec(self, next_packet):
        """The frame before `next_packet`, from its in-band FEC data (or
        concealed when it has none)."""
        return self._decode(next_packet, True)

    def conceal(self):
        """One frame of packet-loss concealment."""
        return self._decode(None, False)


# Mono frames of the tones made so far, by (step, peak, size, first
# sample): the tests play the same few tones over and over, and a sine
# in Python costs a good part of a millisecond a frame. Bounded, so that a
# long tone does not grow it without end; past the bound frames are made
# as before.
_tone_frames = {}
_TONE_FRAMES_KEPT = 4096


class Tone:
    """A sine of `frequency` Hz at `rate`, 20 ms frame after frame without a
    phase jump."""

    def __init__(self, frequency, amplitude=0.3, channels=1, rate=RATE):
        self.step = 2 * math.pi * frequency / rate
        self.peak = int(32767 * max(0.0, min(1.0, amplitude)))
        self.channels = channels
        self.size = rate // 50
        self.n = 0

    def frame(self):
        key = (self.step, self.peak, self.size, self.n)
        mono_pcm = _tone_frames.get(key)
        if mono_pcm is None:
            # int(peak * sin(step * i)) for each i, without a bytecode
            # loop: a float peak multiplies as the int one would.
            mono_pcm = array.array("h", map(int, map(
                float(self.peak).__mul__, map(math.sin, map(
                    self.step.__mul__, range(self.n, self.n + self.size))))))
            if len(_tone_frames) < _TONE_FRAMES_KEPT:
                _tone_frames[key] = mono_pcm
        self.n += self.size
        if self.channels == 1:
            return array.array("h", mono_pcm)
        pcm = array.array("h", bytes(2 * self.size * self.channels))
        for channel in range(self.channels):
            pcm[channel::self.channels] = mono_pcm
        return pcm


def mono(pcm, channels):
    if channels == 1:
        return pcm
    return array.array("h", (sum(pcm[i:i + channels]) // channels
                             for i in range(0, len(pcm), channels)))


def rms(pcm):
    """The root mean square of 16-bit samples."""
    if not pcm:
        return 0.0
    # The sum of squares from hypot (in C) is exact once rounded while it
    # stays below 2^48 (its error is under an ulp); beyond, it is summed
    # in Python. Either way the result is the same as the plain sum's.
    squares = round(math.hypot(*pcm) ** 2)
    if squares >= 1 << 48:
        squares = sum(map(operator.mul, pcm, pcm))
    return math.sqrt(squares / len(pcm))


def rms_over(pcm, level, inclusive=False):
    """Whether rms(pcm) is above `level` (or at it, when `inclusive`). The
    C loop's whole part of the same root mean square decides all but the
    levels within one of it, which take rms() itself."""
    if not isinstance(pcm, array.array) or pcm.typecode != "h":
        pcm = array.array("h", pcm)
    whole = audioop.rms(pcm, 2)
    if whole > level or whole + 1 <= level:
        return whole > level
    value = rms(pcm)
    return value >= level if inclusive else value > level


def goertzel_power(samples, frequency, rate=RATE):
    """The power of `samples` (already windowed) at `frequency`."""
    c = 2 * math.cos(2 * math.pi * frequency / rate)
    s1 = s2 = 0.0
    for x in samples:
        s1, s2 = x + c * s1 - s2, s1
    return s1 * s1 + s2 * s2 - c * s1 * s2


_hann_windows = {}


def _hann(samples):
    n = len(samples)
    if n < 2:
        return [float(x) for x in samples]
    # The same few lengths come every time: their windows are kept.
    window = _hann_windows.get(n)
    if window is None:
        k = 2 * math.pi / (n - 1)
        window = [0.5 - 0.5 * math.cos(k * i) for i in range(n)]
        if len(_hann_windows) < 16:
            _hann_windows[n] = window
    return list(map(operator.mul, samples, window))


def dominant_frequency(samples, lo=50, hi=4000, rate=RATE):
    """The frequency in [lo, hi] Hz where `samples` has the most power: a
    scan in 20 Hz steps over a tenth of a second (the Hann window's main lobe
    is 40 Hz wide there, so no tone falls between two steps), then in 1 Hz
    steps around the best over up to half a second. None for less than a
    tenth of a second of audio."""
    coarse_n = rate // 10
    if len(samples) < coarse_n:
        return None
    middle = len(samples) // 2
    coarse = _hann(samples[middle - coarse_n // 2:middle + coarse_n // 2])
    best = max(range(int(lo), int(hi) + 1, 20),
               key=lambda f: goertzel_power(coarse, f, rate))
    fine_n = min(len(samples), rate // 2)
    fine = _hann(samples[middle - fine_n // 2:middle + fine_n // 2])
    return max(range(max(int(lo), best - 20), min(int(hi), best + 20) + 1),
               key=lambda f: goertzel_power(fine, f, rate))


def speech_pitch(samples, rate=RATE, lo=60, hi=400):
    """The median fundamental frequency of the voiced parts of speech, in
    Hz: `samples` averaged down to 8 kHz (which keeps the low-pass needed),
    then per 40 ms window loud enough to be speech (above 2 % of full scale)
    the lag of the strongest autocorrelation between 1/hi and 1/lo s, taken
    when it holds at least half the window's energy (voiced). None when no
    window is voiced."""
    step = max(1, rate // 8000)
    low = [total // step for total in
           map(sum, zip(*(samples[k::step] for k in range(step))))]
    low_rate = rate // step
    n = low_rate // 25
    shortest, longest = low_rate // hi, low_rate // lo
    floor = n * (0.02 * 32767) ** 2
    # The sums of products are taken in C: audioop's factor of best fit
    # is their sum over the other window's sum of squares (both exact in
    # its doubles), and rounding the product back gives the exact sum.
    pcm = array.array("h", low)
    squares = [0]
    for x in low:
        squares.append(squares[-1] + x * x)
    found = []
    for at in range(0, len(low) - n - longest, n):
        energy = squares[at + n] - squares[at]
        if energy < floor:
            continue
        window = pcm[at:at + n]

        def product(k):
            other = squares[at + k + n] - squares[at + k]
            if not other:
                return 0
            return round(audioop.findfactor(window, pcm[at + k:at + k + n])
                         * other)

        best, lag = max((product(k), k) for k in range(shortest, longest + 1))
        if best >= 0.5 * energy:
            found.append(low_rate / lag)
    found.sort()
    return found[len(found) // 2] if found else None
