"""The receiving side of the layer's video for the test voice service: VP8
over RTP as platform/vomrex/PROTOCOL.md "Video" sends it (the payload of
RFC 7741), read here without a codec library: the payload descriptor, the
frame tag and key-frame header of RFC 6386 9.1, frames put together from
their packets, frames per second counted on the 90 kHz timestamps, and the
stream written to an IVF file that any VP8 decoder plays.

Everything here lives on the thread of the session that owns it (under the
session's lock): nothing keeps a thread or a lock of its own. What comes
from the network never raises anything but VideoError out of a parser, and
a receiver turns every VideoError into a dropped frame with its reason.
"""

import collections
import os
import shutil
import struct
import subprocess
import tempfile

CLOCK = 90000  # RTP clock of video (RFC 7741)
# A frame put together from more bytes than this is dropped: a 720p key
# frame of the layer's encoder is a few hundred KiB at most.
FRAME_LIMIT = 2 << 20
# An IVF file grows to this at most; later frames are counted, not written.
IVF_LIMIT = 256 << 20
# A receiver asks for a key frame at most this often.
PLI_INTERVAL_S = 0.5
# Frames per second are those of the latest second of the stream's clock,
# and none once no frame came for this long.
FPS_IDLE_S = 1.0
# A frame's time at 30 frames a second, where a file's time is rebased.
FRAME_TICKS = CLOCK // 30
START_CODE = b"\x9d\x01\x2a"
IVF_HEADER = 32
IVF_FRAME_HEADER = 12


class VideoError(ValueError):
    """What does not read; `reason` is the record's name for it."""

    def __init__(self, reason):
        super().__init__(reason)
        self.reason = reason


Descriptor = collections.namedtuple("Descriptor", [
    "extended", "non_reference", "start", "partition", "picture_id",
    "picture_id_bits", "tl0picidx", "tid", "layer_sync", "keyidx",
    "length"])


def parse_descriptor(payload):
    """The VP8 payload descriptor (RFC 7741 4.2) at the start of an RTP
    payload; `length` is its size in bytes, the VP8 data follows it."""
    if not payload:
        raise VideoError("empty payload")
    first = payload[0]
    extended = bool(first & 0x80)
    at = 1
    picture_id = bits = tl0picidx = tid = layer_sync = keyidx = None
    if extended:
        if len(payload) < 2:
            raise VideoError("descriptor cut short")
        flags = payload[1]
        at = 2
        if flags & 0x80:  # I: a picture ID, 7 or 15 bits after M
            if len(payload) < at + 1:
                raise VideoError("descriptor cut short")
            if payload[at] & 0x80:
                if len(payload) < at + 2:
                    raise VideoError("descriptor cut short")
                picture_id = (payload[at] & 0x7F) << 8 | payload[at + 1]
                bits, at = 15, at + 2
            else:
                picture_id, bits, at = payload[at] & 0x7F, 7, at + 1
        if flags & 0x40:  # L: TL0PICIDX
            if len(payload) < at + 1:
                raise VideoError("descriptor cut short")
            tl0picidx, at = payload[at], at + 1
        if flags & 0x30:  # T or K: one byte of TID, Y and KEYIDX
            if len(payload) < at + 1:
                raise VideoError("descriptor cut short")
            byte = payload[at]
            if flags & 0x20:
                tid, layer_sync = byte >> 6, bool(byte & 0x20)
            if flags & 0x10:
                keyidx = byte & 0x1F
            at += 1
    return Descriptor(extended, bool(first & 0x20), bool(first & 0x10),
                      first & 0x07, picture_id, bits, tl0picidx, tid,
                      layer_sync, keyidx, at)


FrameHeader = collections.namedtuple("FrameHeader", [
    "key", "version", "show", "first_partition", "width", "height",
    "horizontal_scale", "vertical_scale"])


def parse_frame_header(frame):
    """The frame tag of a whole VP8 frame (RFC 6386 9.1; the payload header
    of RFC 7741 4.3) and, for a key frame, its start code and size."""
    if len(frame) < 3:
        raise VideoError("frame tag cut short")
    tag = frame[0] | frame[1] << 8 | frame[2] << 16
    key = not tag & 1
    first_partition = tag >> 5
    width = height = hscale = vscale = None
    at = 3
    if key:
        if len(frame) < 10:
            raise VideoError("key frame header cut short")
        if frame[3:6] != START_CODE:
            raise VideoError("no start code")
        w, h = struct.unpack_from("<HH", frame, 6)
        width, hscale, height, vscale = w & 0x3FFF, w >> 14, h & 0x3FFF, \
            h >> 14
        if not width or not height:
            raise VideoError("frame size 0")
        at = 10
    if first_partition > len(frame) - at:
        raise VideoError("first partition past the frame")
    return FrameHeader(key, tag >> 1 & 7, bool(tag & 0x10), first_partition,
                       width, height, hscale, vscale)


class Unwrapper:
    """32-bit RTP timestamps as a count that does not wrap: each one is
    taken as the nearest to the one before."""

    def __init__(self):
        self.last = None

    def __call__(self, ts):
        if self.last is None:
            self.last = ts
        else:
            delta = (ts - self.last) & 0xFFFFFFFF
            if delta >= 1 << 31:
                delta -= 1 << 32
            self.last += delta
        return self.last


class FrameRate:
    """Frames per second on the frames' own timestamps: the frames of the
    latest second of the stream's clock (up to the newest frame's), and 0
    once no frame arrived for FPS_IDLE_S, so that a stream that stopped
    measures stopped."""

    def __init__(self):
        self.times = collections.deque()  # unwrapped timestamps, rising
        self.newest = None
        self.arrived = None

    def add(self, ts, now):
        self.arrived = now
        if self.newest is None or ts > self.newest:
            self.newest = ts
        elif ts <= self.newest - CLOCK:
            # A clock that went back by more than the window: count afresh.
            self.times.clear()
            self.newest = ts
        self.times.append(ts)
        while self.times and self.times[0] <= self.newest - CLOCK:
            self.times.popleft()

    def fps(self, now):
        if self.arrived is None or now - self.arrived > FPS_IDLE_S:
            return 0
        return sum(1 for t in self.times if t > self.newest - CLOCK)


def ivf_header(width, height, frames, rate=CLOCK, scale=1):
    return b"DKIF" + struct.pack("<HH4sHHIIII", 0, IVF_HEADER, b"VP80",
                                 width, height, rate, scale, frames, 0)


def ivf_frame_header(size, pts):
    return struct.pack("<IQ", size, pts)


class IvfWriter:
    """An IVF file of VP8 frames on the 90 kHz clock: the header has the
    size of the first frame and the count of frames written so far (kept
    right after each frame, so that a reader finds a whole file)."""

    def __init__(self, path, width, height):
        self.path = path
        self.file = open(path, "wb")
        self.width, self.height = width, height
        self.frames = 0
        self.size = IVF_HEADER
        self.file.write(ivf_header(width, height, 0))
        self.file.flush()

    def write(self, data, pts):
        """The frame's offset in the file; None when the file is full."""
        if self.size + IVF_FRAME_HEADER + len(data) > IVF_LIMIT:
            return None
        offset = self.size
        self.file.write(ivf_frame_header(len(data), pts) + data)
        self.frames += 1
        self.size += IVF_FRAME_HEADER + len(data)
        self.file.seek(24)
        self.file.write(struct.pack("<I", self.frames))
        self.file.seek(0, os.SEEK_END)
        self.file.flush()
        return offset

    def close(self):
        if not self.file.closed:
            self.file.close()


def read_ivf(data):
    """({"fourcc", "width", "height", "rate", "scale", "frames"}, [(pts,
    frame)]) of an IVF file's bytes; a frame cut short at the end (a file
    still being written) is left out."""
    if len(data) < IVF_HEADER or data[:4] != b"DKIF":
        raise VideoError("not an IVF file")
    version, length, fourcc, width, height, rate, scale, count = \
        struct.unpack_from("<HH4sHHIII", data, 4)
    header = {"version": version, "header_length": length,
              "fourcc": fourcc.decode("latin-1"), "width": width,
              "height": height, "rate": rate, "scale": scale,
              "frames": count}
    frames, at = [], length
    while at + IVF_FRAME_HEADER <= len(data):
        size, pts = struct.unpack_from("<IQ", data, at)
        at += IVF_FRAME_HEADER
        if at + size > len(data):
            break
        frames.append((pts, data[at:at + size]))
        at += size
    return header, frames


def decode_rgb(frame, width, height):
    """The picture of one key frame decoded by ffmpeg, as rgb24 rows; an
    error text when ffmpeg is missing or fails."""
    ffmpeg = shutil.which("ffmpeg")
    if not ffmpeg:
        return None, "no ffmpeg (scripts/bootstrap.sh)"
    one = ivf_header(width, height, 1) + ivf_frame_header(len(frame), 0) + \
        frame
    try:
        done = subprocess.run(
            [ffmpeg, "-hide_banner", "-loglevel", "error", "-f", "ivf",
             "-i", "pipe:0", "-frames:v", "1", "-f", "rawvideo", "-pix_fmt",
             "rgb24", "pipe:1"], input=one, check=True, capture_output=True,
            timeout=60)
    except (OSError, subprocess.SubprocessError) as error:
        return None, "decoding failed: %r" % type(error).__name__
    if len(done.stdout) != width * height * 3:
        return None, "decoded %d bytes for %d x %d" % (len(done.stdout),
                                                       width, height)
    return done.stdout, None


def write_ppm(path, width, height, rgb):
    """A binary PPM, written whole by a rename."""
    folder = os.path.dirname(os.path.abspath(path))
    with tempfile.NamedTemporaryFile(dir=folder, delete=False) as f:
        f.write(b"P6\n%d %d\n255\n" % (width, height) + rgb)
    os.replace(f.name, path)


class Depacketizer:
    """Frames from the packets of one stream, taken in the order they come:
    a frame is the packets of one timestamp from the one that starts it
    (S = 1, partition 0) to the one with the marker bit, without a missing
    sequence number. A packet older than one already taken is late and
    dropped (reordering counts as loss)."""

    def __init__(self, frame_limit=FRAME_LIMIT):
        self.frame_limit = frame_limit
        self.last_index = None
        self.partial = None

    def push(self, index, ts, marker, payload):
        """Outcomes, in order: ("late",), ("lost", packets missing),
        ("dropped", ts, reason), ("frame", ts, data, descriptor, header)."""
        out = []
        if self.last_index is not None and index <= self.last_index:
            return [("late",)]
        gap = 0 if self.last_index is None else index - self.last_index - 1
        self.last_index = index
        if gap:
            out.append(("lost", gap))
            if self.partial is not None:
                # Its end still comes, or the next frame's start ends it.
                self.partial["broken"] = self.partial["broken"] or \
                    "lost packets"
        try:
            descriptor = parse_descriptor(payload)
        except VideoError as error:
            descriptor, reason = None, error.reason
        if self.partial is not None and self.partial["ts"] != ts:
            out.append(self._drop("no end"))
        starts = descriptor is not None and descriptor.start and \
            descriptor.partition == 0
        if self.partial is None:
            self.partial = {"ts": ts, "parts": [], "size": 0,
                            "descriptor": descriptor, "broken": None}
            if descriptor is not None and not starts:
                self.partial["broken"] = "lost packets" if gap else \
                    "no start"
        elif starts:
            self.partial["broken"] = self.partial["broken"] or \
                "second start"
        partial = self.partial
        if descriptor is None:
            partial["broken"] = partial["broken"] or reason
        if partial["broken"] is None:
            body = payload[descriptor.length:]
            partial["size"] += len(body)
            if partial["size"] > self.frame_limit:
                partial["broken"] = "oversize"
                partial["parts"] = []
            else:
                partial["parts"].append(body)
        if marker:
            out.append(self._finish())
        return out

    def pending(self):
        """Whether a frame is under way (its end not seen yet)."""
        return self.partial is not None

    def _drop(self, reason):
        partial, self.partial = self.partial, None
        return ("dropped", partial["ts"], partial["broken"] or reason)

    def _finish(self):
        partial = self.partial
        if partial["broken"]:
            return self._drop(partial["broken"])
        self.partial = None
        data = b"".join(partial["parts"])
        if not data:
            return ("dropped", partial["ts"], "empty frame")
        try:
            header = parse_frame_header(data)
        except VideoError as error:
            return ("dropped", partial["ts"], error.reason)
        return ("frame", partial["ts"], data, partial["descriptor"], header)


def begins_key_frame(payload):
    """Whether a packet is the first of a key frame (for the PLI at the
    start of a stream: one that begins with a key frame needs none)."""
    try:
        descriptor = parse_descriptor(payload)
    except VideoError:
        return False
    body = payload[descriptor.length:]
    return descriptor.start and descriptor.partition == 0 and \
        bool(body) and not body[0] & 1


class VideoReceiver:
    """What the service does with one client video stream: its frames put
    together, counted and written to `ivf_path` (None: kept nowhere) from
    the first key frame on; after a loss, a dropped frame or at the start,
    it waits for a key frame (the frames before one are counted as dropped,
    not written) and asks for one by PLI, at most once every
    PLI_INTERVAL_S. `clock` gives monotonic seconds."""

    def __init__(self, ivf_path, clock, frame_limit=FRAME_LIMIT):
        self.ivf_path = ivf_path
        self.clock = clock
        self.depacketizer = Depacketizer(frame_limit)
        self.unwrap = Unwrapper()
        self.rate = FrameRate()
        self.ivf = None
        self.first_pts = None
        self.last_pts = 0
        self.rebase = False
        self.need_key = True
        self.last_pli = None
        self.packets = 0
        self.frames = 0
        self.key_frames = 0
        self.written = 0
        self.lost = 0
        self.late = 0
        self.plis = 0
        self.dropped = collections.Counter()
        self.width = self.height = None
        self.picture_id = None
        self.ivf_full = False
        # (offset in the file, size, pts) of each key frame written.
        self.key_offsets = []

    def packet(self, index, ts, marker, payload):
        """(events for the record, the reason to send a PLI now or None)."""
        now = self.clock()
        self.packets += 1
        events, ask = [], None
        if self.need_key and not self.depacketizer.pending() and \
                not begins_key_frame(payload):
            ask = "start" if self.frames == 0 and not self.dropped \
                else "awaiting key frame"
        for outcome in self.depacketizer.push(index, ts, marker, payload):
            kind = outcome[0]
            if kind == "late":
                self.late += 1
            elif kind == "lost":
                self.lost += outcome[1]
                self.need_key = True
                ask = "lost packets"
            elif kind == "dropped":
                self.dropped[outcome[2]] += 1
                self.need_key = True
                ask = ask or outcome[2]
                events.append(("video_frame_dropped",
                               {"reason": outcome[2], "rtp_ts": outcome[1]}))
            else:
                event, wanted = self.frame(now, *outcome[1:])
                if event is not None:
                    events.append(event)
                ask = ask or wanted
        if ask is not None and self.last_pli is not None and \
                now - self.last_pli < PLI_INTERVAL_S:
            ask = None
        if ask is not None:
            self.last_pli = now
            self.plis += 1
        return events, ask

    def frame(self, now, ts, data, descriptor, header):
        self.frames += 1
        pts = self.unwrap(ts)
        self.rate.add(pts, now)
        self.picture_id = descriptor.picture_id
        event = None
        if header.key:
            self.key_frames += 1
            self.need_key = False
            self.width, self.height = header.width, header.height
            event = ("video_key_frame", {"width": header.width,
                                         "height": header.height,
                                         "length": len(data), "rtp_ts": ts,
                                         "picture_id": descriptor.picture_id})
        elif self.need_key:
            self.dropped["awaiting key frame"] += 1
            return None, "awaiting key frame"
        self.write(data, header, pts)
        return event, None

    def write(self, data, header, pts):
        if self.ivf_path is None:
            return
        if self.ivf is None:
            self.ivf = IvfWriter(self.ivf_path, header.width, header.height)
        if self.first_pts is None:
            self.first_pts = pts
        elif self.rebase or pts - self.first_pts < self.last_pts:
            # A sender that started afresh, or a clock that went back: the
            # file's time goes on a frame after the frame before.
            self.first_pts = pts - self.last_pts - FRAME_TICKS
        self.rebase = False
        pts -= self.first_pts
        self.last_pts = pts
        offset = None if self.ivf_full else self.ivf.write(data, pts)
        if offset is None:
            self.ivf_full = True
            self.dropped["file full"] += 1
            return
        self.written += 1
        if header.key:
            self.key_offsets.append((offset, len(data), pts))

    def restart(self):
        """A new media leg (a rejoin's new key): sequence numbers and
        timestamps count afresh, and the next frame to write is a key
        frame."""
        self.depacketizer = Depacketizer(self.depacketizer.frame_limit)
        self.unwrap = Unwrapper()
        self.rate = FrameRate()
        self.rebase = True
        self.need_key = True

    def key_frame(self, which):
        """(bytes, pts) of the first or the last key frame written; None
        before one."""
        if not self.key_offsets:
            return None
        offset, size, pts = self.key_offsets[0 if which == "first" else -1]
        with open(self.ivf_path, "rb") as f:
            f.seek(offset + IVF_FRAME_HEADER)
            return f.read(size), pts

    def report(self):
        now = self.clock()
        return {"packets": self.packets, "frames": self.frames,
                "key_frames": self.key_frames, "written": self.written,
                "lost": self.lost, "late": self.late, "plis": self.plis,
                "dropped": dict(self.dropped),
                "fps": self.rate.fps(now), "width": self.width,
                "height": self.height, "picture_id": self.picture_id,
                "last_frame_ms_ago": None if self.rate.arrived is None
                else int((now - self.rate.arrived) * 1000),
                "ivf": self.ivf_path if self.ivf is not None else None,
                "ivf_bytes": self.ivf.size if self.ivf is not None else 0}

    def close(self):
        if self.ivf is not None:
            self.ivf.close()
