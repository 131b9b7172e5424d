#!/usr/bin/env python3
"""Tests of the test voice service's video side (vp8_video.py and its wiring
in voice_peer.py): the readers of the payload descriptor and the key-frame
header, frames put together from packets, frames per second, the IVF file,
the picture loss indications, and a VP8 clip of ffmpeg's test source sent
through the service over SRTP as platform/vomrex/PROTOCOL.md "Video" says,
packetised here, whose key frame the service's decoding shows with the
source's colour bars.

  video_peer_test.py [unittest arguments]

VOICE_CERT_CACHE names the folder of the build's test certificates
(tests/peers/test_certs.py); a temporary one otherwise.
"""

import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.dirname(HERE))

import opus_audio  # noqa: E402
import srtp  # noqa: E402
import voice_peer_fixture as voice  # noqa: E402
import vp8_video  # noqa: E402
from voice_peer_fixture import TIMEOUT, PeerCase, wait_until  # noqa: E402

WIDTH, HEIGHT = 320, 240
CLIP_FRAMES = 45  # key frames at 0 and 30
TICKS = 3000  # 90 kHz ticks a frame at 30 frames a second
PAYLOAD_LIMIT = 1200  # RTP payload of a packet, descriptor and data
VP8_PT = 96
CLIP = None  # [(is key, frame bytes)] of the clip
SOURCE = None  # rgb24 of the clip's first picture, as ffmpeg renders it


def setUpModule():
    global CLIP, SOURCE, _clip_dir
    voice.setUpModule()
    _clip_dir = tempfile.mkdtemp(prefix="video-clip-")
    ffmpeg = shutil.which("ffmpeg")
    if not ffmpeg:
        raise unittest.SkipTest("no ffmpeg (scripts/bootstrap.sh)")
    source = "testsrc=size=%dx%d:rate=30" % (WIDTH, HEIGHT)
    clip = os.path.join(_clip_dir, "clip.ivf")
    # As the layer's encoder runs: real time, error-resilient, no frames
    # held back or hidden.
    subprocess.run([ffmpeg, "-hide_banner", "-loglevel", "error", "-f",
                    "lavfi", "-i", source, "-frames:v", str(CLIP_FRAMES),
                    "-c:v", "libvpx", "-deadline", "realtime", "-cpu-used",
                    "8", "-g", "30", "-keyint_min", "30", "-auto-alt-ref",
                    "0", "-lag-in-frames", "0", "-error-resilient", "1",
                    "-b:v", "600k", "-f", "ivf", clip], check=True,
                   timeout=60)
    CLIP = [(not data[0] & 1, data) for data in ivf_frames(clip)]
    assert [i for i, (key, _) in enumerate(CLIP) if key] == [0, 30], \
        [i for i, (key, _) in enumerate(CLIP) if key]
    SOURCE = subprocess.run([ffmpeg, "-hide_banner", "-loglevel", "error",
                             "-f", "lavfi", "-i", source, "-frames:v", "1",
                             "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"],
                            check=True, capture_output=True,
                            timeout=60).stdout


def tearDownModule():
    shutil.rmtree(_clip_dir, ignore_errors=True)
    voice.tearDownModule()


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def ivf_frames(path):
    """The frames of an IVF file, read here from the format alone."""
    data = read_file(path)
    length = struct.unpack_from("<H", data, 6)[0]
    frames, at = [], length
    while at < len(data):
        size = struct.unpack_from("<I", data, at)[0]
        frames.append(data[at + 12:at + 12 + size])
        at += 12 + size
    return frames


def packetize(frame, picture_id):
    """RTP payloads of one frame as the layer cuts them: the 4-byte
    descriptor (X, S on the first, I with a 15-bit picture ID), then nearly
    equal parts of the frame."""
    room = PAYLOAD_LIMIT - 4
    count = max(1, -(-len(frame) // room))
    step = -(-len(frame) // count)
    out = []
    for i in range(count):
        head = bytes([0x90 if i == 0 else 0x80, 0x80,
                      0x80 | (picture_id >> 8 & 0x7F), picture_id & 0xFF])
        out.append(head + frame[i * step:(i + 1) * step])
    return out


def key_frame_bytes(width, height, body=b"\0" * 16, first=8):
    """A key frame's tag, start code and size, then `body`."""
    tag = first << 5 | 0x10  # key (bit 0 clear), version 0, shown
    return struct.pack("<I", tag)[:3] + b"\x9d\x01\x2a" + \
        struct.pack("<HH", width, height) + body


def inter_frame_bytes(body=b"\0" * 16, first=8):
    return struct.pack("<I", first << 5 | 0x11)[:3] + body


def rtcp_parts(packet):
    """(packet type, count or FMT, body) of each part of a compound."""
    return voice.parse_rtcp(packet)


class ManualClock:
    def __init__(self):
        self.now = 1000.0

    def __call__(self):
        return self.now


class DescriptorTest(unittest.TestCase):
    def test_descriptors_of_every_form(self):
        fields = ("extended", "non_reference", "start", "partition",
                  "picture_id", "picture_id_bits", "tl0picidx", "tid",
                  "layer_sync", "keyidx", "length")
        cases = [
            # (name, bytes, expected fields or the error's reason)
            ("one byte, start of partition 0", b"\x10\xaa",
             (False, False, True, 0, None, None, None, None, None, None, 1)),
            ("not a start, partition 3, non-reference", b"\x23\xaa",
             (False, True, False, 3, None, None, None, None, None, None, 1)),
            ("start of partition 7", b"\x17",
             (False, False, True, 7, None, None, None, None, None, None, 1)),
            ("X without any of I L T K", b"\x80\x00\xaa",
             (True, False, False, 0, None, None, None, None, None, None, 2)),
            ("7-bit picture id", b"\x90\x80\x05\xaa",
             (True, False, True, 0, 5, 7, None, None, None, None, 3)),
            ("15-bit picture id", b"\x90\x80\xc1\x23\xaa",
             (True, False, True, 0, 0x4123, 15, None, None, None, None, 4)),
            ("the layer's form", b"\x90\x80\xff\xff",
             (True, False, True, 0, 32767, 15, None, None, None, None, 4)),
            ("I, L, T and K", b"\x80\xf0\x80\x01\x07\xa5\xaa",
             (True, False, False, 0, 1, 15, 7, 2, True, 5, 6)),
            ("T alone: no KEYIDX", b"\x80\x20\x40",
             (True, False, False, 0, None, None, None, 1, False, None, 3)),
            ("K alone: no TID", b"\x80\x10\xff",
             (True, False, False, 0, None, None, None, None, None, 31, 3)),
            ("empty", b"", "empty payload"),
            ("X without its byte", b"\x80", "descriptor cut short"),
            ("I without its picture id", b"\x80\x80", "descriptor cut short"),
            ("M without the second byte", b"\x80\x80\x80",
             "descriptor cut short"),
            ("L without TL0PICIDX", b"\x80\x40", "descriptor cut short"),
            ("T without its byte", b"\x80\x20", "descriptor cut short"),
            ("K after a 15-bit id, cut", b"\x80\xd0\x80\x01\x07",
             "descriptor cut short"),
        ]
        for name, data, expected in cases:
            with self.subTest(name):
                if isinstance(expected, str):
                    with self.assertRaises(vp8_video.VideoError) as caught:
                        vp8_video.parse_descriptor(data)
                    self.assertEqual(caught.exception.reason, expected)
                else:
                    got = vp8_video.parse_descriptor(data)
                    self.assertEqual(dict(zip(fields, got)),
                                     dict(zip(fields, expected)))

    def test_frame_headers(self):
        cases = [
            # (name, frame, (key, version, show, first, w, h, hs, vs) or
            # the error's reason)
            ("key frame 1280 x 720", key_frame_bytes(1280, 720),
             (True, 0, True, 8, 1280, 720, 0, 0)),
            ("key frame with scaling bits", key_frame_bytes(
                640 | 1 << 14, 360 | 3 << 14),
             (True, 0, True, 8, 640, 360, 1, 3)),
            ("inter frame", inter_frame_bytes(),
             (False, 0, True, 8, None, None, None, None)),
            ("hidden inter frame of version 3",
             struct.pack("<I", 4 << 5 | 3 << 1 | 1)[:3] + b"\0" * 4,
             (False, 3, False, 4, None, None, None, None)),
            ("two bytes", b"\x10\x00", "frame tag cut short"),
            ("key frame of nine bytes", key_frame_bytes(320, 240)[:9],
             "key frame header cut short"),
            ("no start code", key_frame_bytes(320, 240).replace(
                b"\x9d\x01\x2a", b"\x9d\x01\x2b"), "no start code"),
            ("width 0", key_frame_bytes(0, 240), "frame size 0"),
            ("height 0 with scaling bits", key_frame_bytes(320, 2 << 14),
             "frame size 0"),
            ("first partition past the end", key_frame_bytes(
                320, 240, first=17), "first partition past the frame"),
            ("inter, first partition past the end",
             inter_frame_bytes(first=17), "first partition past the frame"),
        ]
        for name, frame, expected in cases:
            with self.subTest(name):
                if isinstance(expected, str):
                    with self.assertRaises(vp8_video.VideoError) as caught:
                        vp8_video.parse_frame_header(frame)
                    self.assertEqual(caught.exception.reason, expected)
                else:
                    self.assertEqual(tuple(vp8_video.parse_frame_header(
                        frame)), expected)


def summary(outcome):
    """An outcome of Depacketizer.push without its bytes."""
    if outcome[0] == "dropped":
        return ("dropped", outcome[2])
    if outcome[0] == "lost":
        return ("lost", outcome[1])
    return outcome[:1]


class DepacketizerTest(unittest.TestCase):
    def run_packets(self, packets):
        depacketizer = vp8_video.Depacketizer()
        return [summary(outcome) for seq, ts, marker, payload in packets
                for outcome in depacketizer.push(seq, ts, marker, payload)]

    def test_a_key_frame_in_many_packets_is_put_together(self):
        frame = key_frame_bytes(640, 360, bytes(range(256)) * 20)
        parts = packetize(frame, 300)
        self.assertGreater(len(parts), 3)
        depacketizer = vp8_video.Depacketizer()
        outcomes = []
        for i, payload in enumerate(parts):
            outcomes += depacketizer.push(1000 + i, 90000, i == len(parts) - 1,
                                          payload)
        self.assertEqual(len(outcomes), 1)
        kind, ts, data, descriptor, header = outcomes[0]
        self.assertEqual((kind, ts, data), ("frame", 90000, frame))
        self.assertEqual((descriptor.picture_id, header.key, header.width,
                          header.height), (300, True, 640, 360))

    def test_what_drops_a_frame(self):
        key = packetize(key_frame_bytes(320, 240, b"\1" * 3000), 1)
        inter = packetize(inter_frame_bytes(b"\2" * 40), 2)
        self.assertEqual(len(key), 3)

        def frame(first_seq, ts, parts, skip=(), marker=True):
            return [(first_seq + i, ts, marker and i == len(parts) - 1, p)
                    for i, p in enumerate(parts) if i not in skip]

        cases = [
            # (name, packets, outcomes)
            ("whole frames", frame(10, 0, key) + frame(13, 3000, inter),
             [("frame",), ("frame",)]),
            ("a middle packet lost", frame(10, 0, key, skip=(1,)) +
             frame(13, 3000, inter),
             [("lost", 1), ("dropped", "lost packets"), ("frame",)]),
            ("the first packet lost", frame(9, -3000, inter) +
             frame(10, 0, key, skip=(0,)) + frame(13, 3000, inter),
             [("frame",), ("lost", 1), ("dropped", "lost packets"),
              ("frame",)]),
            ("two frames lost whole", frame(9, -3000, inter) +
             frame(15, 9000, inter), [("frame",), ("lost", 5), ("frame",)]),
            ("the marked packet lost: found at the next frame",
             frame(10, 0, key, skip=(2,)) + frame(13, 3000, inter),
             [("lost", 1), ("dropped", "lost packets"), ("frame",)]),
            ("no marker before the next timestamp",
             frame(10, 0, key, marker=False) + frame(13, 3000, inter),
             [("dropped", "no end"), ("frame",)]),
            ("a frame that does not start", frame(10, 0, key[1:]),
             [("dropped", "no start")]),
            ("a second start in a frame", frame(10, 0, [key[0], key[0]]),
             [("dropped", "second start")]),
            ("a late packet", frame(10, 0, key) + [(11, 0, False, key[1])],
             [("frame",), ("late",)]),
            ("a descriptor cut short in a frame",
             frame(10, 0, [key[0], b"\x80\x80", key[2]]),
             [("dropped", "descriptor cut short")]),
            ("an empty payload", frame(10, 0, [b""]),
             [("dropped", "empty payload")]),
            ("descriptors without data", frame(10, 0, [b"\x10", b"\x00"]),
             [("dropped", "empty frame")]),
            ("a key frame of size 0",
             frame(10, 0, packetize(key_frame_bytes(0, 0), 1)),
             [("dropped", "frame size 0")]),
            ("a frame tag cut short", frame(10, 0, [b"\x10\x00\x00"]),
             [("dropped", "frame tag cut short")]),
        ]
        for name, packets, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.run_packets(packets), expected)

    def test_an_oversize_frame_is_dropped_and_its_bytes_not_kept(self):
        parts = [b"\x90" + key_frame_bytes(320, 240)] + \
            [b"\x80" + b"\3" * 1000] * 5
        packets = [(i, 0, i == len(parts) - 1, p)
                   for i, p in enumerate(parts)]
        depacketizer = vp8_video.Depacketizer(3000)
        for seq, ts, marker, payload in packets[:-1]:
            self.assertEqual(depacketizer.push(seq, ts, marker, payload), [])
        self.assertEqual(depacketizer.partial["parts"], [])
        self.assertEqual(depacketizer.push(*packets[-1]),
                         [("dropped", 0, "oversize")])
        # The next frame is taken as any other.
        self.assertEqual(depacketizer.push(
            6, 3000, True, b"\x10" + inter_frame_bytes())[0][0], "frame")

    def test_hostile_packets_never_raise(self):
        rng = random.Random(7)
        seeds = packetize(key_frame_bytes(320, 240, b"\5" * 2500), 9) + \
            packetize(inter_frame_bytes(b"\6" * 30), 10)
        receiver = vp8_video.VideoReceiver(
            os.path.join(self.tmp(), "fuzz.ivf"), ManualClock(), 4096)
        seq = 0
        for _ in range(3000):
            data = bytearray(rng.choice(seeds))
            for _ in range(rng.randrange(4)):
                if data and rng.random() < 0.5:
                    data[rng.randrange(len(data))] = rng.randrange(256)
                else:
                    del data[rng.randrange(len(data) + 1):]
            seq += rng.choice((1, 1, 1, 2, 0))
            receiver.packet(seq, rng.choice((0, 3000, 6000)) + seq * 10,
                            rng.random() < 0.3, bytes(data))
        report = receiver.report()
        self.assertEqual(report["packets"], 3000)
        self.assertGreater(sum(report["dropped"].values()), 0)
        receiver.close()

    def tmp(self):
        folder = tempfile.mkdtemp(prefix="video-test-")
        self.addCleanup(shutil.rmtree, folder, True)
        return folder


class ReceiverTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="video-test-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.clock = ManualClock()
        self.path = os.path.join(self.folder, "stream.ivf")
        self.receiver = vp8_video.VideoReceiver(self.path, self.clock)
        self.addCleanup(self.receiver.close)
        self.seq, self.ts = 65530, 0xFFFFFFFF - 5 * TICKS

    def send(self, frame, skip=(), step_s=1 / 30):
        """One frame's packets; the PLI reasons they brought."""
        asks = []
        for i, payload in enumerate(packetize(frame, self.seq & 0x7FFF)):
            if i not in skip:
                events, ask = self.receiver.packet(
                    self.seq, self.ts & 0xFFFFFFFF, False, payload)
                asks.append(ask)
            self.seq += 1
        # The marker on a packet of its own, so that skipping any of the
        # others leaves the frame's end.
        events, ask = self.receiver.packet(self.seq, self.ts & 0xFFFFFFFF,
                                           True, b"\x00")
        asks.append(ask)
        self.seq += 1
        self.ts += TICKS
        self.clock.now += step_s
        return [a for a in asks if a]

    def test_key_frames_are_asked_for_at_the_start_and_after_loss(self):
        key = key_frame_bytes(320, 240, b"\7" * 2500)
        inter = inter_frame_bytes(b"\x08" * 50)
        # A stream that starts with an inter frame asks at once; the next
        # ones within the interval ask nothing more, and are dropped.
        self.assertEqual(self.send(inter), ["start"])
        self.assertEqual(self.send(inter), [])
        self.clock.now += vp8_video.PLI_INTERVAL_S
        self.assertEqual(self.send(inter), ["awaiting key frame"])
        self.assertEqual(self.send(key), [])
        self.assertEqual(self.send(inter), [])
        # A lost packet drops its frame and asks; the frames after it wait
        # for the key frame.
        self.clock.now += vp8_video.PLI_INTERVAL_S
        self.assertEqual(self.send(key, skip=(1,)), ["lost packets"])
        self.assertEqual(self.send(inter), [])
        self.clock.now += vp8_video.PLI_INTERVAL_S
        self.assertEqual(self.send(inter), ["awaiting key frame"])
        self.assertEqual(self.send(key), [])
        self.assertEqual(self.send(inter), [])
        report = self.receiver.report()
        self.assertEqual({k: report[k] for k in (
            "frames", "key_frames", "written", "lost", "plis", "dropped",
            "width", "height")},
            {"frames": 9, "key_frames": 2, "written": 4, "lost": 1,
             "plis": 4, "dropped": {"awaiting key frame": 5,
                                    "lost packets": 1},
             "width": 320, "height": 240})
        # The file holds the frames from the first key frame on, across
        # the timestamps' wrap, on the 90 kHz clock from 0.
        header, frames = vp8_video.read_ivf(read_file(self.path))
        self.assertEqual([pts for pts, _ in frames],
                         [0, TICKS, 5 * TICKS, 6 * TICKS])
        self.assertEqual([data for _, data in frames],
                         [key, inter, key, inter])
        self.assertEqual(self.receiver.key_frame("first"), (key, 0))
        self.assertEqual(self.receiver.key_frame("last"), (key, 5 * TICKS))

    def test_a_stream_that_starts_with_a_key_frame_asks_for_none(self):
        self.assertEqual(self.send(key_frame_bytes(320, 240)), [])
        self.assertEqual(self.send(inter_frame_bytes()), [])
        self.assertEqual(self.receiver.report()["plis"], 0)

    def test_a_receiver_that_keeps_no_file_still_counts(self):
        self.receiver = vp8_video.VideoReceiver(None, self.clock)
        self.send(key_frame_bytes(320, 240))
        self.send(inter_frame_bytes())
        report = self.receiver.report()
        self.assertEqual((report["frames"], report["key_frames"],
                          report["written"], report["ivf"]), (2, 1, 0, None))
        self.assertEqual(os.listdir(self.folder), [])
        self.assertIsNone(self.receiver.key_frame("last"))

    def test_frames_per_second_on_the_timestamps(self):
        cases = [
            # (name, ticks between frames, frames, seconds of arrival after
            # the last, expected)
            ("30 a second", 3000, 90, 0, 30),
            ("25 a second", 3600, 75, 0, 25),
            ("15 a second", 6000, 40, 0.5, 15),
            ("less than a second of them", 3000, 10, 0, 10),
            ("none for over a second", 3000, 90, 1.1, 0),
        ]
        for name, ticks, count, after, expected in cases:
            with self.subTest(name):
                rate = vp8_video.FrameRate()
                unwrap = vp8_video.Unwrapper()
                ts = 0xFFFFFFFF - 20 * ticks  # wraps on the way
                now = 50.0
                for _ in range(count):
                    rate.add(unwrap(ts & 0xFFFFFFFF), now)
                    ts += ticks
                    # Arrival times that do not follow the clock: the
                    # count is on the timestamps.
                    now += 0.001
                self.assertEqual(rate.fps(now + after), expected)
        # A clock that jumps back by more than a second counts afresh.
        rate = vp8_video.FrameRate()
        for i in range(30):
            rate.add(500000 + i * 3000, 1.0)
        rate.add(1000, 1.0)
        self.assertEqual(rate.fps(1.0), 1)

    def test_the_ivf_file_header_and_frame_headers(self):
        writer = vp8_video.IvfWriter(self.path, 1280, 720)
        frames = [(b"\x10" * 7, 0), (b"\x11" * 3, 3000), (b"", 6001)]
        offsets = [writer.write(data, pts) for data, pts in frames]
        data = read_file(self.path)
        self.assertEqual(data[:32], b"DKIF" + struct.pack(
            "<HH", 0, 32) + b"VP80" + struct.pack("<HHIIII", 1280, 720,
                                                  90000, 1, 3, 0))
        at, seen = 32, []
        while at < len(data):
            size, pts = struct.unpack_from("<IQ", data, at)
            seen.append((data[at + 12:at + 12 + size], pts))
            at += 12 + size
        self.assertEqual(seen, frames)
        self.assertEqual(offsets, [32, 32 + 19, 32 + 19 + 15])
        writer.close()
        # A file cut in a frame reads up to it.
        for cut, whole in ((12, 2), (13, 1)):
            header, read = vp8_video.read_ivf(data[:-cut])
            self.assertEqual((header["frames"], header["rate"], read),
                             (3, 90000, [(pts, data) for data, pts
                                         in frames[:whole]]))
        with self.assertRaises(vp8_video.VideoError):
            vp8_video.read_ivf(b"RIFF" + data[4:])


class VideoClient:
    """A joined client with a video stream it sends the clip on (another
    stream of the same client with `beside`)."""

    def __init__(self, case, stream_id="ai-video-stream", audio=False,
                 beside=None):
        self.case = case
        if beside is None:
            self.client = case.joined()
            self.client.media.send_rr(self.client.ssrc)
            # Packets sent to the media port, for sync().
            self.client.sent = 1
            self.ssrc = self.client.ssrc + 16
        else:
            self.client = beside.client
            self.ssrc = beside.ssrc + 1
        self.id = stream_id
        self.seq = random.getrandbits(16)
        self.ts = random.getrandbits(32)
        self.picture_id = random.getrandbits(15)
        self.synced = self.client.sent
        self.audio = audio
        if audio:
            self.client.add("ai-audio-stream", 1, ssrc=self.client.ssrc)
            self.client.ws.next("stream.added")
        self.client.ws.send_json(video_add(stream_id, self.ssrc))
        case.assertEqual(self.client.state_of(stream_id), 1)
        self.audio_seq = 0
        self.audio_encoder = opus_audio.Encoder(1)
        self.tone = opus_audio.Tone(1000, 0.3)

    @property
    def session(self):
        return self.client.session

    def send(self, packet):
        self.client.media.send(packet)
        self.client.sent += 1
        # A burst larger than a socket's buffer would lose packets on
        # the way in: the service reads what came before more is sent.
        if self.client.sent - self.synced >= 64:
            self.sync()

    def sync(self):
        wait_until(lambda: self.report()["counts"]["arrived"] >=
                   self.client.sent, what="the packets sent")
        self.synced = self.client.sent

    def packet(self, payload, marker, pt=VP8_PT):
        header = struct.pack(">BBHII", 0x80, (0x80 if marker else 0) | pt,
                             self.seq & 0xFFFF, self.ts & 0xFFFFFFFF,
                             self.ssrc)
        self.seq += 1
        self.send(self.client.media.out.protect_rtp(header + payload))

    def frame(self, data, skip=()):
        """One frame's packets (those numbered in `skip` left out, their
        sequence numbers used), and 20 ms of audio beside it."""
        parts = packetize(data, self.picture_id)
        for i, payload in enumerate(parts):
            if i in skip:
                self.seq += 1
            else:
                self.packet(payload, i == len(parts) - 1)
        self.ts += TICKS
        self.picture_id = (self.picture_id + 1) & 0x7FFF
        if self.audio:
            self.send(self.client.media.rtp(
                self.client.ssrc, self.audio_seq, 960 * self.audio_seq,
                self.audio_encoder.encode(self.tone.frame()),
                self.audio_seq == 0))
            self.audio_seq += 1

    def clip(self, frames=range(CLIP_FRAMES)):
        for i in frames:
            self.frame(CLIP[i][1])

    def report(self):
        return self.case.peer.session_report(self.session)

    def video(self):
        for entry in self.report()["streams_in"]:
            if entry["id"] == self.id:
                return entry
        return None

    def wait_video(self, what, predicate):
        def check():
            entry = self.video()
            return entry if entry and predicate(entry) else None
        return wait_until(check, what=what)

    def pli(self):
        """(sender SSRC, the compound's parts) of the next PLI about this
        stream (the service's other RTCP passes by)."""
        deadline = time.monotonic() + TIMEOUT
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no PLI about %s" % self.id)
            kind, plain, _, _ = self.client.media.receive(left)
            if kind != "rtcp":
                continue
            parts = rtcp_parts(plain)
            for packet_type, fmt, body in parts:
                if packet_type == 206 and fmt == 1 and \
                        struct.unpack(">I", body[4:8])[0] == self.ssrc:
                    return struct.unpack(">I", body[:4])[0], parts


def video_add(stream_id, ssrc, **overrides):
    message = {"op": "stream.add", "id": stream_id, "type": 2,
               "source_type": 1, "direct": 1, "up_only": False,
               "reliable": False, "fourcc": 0, "ssrc": ssrc, "codec": "VP8",
               "payload_type": VP8_PT}
    message.update(overrides)
    return {k: v for k, v in message.items() if v is not None}


def bar_colours(rgb, width, height):
    """The mean colour of a block in each eighth of the picture's width,
    in the band of the test source's bars."""
    out = []
    for bar in range(8):
        x0 = width * (2 * bar + 1) // 16 - 4
        sums = [0, 0, 0]
        for y in range(height // 10, height // 10 + 8):
            row = rgb[(y * width + x0) * 3:(y * width + x0 + 8) * 3]
            for c in range(3):
                sums[c] += sum(row[c::3])
        out.append(tuple(s // 64 for s in sums))
    return out


def read_ppm(path):
    with open(path, "rb") as f:
        data = f.read()
    magic, size, depth, rest = data.split(b"\n", 3)
    width, height = map(int, size.split())
    assert (magic, depth) == (b"P6", b"255"), (magic, depth)
    return width, height, rest


class VideoStreamTest(PeerCase):
    def test_the_clip_arrives_whole_and_its_key_frame_shows_the_bars(self):
        video = VideoClient(self, audio=True)
        video.clip()
        entry = video.wait_video("the clip's frames",
                                 lambda v: v["frames"] == CLIP_FRAMES)
        self.assertEqual(entry["state"], 2)
        self.assertEqual({k: entry[k] for k in (
            "ssrc", "key_frames", "written", "lost", "late", "dropped",
            "plis", "fps", "width", "height", "wrong_pt")},
            {"ssrc": video.ssrc, "key_frames": 2, "written": CLIP_FRAMES,
             "lost": 0, "late": 0, "dropped": {}, "plis": 0, "fps": 30,
             "width": WIDTH, "height": HEIGHT, "wrong_pt": 0})
        self.assertEqual(entry["picture_id"],
                         (video.picture_id - 1) & 0x7FFF)
        # No reply stream for video; the audio beside it goes on.
        report = video.report()
        self.assertEqual([s["id"] for s in report["streams_out"]],
                         ["ai-audio-stream-recv"])
        audio = wait_until(lambda: [
            s for s in video.report()["streams_in"]
            if s["id"] == "ai-audio-stream" and
            s["packets"] == CLIP_FRAMES], what="the audio beside it")[0]
        self.assertEqual((audio["lost"], audio["decode_errors"]), (0, 0))
        self.peer.wait_record(event="video_key_frame", session=video.session,
                              width=WIDTH, height=HEIGHT)

        # The whole file decodes as it was encoded.
        frames = ivf_frames(entry["ivf"])
        self.assertEqual(frames, [data for _, data in CLIP])
        decoded = subprocess.run(
            ["ffmpeg", "-hide_banner", "-loglevel", "error", "-i",
             entry["ivf"], "-f", "rawvideo", "-pix_fmt", "gray", "pipe:1"],
            check=True, capture_output=True, timeout=60).stdout
        self.assertEqual(len(decoded), CLIP_FRAMES * WIDTH * HEIGHT)

        # Each key frame, decoded alone, shows the source's bars.
        expected = bar_colours(SOURCE, WIDTH, HEIGHT)
        self.assertGreaterEqual(len({tuple(c // 64 for c in colour)
                                     for colour in expected}), 5, expected)
        for which, pts in (("first", 0), ("last", 30 * TICKS)):
            with self.subTest(which):
                answer = self.peer.command(cmd="video_key_frame",
                                           session=video.session,
                                           stream=video.id, which=which)
                self.assertTrue(answer["ok"], answer)
                self.assertEqual((answer["width"], answer["height"],
                                  answer["pts"]), (WIDTH, HEIGHT, pts))
                width, height, rgb = read_ppm(answer["path"])
                for got, want in zip(bar_colours(rgb, width, height),
                                     expected):
                    self.assertLessEqual(max(abs(a - b) for a, b in
                                             zip(got, want)), 40,
                                         (got, want))

    def test_a_start_without_a_key_frame_and_a_lost_packet_ask_for_one(self):
        # The stream's first frames are no key frames: a PLI at once,
        # from the service's SSRC about the video stream, after an RR and
        # an SDES; the frames before a key frame are not written.
        video = VideoClient(self)
        video.clip(range(31, 36))
        sender, parts = video.pli()
        self.assertEqual(sender, video.client.answer["ssrc_base"])
        self.assertEqual([(t, n, len(body)) for t, n, body in parts],
                         [(201, 0, 4), (202, 1, 28), (206, 1, 8)])
        self.peer.wait_record(event="pli", session=video.session,
                              reason="start", ssrc=video.ssrc)
        entry = video.wait_video("5 frames", lambda v: v["frames"] == 5)
        self.assertEqual((entry["written"], entry["ivf"], entry["dropped"]),
                         (0, None, {"awaiting key frame": 5}))
        video.clip(range(30, 36))
        video.wait_video("the key frame on", lambda v: v["written"] == 6)

        # A second stream of the session starts with its key frame and asks
        # for none until a packet of it is lost.
        second = VideoClient(self, "screen", beside=video)
        second.clip(range(0, 3))
        entry = second.wait_video("3 frames", lambda v: v["written"] == 3)
        self.assertEqual(entry["plis"], 0)
        # A frame of more than one packet: the clip's second key frame (how
        # large its other frames come out depends on how many threads the
        # encoder had; on two cores none needs a second packet).
        big = 30
        self.assertGreater(len(packetize(CLIP[big][1], 0)), 1)
        second.frame(CLIP[big][1], skip=(0,))
        second.clip(range(big + 1, big + 3))
        second.pli()
        entry = second.wait_video("the loss", lambda v: v["frames"] == 5)
        self.assertEqual((entry["lost"], entry["dropped"]),
                         (1, {"lost packets": 1, "awaiting key frame": 2}))
        self.peer.wait_record(event="pli", session=video.session,
                              reason="lost packets", ssrc=second.ssrc)
        # The key frame the PLI asked for mends it.
        second.clip([30, 31])
        entry = second.wait_video("written again",
                                  lambda v: v["written"] == 5)
        self.assertEqual(ivf_frames(entry["ivf"]),
                         [CLIP[i][1] for i in (0, 1, 2, 30, 31)])
        self.assertNotEqual(entry["ivf"], video.video()["ivf"])

    def test_hostile_packets_are_dropped_with_a_clear_record(self):
        video = VideoClient(self)
        video.clip([0])
        start = b"\x90\x80\x80\x01"  # the descriptor of a frame's start
        cases = [
            # (name, packets as (payload, marker), the drop's reason)
            ("a descriptor cut short", [(b"\x90\x80\x80", True)],
             "descriptor cut short"),
            ("an empty payload", [(b"", True)], "empty payload"),
            ("a key frame of size 0", [(start + key_frame_bytes(0, 0),
                                        True)], "frame size 0"),
            ("no start code", [(start + key_frame_bytes(1, 1).replace(
                b"\x9d", b"\x00"), True)], "no start code"),
            ("an oversize frame", [(start + key_frame_bytes(64, 64), False)]
             + [(b"\x00" + bytes(1180), False)] *
             (vp8_video.FRAME_LIMIT // 1180 + 1) + [(b"\x00", True)],
             "oversize"),
        ]
        for name, packets, reason in cases:
            with self.subTest(name):
                for payload, marker in packets:
                    video.packet(payload, marker)
                video.ts += TICKS
                self.peer.wait_record(event="video_frame_dropped",
                                      session=video.session, reason=reason)
        # Another payload type is counted apart (and as lost to the frames:
        # it takes a sequence number); the stream goes on with the next key
        # frame.
        video.packet(start + key_frame_bytes(64, 64), True, pt=97)
        video.clip([30, 31])
        entry = video.wait_video("the stream after it",
                                 lambda v: v["written"] == 3)
        self.assertEqual((entry["wrong_pt"], entry["lost"]), (1, 1))
        self.assertEqual(entry["dropped"], {
            "descriptor cut short": 1, "empty payload": 1,
            "frame size 0": 1, "no start code": 1, "oversize": 1})
        self.assertNotIn("video_errors", video.report()["counts"])

    def test_announcements_that_are_refused(self):
        client = self.joined()
        client.add("mic", 1, ssrc=client.ssrc)
        for name, overrides, reason in [
                ("no ssrc", {"ssrc": None}, "video without ssrc"),
                ("another codec", {"codec": "H264"}, "video codec not VP8"),
                ("another payload type", {"payload_type": 97},
                 "video payload type not 96"),
                ("the audio stream's ssrc", {"ssrc": client.ssrc},
                 "ssrc of mic")]:
            with self.subTest(name):
                stream_id = "cam-" + name.replace(" ", "-")
                message = video_add(stream_id, client.ssrc + 16)
                message.update(overrides)
                client.ws.send_json({k: v for k, v in message.items()
                                     if v is not None})
                self.assertEqual(client.state_of(stream_id), 3)
                self.peer.wait_record(event="stream_refused", id=stream_id,
                                      reason=reason)

    def test_disabled_the_frames_stop_and_enabled_they_start_again(self):
        video = VideoClient(self)
        video.clip(range(0, 30))
        self.assertEqual(video.client.state_of(video.id), 2)
        video.wait_video("30 frames", lambda v: v["fps"] == 30)
        video.client.ws.send_json({"op": "stream.enable", "id": video.id,
                                   "enabled": False})
        self.assertEqual(video.client.state_of(video.id), 3)
        # Nothing comes: a second later the stream measures stopped.
        entry = video.wait_video("the stop", lambda v: v["fps"] == 0)
        self.assertEqual((entry["frames"], entry["state"]), (30, 3))
        video.client.ws.send_json({"op": "stream.enable", "id": video.id,
                                   "enabled": True})
        self.assertEqual(video.client.state_of(video.id), 1)
        # Sending again, the service asks for a key frame when the first
        # frame is none; with the key frame it writes on.
        video.clip([31])
        self.assertEqual(video.client.state_of(video.id), 2)
        video.pli()
        video.clip([30, 31])
        entry = video.wait_video("written again",
                                 lambda v: v["written"] == 32)
        # Removed, it stays in the report with its file.
        video.client.ws.send_json({"op": "stream.remove", "id": video.id})
        self.assertEqual(video.client.state_of(video.id), 3)
        entry = video.wait_video("removed", lambda v: v.get("removed"))
        self.assertEqual(entry["written"], 32)
        answer = self.peer.command(cmd="video_key_frame",
                                   session=video.session)
        self.assertEqual((answer["ok"], answer["pts"]),
                         (True, 31 * TICKS), answer)

    def test_a_rejoin_with_a_new_key_starts_the_packets_afresh(self):
        video = VideoClient(self)
        video.seq, video.ts = 60000, 0x7FFFFFFF
        video.clip(range(0, 3))
        video.wait_video("3 frames", lambda v: v["written"] == 3)
        # A new media leg: a new key, sequence numbers and timestamps from
        # new random values, here lower than before.
        key = os.urandom(30)
        video.client.ws.send_json(voice.join_message(
            video.client.identifier, video.client.ssrc, key, op="rejoin"))
        self.assertEqual(video.client.ws.next("joined")["session"],
                         video.session)
        video.client.media.out = srtp.Context(key)
        video.seq, video.ts = 5, 1000
        video.clip([31])
        video.pli()
        video.clip([30, 31])
        entry = video.wait_video("written again",
                                 lambda v: v["written"] == 5)
        self.assertEqual((entry["late"], entry["dropped"]),
                         (0, {"awaiting key frame": 1}))
        header, frames = vp8_video.read_ivf(read_file(entry["ivf"]))
        self.assertEqual([pts for pts, _ in frames],
                         [0, TICKS, 2 * TICKS, 3 * TICKS, 4 * TICKS])

    def test_receiver_reports_cover_the_video_stream(self):
        video = VideoClient(self)
        video.clip(range(0, 3))
        video.wait_video("3 frames", lambda v: v["frames"] == 3)
        deadline = time.monotonic() + TIMEOUT
        while True:
            self.assertLess(time.monotonic(), deadline, "no report blocks")
            kind, plain, _, _ = video.client.media.receive()
            if kind != "rtcp":
                continue
            blocks = [body[4 + 24 * i:4 + 24 * (i + 1)]
                      for packet_type, count, body in rtcp_parts(plain)
                      if packet_type == 201 for i in range(count)]
            if blocks:
                break
        ssrc, fraction = struct.unpack_from(">IB", blocks[0])
        self.assertEqual((ssrc, fraction), (video.ssrc, 0))


if __name__ == "__main__":
    unittest.main()
