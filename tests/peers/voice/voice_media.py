"""The media leg of the test voice service (voice_peer.py): RTP and RTCP
under SRTP/SRTCP on the session's UDP port, the tones and the onset watch,
the audio chunks of the "tts" command, the video receiver's picture loss
indications, the RTCP reports, and what the report measures."""

import array
import math
import socket
import struct
import threading
import time

import opus_audio
import srtp
import vp8_video

from voice_wire import (AUDIO, CHUNK_PACKETS, CNAME, DATA, NTP_EPOCH, OPUS_PT,
                        PLI_FMT, RECENT_FRAMES, RECORDED_DROPS, RTCP_PSFB,
                        RUNNING, STARTING, UDP_LIMIT, VIDEO, VP8_PT,
                        audio_chunk)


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


def ntp_now():
    now = time.time() + NTP_EPOCH
    seconds = int(now)
    return seconds, int((now - seconds) * (1 << 32)) & 0xFFFFFFFF


class MediaLeg:
    """The session's side of the media leg (a part of Session, whose state
    it shares)."""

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
            level = opus_audio.rms(frame)
            stream.heard_samples += len(frame)
            stream.heard_energy += level * level * len(frame)
            if level > 30:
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
                                 wrong_pt=stream.wrong_pt,
                                 heard_samples=stream.heard_samples,
                                 heard_energy=float(stream.heard_energy))
                    recent = array.array("h")
                    for frame in stream.recent:
                        recent.extend(frame)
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
