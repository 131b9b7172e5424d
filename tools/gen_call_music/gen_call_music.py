#!/usr/bin/env python3
"""Writes the call's background music: a quiet chord pad that loops.

The call's music player loops its file, so the pad is made to join
itself without a click: every partial completes a whole number of
cycles in the loop, and the slow swell does too. Nothing is random, so
every build writes the same bytes. Mono 16-bit PCM in a WAV container,
which the layer's media player decodes; 24 kHz keeps the file small and
the pad has nothing above 2 kHz.

Usage: gen_call_music.py OUT.wav
"""

import math
import struct
import sys
import wave

RATE = 24000
SECONDS = 8
# A major-seventh pad on F (F3, A3, C4, E4), each rounded to a multiple of
# 1/SECONDS Hz so that it closes on itself at the loop's end.
CHORD = (174.625, 220.0, 261.625, 329.625)
# Each voice's soft octave above, for warmth.
OVERTONE = 0.18
# Peak level of the sum (of full scale): the player turns it down further.
PEAK = 0.30


def sample(t):
    value = 0.0
    for i, f in enumerate(CHORD):
        # Each voice swells at its own pace (1, 2, 1 and 2 swells a loop),
        # so the pad breathes without a beat that marks the loop.
        swell = 0.6 + 0.4 * math.sin(2 * math.pi * (1 + i % 2) * t / SECONDS +
                                     i * math.pi / 2)
        value += swell * (math.sin(2 * math.pi * f * t) +
                          OVERTONE * math.sin(4 * math.pi * f * t))
    return value


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    frames = RATE * SECONDS
    values = [sample(n / RATE) for n in range(frames)]
    loudest = max(abs(v) for v in values)
    scale = PEAK * 32767 / loudest
    data = b"".join(struct.pack("<h", round(v * scale)) for v in values)
    with wave.open(sys.argv[1], "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(RATE)
        out.writeframes(data)


if __name__ == "__main__":
    main()
