"""Tests of the test voice service's media leg (voice_peer.py): its SRTP
against RFC 3711, the tones, loss, delay, latching, the onset watch, the
receiver reports, and the audio chunks on a reliable stream."""

import array
import hashlib
import hmac
import math
import os
import socket
import struct
import time
import unittest

import opus_audio
import srtp

from voice_peer_fixture import (PeerCase, opus_frames, parse_rtcp, read_chunk,
                                wait_until)
from voice_peer_fixture import setUpModule, tearDownModule  # noqa: F401


class SrtpTest(unittest.TestCase):
    """The peer's SRTP against RFC 3711 and against the RFC's formulas
    written out here."""

    def test_aes_cm_keystream_of_appendix_b2(self):
        cipher = srtp.Aes128(bytes.fromhex("2B7E151628AED2A6ABF7158809CF4F3C"))
        iv = bytes.fromhex("F0F1F2F3F4F5F6F7F8F9FAFBFCFD0000")
        stream = srtp.keystream(cipher, iv, 0xFF02 * 16)
        for block, expected in [
                (0x0000, "E03EAD0935C95E80E166B16DD92B4EB4"),
                (0x0001, "D23513162B02D0F72A43A2FE4A5F97AB"),
                (0x0002, "41E95B3BB0A2E8DD477901E4FCA894C0"),
                (0xFEFF, "EC8CDF7398607CB0F2D21675EA9EA1E4"),
                (0xFF00, "362B7C3C6773516318A077D7FC5073AE"),
                (0xFF01, "6A2CC3787889374FBEB4C81B17BA6C44")]:
            with self.subTest(block=hex(block)):
                self.assertEqual(stream[block * 16:block * 16 + 16].hex(),
                                 expected.lower())

    def test_key_derivation_of_appendix_b3(self):
        key = bytes.fromhex("E1F97A0D3E018BE0D64FA32C06DE4139")
        salt = bytes.fromhex("0EC675AD498AFEEBB6960B3AABE6")
        auth = ("CEBE321F6FF7716B6FD4AB49AF256A156D38BAA48F0A0ACF3C34E235"
                "9E6CDBCEE049646C43D9327AD175578EF72270986371C10C9A369AC2"
                "F94A8C5FBCDDDC256D6E919A48B610EF17C2041E474035766B68642C"
                "59BBFC2F34DB60DBDFB2")
        for label, length, expected in [
                (srtp.LABEL_RTP_ENCRYPTION, 16,
                 "C61E7A93744F39EE10734AFE3FF7A087"),
                (srtp.LABEL_RTP_SALT, 14, "30CBBC08863D8C85D49DB34A9AE1"),
                (srtp.LABEL_RTP_AUTH, 94, auth)]:
            with self.subTest(label=label):
                self.assertEqual(srtp.derive(key, salt, label, length).hex(),
                                 expected.lower())

    def test_rtp_packet_follows_the_rfc_formulas(self):
        # The IV and tag of RFC 3711 4.1.1 and 4.2, from the derived session
        # keys, for a packet after a sequence wrap (ROC 1).
        master = bytes(range(30))
        sender = srtp.Context(master)
        ssrc, payload = 0xCAFEBABE, b"payload bytes of a frame"
        for seq in (0xFFFF, 0x0000):
            header = struct.pack(">BBHII", 0x80, 111, seq, 1234, ssrc)
            sealed = sender.protect_rtp(header + payload)
        k_e = srtp.derive(master[:16], master[16:], 0, 16)
        k_a = srtp.derive(master[:16], master[16:], 1, 20)
        k_s = srtp.derive(master[:16], master[16:], 2, 14)
        index = (1 << 16) | 0x0000
        iv = ((int.from_bytes(k_s, "big") << 16) ^ (ssrc << 64) ^
              (index << 16)).to_bytes(16, "big")
        stream = srtp.keystream(srtp.Aes128(k_e), iv, len(payload))
        body = bytes(a ^ b for a, b in zip(payload, stream))
        self.assertEqual(sealed[12:-10], body)
        tag = hmac.new(k_a, sealed[:-10] + struct.pack(">I", 1),
                       hashlib.sha1).digest()[:10]
        self.assertEqual(sealed[-10:], tag)

    def test_receiver_drops_what_it_must(self):
        master = os.urandom(30)
        sender, receiver = srtp.Context(master), srtp.Context(master)

        def packet(seq, ssrc=7):
            return sender.protect_rtp(struct.pack(">BBHII", 0x80, 111, seq,
                                                  seq * 960, ssrc) + b"abc")

        first = packet(65530)
        self.assertEqual(receiver.unprotect_rtp(first)[1], 65530)
        # Across the wrap, out of order within the window: accepted with the
        # right index; the same again, or older than the window: replays.
        later = [packet(s) for s in (65535, 2, 1, 0)]
        self.assertEqual([receiver.unprotect_rtp(p)[1] for p in later],
                         [65535, 65538, 65537, 65536])
        receiver.unprotect_rtp(packet(100))
        # Not yet received, so that only its authentication can fail.
        new = packet(150)
        for name, data, reason in [
                ("replayed", later[1], "replay"),
                ("older than the window", first, "replay"),
                ("payload changed", new[:-11] + bytes([new[-11] ^ 1]) +
                 new[-10:], "auth"),
                ("timestamp changed", new[:4] + bytes([new[4] ^ 0x80]) +
                 new[5:], "auth"),
                ("tag cut", new[:-1], "auth"),
                ("other key", srtp.Context(os.urandom(30)).protect_rtp(
                    struct.pack(">BBHII", 0x80, 111, 200, 0, 7)), "auth")]:
            with self.subTest(name):
                with self.assertRaises(srtp.SrtpError) as caught:
                    receiver.unprotect_rtp(data)
                self.assertEqual(caught.exception.reason, reason)
        self.assertEqual(receiver.unprotect_rtp(packet(101))[0][12:], b"abc")

    def test_srtcp_index_e_flag_and_replay(self):
        master = os.urandom(30)
        sender, receiver = srtp.Context(master), srtp.Context(master)
        rr = struct.pack(">BBHI", 0x80, 201, 1, 99) + b"\x00" * 0
        sealed = [sender.protect_rtcp(rr) for _ in range(3)]
        for i, data in enumerate(sealed):
            word = struct.unpack(">I", data[-14:-10])[0]
            self.assertEqual(word, 0x80000000 | i)  # E flag, index from 0
            self.assertEqual(data[:8], rr[:8])
            self.assertEqual(receiver.unprotect_rtcp(data), (rr, i))
        clear = rr + struct.pack(">I", 5)
        clear += hmac.new(sender.rtcp_auth, clear, hashlib.sha1).digest()[:10]
        for name, data, reason in [
                ("replayed", sealed[1], "replay"),
                ("changed", sealed[2][:3] + b"\x07" + sealed[2][4:], "auth"),
                ("E flag clear", clear, "unencrypted")]:
            with self.subTest(name):
                with self.assertRaises(srtp.SrtpError) as caught:
                    receiver.unprotect_rtcp(data)
                self.assertEqual(caught.exception.reason, reason)


class MediaLegTest(PeerCase):
    def test_a_stream_that_falls_silent_measures_silent(self):
        client = self.joined()
        client.media.send_rr(client.ssrc)
        client.add("mic", 1, ssrc=client.ssrc)
        client.ws.next("stream.added")
        encoder = opus_audio.Encoder(1)
        tone = opus_audio.Tone(1000, 0.3)
        seq = [100]

        def send(frames, loud):
            for _ in range(frames):
                pcm = tone.frame() if loud else \
                    array.array("h", [0] * opus_audio.FRAME)
                client.media.send(client.media.rtp(
                    client.ssrc, seq[0], 960 * seq[0], encoder.encode(pcm),
                    seq[0] == 100))
                seq[0] += 1
            wait_until(lambda: self.peer.session_report(client.session)[
                "streams_in"][0]["packets"] == seq[0] - 100,
                what="%d packets" % (seq[0] - 100))
            return self.peer.session_report(client.session,
                                            frequency=True)["streams_in"][0]

        # The counters' level of the frames between two reports follows
        # what was sent, where "rms" keeps the sound for a second.
        tone_rms = 0.3 * 32767 / math.sqrt(2)
        cases = [
            # (frames, loud, rms is 0, frequency, counted level)
            (60, True, False, 1000, tone_rms),
            # Less than a second of silence: the sound before it stands.
            (20, False, False, 1000, 0),
            (60, False, True, None, 0),
            (60, True, False, 1000, tone_rms),
        ]
        samples = energy = 0
        for frames, loud, silent, hz, level in cases:
            mic = send(frames, loud)
            self.assertEqual(mic["rms"] == 0, silent, mic)
            if hz is not None:
                self.assertLessEqual(abs(mic["frequency_hz"] - hz), 10, mic)
            self.assertEqual(mic["heard_samples"] - samples,
                             frames * opus_audio.FRAME, mic)
            counted = math.sqrt((mic["heard_energy"] - energy) /
                                (mic["heard_samples"] - samples))
            # The codec's onset and its fade-out move a few frames' worth.
            self.assertLess(abs(counted - level), 0.15 * tone_rms, mic)
            samples, energy = mic["heard_samples"], mic["heard_energy"]

    def test_tones_both_ways_and_rtcp_reports(self):
        client = self.joined()
        client.media.send_rr(client.ssrc)
        client.add("mic", 1, ssrc=client.ssrc)
        client.ws.next("stream.added")
        for i, payload in enumerate(opus_frames(1000, 60)):
            client.media.send(client.media.rtp(client.ssrc, 100 + i,
                                               960 * i, payload, i == 0))
        wait_until(lambda: self.peer.session_report(client.session)[
            "streams_in"][0]["packets"] == 60, what="60 packets")
        mic = self.peer.session_report(client.session,
                                       frequency=True)["streams_in"][0]
        self.assertLessEqual(abs(mic["frequency_hz"] - 1000), 10, mic)
        self.assertEqual((mic["lost"], mic["markers"], mic["decode_errors"]),
                         (0, 1, 0))

        # The service's tone on the reply stream, measured here.
        answer = self.peer.command(cmd="tone", session=client.session,
                                   stream="mic-recv", freq=700, ms=1000)
        self.assertEqual(answer["ssrc"], client.answer["ssrc_base"])
        decoder = opus_audio.Decoder()
        pcm, seqs, markers, reports = array.array("h"), [], [], []
        while len(seqs) < 50:
            kind, plain, index, _ = client.media.receive()
            if kind == "rtcp":
                reports.append((index, parse_rtcp(plain)))
                continue
            self.assertEqual(plain[1] & 0x7F, 111)
            self.assertEqual(struct.unpack(">I", plain[8:12])[0],
                             answer["ssrc"])
            markers.append(bool(plain[1] & 0x80))
            seqs.append(index)
            pcm.extend(decoder.decode(plain[12:]))
        self.assertEqual(markers, [True] + [False] * 49)
        self.assertEqual(seqs, list(range(seqs[0], seqs[0] + 50)))
        self.assertLessEqual(abs(opus_audio.dominant_frequency(pcm) - 700),
                             10)
        # Compound reports: an SR of the sending stream with a block about
        # the client's stream, then SDES; SRTCP indexes count up.
        while not any(k == 200 for _, parts in reports for k, _, _ in parts):
            kind, plain, index, _ = client.media.receive()
            if kind == "rtcp":
                reports.append((index, parse_rtcp(plain)))
        indexes = [index for index, _ in reports]
        self.assertEqual(indexes, sorted(set(indexes)))
        for index, parts in reports:
            self.assertIn(parts[0][0], (200, 201))
            self.assertEqual(parts[-1][0], 202)
            if parts[0][0] == 200:
                kind, count, body = parts[0]
                self.assertEqual(struct.unpack(">I", body[:4])[0],
                                 answer["ssrc"])
                self.assertEqual(count, 1)
                self.assertEqual(struct.unpack(">I", body[24:28])[0],
                                 client.ssrc)

    def test_loss_on_command_both_directions(self):
        client = self.joined()
        client.media.send_rr(client.ssrc)
        client.add("mic", 1, ssrc=client.ssrc)
        client.ws.next("stream.added")
        self.peer.wait_record(event="latched", session=client.session)
        # Every 10th packet the service sends is lost on the way.
        self.peer.command(cmd="loss", session=client.session,
                          direction="out", every=10)
        self.peer.command(cmd="tone", session=client.session, freq=500,
                          ms=1000)
        self.peer.wait_record(event="tone_done", session=client.session,
                              timeout=20)
        seqs = []
        while len(seqs) < 45:
            kind, plain, index, _ = client.media.receive()
            if kind == "rtp":
                seqs.append(index)
        missing = sorted(set(range(seqs[0], seqs[0] + 50)) - set(seqs))
        self.assertEqual([m - seqs[0] for m in missing], [9, 19, 29, 39, 49])
        # Lost on the way in: the in-band FEC of the next packet fills a
        # single gap.
        self.peer.command(cmd="loss", session=client.session,
                          direction="in", every=4)
        for i, payload in enumerate(opus_frames(1000, 40)):
            client.media.send(client.media.rtp(client.ssrc, i, 960 * i,
                                               payload, i == 0))
        wait_until(lambda: self.peer.session_report(client.session)[
            "counts"]["lost_in"] == 10, what="10 packets lost")
        mic = wait_until(lambda: [
            s for s in self.peer.session_report(client.session)["streams_in"]
            if s["packets"] == 30], what="30 packets")[0]
        self.assertEqual((mic["fec"], mic["concealed"]), (9, 0))

    def test_delay_holds_packets_back(self):
        client = self.joined()
        client.media.send_rr(client.ssrc)
        client.add("mic", 1, ssrc=client.ssrc)
        client.ws.next("stream.added")
        self.peer.wait_record(event="latched", session=client.session)
        self.peer.command(cmd="delay", session=client.session,
                          direction="out", ms=300)
        start = time.monotonic()
        self.peer.command(cmd="tone", session=client.session, freq=440,
                          ms=100)
        while client.media.receive()[0] != "rtp":
            pass
        self.assertGreaterEqual(time.monotonic() - start, 0.3)

    def test_stop_media_withholds_everything_until_off(self):
        client = self.joined()
        client.media.send_rr(client.ssrc)
        client.add("mic", 1, ssrc=client.ssrc)
        client.ws.next("stream.added")
        self.peer.wait_record(event="latched", session=client.session)
        client.media.receive()  # the service's reports flow
        self.peer.command(cmd="stop_media", session=client.session, on=True)
        self.peer.wait_record(event="media_stopped", session=client.session)
        self.peer.command(cmd="tone", session=client.session, freq=500,
                          ms=200)
        # What was on its way when the command came is drained first.
        client.media.sock.settimeout(0.3)
        try:
            while True:
                client.media.sock.recvfrom(4096)
        except socket.timeout:
            pass
        # Neither the tone nor the reports (every 200 ms) come.
        with self.assertRaises(socket.timeout):
            client.media.receive(timeout=1.0)
        wait_until(lambda: self.peer.session_report(client.session)[
            "counts"].get("withheld", 0) >= 5, what="packets withheld")
        self.peer.command(cmd="stop_media", session=client.session, on=False)
        self.assertIn(client.media.receive()[0], ("rtp", "rtcp"))

    def test_latching_follows_the_newest_authenticated_source(self):
        client = self.joined()
        client.add("mic", 1, ssrc=client.ssrc)
        client.ws.next("stream.added")
        media = client.media
        other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        other.bind(("127.0.0.1", 0))
        self.addCleanup(other.close)
        first = media.send_rr(client.ssrc)
        self.peer.wait_record(event="latched", session=client.session,
                              address="127.0.0.1:%d" %
                              media.sock.getsockname()[1])
        bad = bytearray(media.rtp(client.ssrc, 1, 0, b"\xf8\xff\xfe"))
        bad[-1] ^= 1
        unknown = media.rtp(0xDEAD, 2, 0, b"\xf8\xff\xfe")
        counts = [("auth", bytes(bad)), ("replay", first),
                  ("unknown_ssrc", unknown), ("oversize", bytes(1501))]
        for reason, data in counts:
            media.send(data, sock=other)
        wait_until(lambda: all(
            self.peer.session_report(client.session)["counts"][r] == 1
            for r, _ in counts), what="each drop counted once")
        report = self.peer.session_report(client.session)
        self.assertEqual(report["latched"],
                         "127.0.0.1:%d" % media.sock.getsockname()[1])
        # An authenticated packet from the new address moves the media.
        media.send_rr(client.ssrc, sock=other)
        self.peer.wait_record(event="latched", session=client.session,
                              address="127.0.0.1:%d" %
                              other.getsockname()[1])
        self.peer.command(cmd="tone", session=client.session, freq=300,
                          ms=200)
        while True:
            kind, _, _, _ = media.receive(sock=other)
            if kind == "rtp":
                break
        # RTP moves it as well as RTCP does.
        media.send(media.rtp(client.ssrc, 3, 0, opus_frames(300, 1)[0]))
        self.peer.wait_record(event="latched", session=client.session,
                              address="127.0.0.1:%d" %
                              media.sock.getsockname()[1], media="rtp")


    def test_onset_is_the_first_loud_frame_after_a_quiet_one(self):
        client = self.joined()
        client.media.send_rr(client.ssrc)
        client.add("mic", 1, ssrc=client.ssrc)
        client.ws.next("stream.added")
        encoder = opus_audio.Encoder()
        tones = {hz: opus_audio.Tone(hz, 0.3) for hz in (600, 1000)}
        quiet = array.array("h", [0] * opus_audio.FRAME)
        sent = []  # (index, time.time_ns() just before it was sent)

        def send(kind, count):
            for _ in range(count):
                pcm = quiet if kind is None else tones[kind].frame()
                seq = len(sent)
                packet = client.media.rtp(client.ssrc, seq, 960 * seq,
                                          encoder.encode(pcm), seq == 0)
                sent.append((seq, time.time_ns()))
                client.media.send(packet)
            wait_until(lambda: self.peer.session_report(client.session)[
                "streams_in"][0]["packets"] == len(sent), what="packets")

        def onsets():
            return [r for r in self.peer.records()
                    if r["event"] == "onset" and
                    r.get("session") == client.session]

        # Armed while the tone plays: that tone is no onset, nor is a tone
        # of another frequency; the next rise at the watched one is, once.
        send(1000, 10)
        self.assertTrue(self.peer.command(cmd="onset", session=client.session,
                                          stream="mic", freq=1000)["ok"])
        send(1000, 5)
        send(None, 10)
        send(600, 10)
        send(None, 10)
        first = len(sent)
        send(1000, 10)
        send(None, 10)
        send(1000, 10)
        found = onsets()
        self.assertEqual(len(found), 1, found)
        onset = found[0]
        self.assertEqual((onset["stream"], onset["freq"]), ("mic", 1000))
        # Opus's look-ahead may leave the rise a frame late, never early.
        self.assertIn(onset["index"], (first, first + 1))
        self.assertGreater(onset["level"], 0.05)
        self.assertLessEqual(sent[onset["index"]][1], onset["arrival_ns"])
        self.assertLessEqual(onset["arrival_ns"], onset["t_ns"])

        # Watching needs an audio stream the client announced.
        self.assertFalse(self.peer.command(cmd="onset", session=client.session,
                                           stream="nobody", freq=1000)["ok"])

    def test_tone_first_packet_is_stamped_as_it_leaves(self):
        client = self.joined()
        client.media.send_rr(client.ssrc)
        client.add("mic", 1, ssrc=client.ssrc)
        client.ws.next("stream.added")
        self.peer.wait_record(event="latched", session=client.session)
        self.peer.command(cmd="tone", session=client.session,
                          stream="mic-recv", freq=600, ms=200)
        while client.media.receive()[0] != "rtp":
            pass
        received_ns = time.time_ns()
        self.peer.wait_record(event="tone_done", session=client.session)
        tone = self.peer.wait_record(event="tone", session=client.session)
        stamps = [r for r in self.peer.records()
                  if r["event"] == "tone_first_packet" and
                  r.get("session") == client.session]
        self.assertEqual(len(stamps), 1, stamps)
        self.assertEqual((stamps[0]["stream"], stamps[0]["freq"]),
                         ("mic-recv", 600))
        self.assertLessEqual(tone["t_ns"], stamps[0]["t_ns"])
        # Stamped as it was sent, not when the tone began or ended: within
        # the loopback's moment of the first packet's arrival here.
        self.assertLess(abs(received_ns - stamps[0]["t_ns"]), 50_000_000)


class LossFractionTest(PeerCase):
    # Reports only on command, so that one report covers the whole run.
    peer_args = ("--rtcp-ms", "0")

    def test_random_loss_shows_in_the_receiver_report(self):
        client = self.joined()
        client.media.send_rr(client.ssrc)
        client.add("mic", 1, ssrc=client.ssrc)
        client.ws.next("stream.added")
        self.peer.command(cmd="loss", session=client.session,
                          direction="in", percent=5, seed=11)
        frames = opus_frames(1000, 20)
        total = 1000
        for start in range(0, total, 100):
            for i in range(start, start + 100):
                client.media.send(client.media.rtp(
                    client.ssrc, i, 960 * i, frames[i % 20], i == 0))
            # In steps, so that the socket's buffer never overflows.
            wait_until(lambda: self.peer.session_report(client.session)[
                "counts"]["arrived"] >= start + 100 + 1, what="arrivals")
        self.peer.command(cmd="rtcp", session=client.session)
        while True:
            kind, plain, _, _ = client.media.receive()
            if kind == "rtcp":
                break
        kind, count, body = parse_rtcp(plain)[0]
        self.assertEqual((kind, count), (201, 1))
        ssrc, fraction = struct.unpack(">IB", body[4:9])
        lost = int.from_bytes(body[9:12], "big", signed=True)
        self.assertEqual(ssrc, client.ssrc)
        self.assertLessEqual(abs(fraction / 256 * 100 - 5), 2, fraction)
        dropped = self.peer.session_report(client.session)["counts"]["lost_in"]
        self.assertGreater(dropped, 0)
        # Packets lost at the end are not yet known as lost.
        self.assertLessEqual(lost, dropped)
        self.assertGreaterEqual(lost, dropped - 5)


class SpeechStreamTest(PeerCase):
    def add_receive_only(self, client, stream_id):
        client.ws.send_json({"op": "stream.add", "id": stream_id, "type": 3,
                             "source_type": 0, "direct": 2, "up_only": False,
                             "reliable": True, "fourcc": 544694642})
        self.assertEqual(client.state_of(stream_id), 2)
        # Announced back as audio on the stream itself: no reply stream.
        self.assertEqual(client.ws.next("stream.added"),
                         {"op": "stream.added", "id": stream_id, "type": 3,
                          "codec": "opus"})

    def chunks(self, client, count):
        return [read_chunk(client.ws.next(binary=True)) for _ in range(count)]

    def test_speech_arrives_as_paced_chunks_of_one_dialogue(self):
        client = self.joined()
        self.add_receive_only(client, "ai-tts-stream-in")
        answer = self.peer.command(cmd="tts", stream="ai-tts-stream-in",
                                   freq=600, ms=500, chunk_ms=100)
        self.assertEqual(answer, {"ok": True, "stream": "ai-tts-stream-in",
                                  "dialogue": 0})
        start = time.monotonic()
        received = []
        for _ in range(5):
            received.append(read_chunk(client.ws.next(binary=True)))
            received[-1] += (time.monotonic() - start,)
        self.assertEqual([(s, d, n, e, len(p)) for s, d, n, e, p, _ in
                          received],
                         [("ai-tts-stream-in", 0, n, n == 4, 5)
                          for n in range(5)])
        # Sent as it would be spoken: the last chunk 0.4 s after the first.
        self.assertGreaterEqual(received[-1][5] - received[0][5], 0.35)
        decoder = opus_audio.Decoder(1)
        pcm = array.array("h")
        for _, _, _, _, packets, _ in received:
            for packet in packets:
                frame = decoder.decode(packet)
                self.assertEqual(len(frame), 960)  # 20 ms at 48 kHz
                pcm.extend(frame)
        self.assertAlmostEqual(opus_audio.dominant_frequency(pcm), 600,
                               delta=3)
        done = self.peer.wait_record(event="tts_done",
                                     session=client.session)
        self.assertEqual((done["stream"], done["dialogue"], done["chunks"],
                          done["frames"]), ("ai-tts-stream-in", 0, 5, 25))
        self.peer.wait_record(event="tts", session=client.session,
                              dialogue=0, freq=600, ms=500, chunks=5,
                              end=True)

    def test_dialogues_count_on_and_chunks_can_be_left_out(self):
        client = self.joined()
        self.add_receive_only(client, "speech")
        cases = [
            ("whole", {"ms": 200, "chunk_ms": 60},
             [(0, 3, False), (1, 3, False), (2, 3, False), (3, 1, True)]),
            ("a gap and no end", {"ms": 300, "skip": [1], "end": False},
             [(0, 5, False), (2, 5, False)]),
            ("an end mark alone", {"ms": 0}, [(0, 0, True)]),
            ("a dialogue number given", {"ms": 40, "dialogue": 65535},
             [(0, 2, True)]),
            ("wrapped after it", {"ms": 20}, [(0, 1, True)]),
        ]
        dialogues = [0, 1, 2, 65535, 0]
        for (name, options, expected), dialogue in zip(cases, dialogues):
            with self.subTest(name):
                answer = self.peer.command(cmd="tts", stream="speech",
                                           pace=False, **options)
                self.assertEqual(answer["dialogue"], dialogue)
                got = self.chunks(client, len(expected))
                self.assertEqual([(n, len(p), e) for _, d, n, e, p in got],
                                 expected)
                self.assertEqual({d for _, d, _, _, _ in got}, {dialogue})

    def test_a_stream_of_its_own_is_announced_before_its_chunks(self):
        client = self.joined()
        answer = self.peer.command(cmd="tts", stream="announce", ms=40,
                                   pace=False)
        self.assertTrue(answer["ok"], answer)
        self.assertEqual(client.ws.next("stream.added"),
                         {"op": "stream.added", "id": "announce", "type": 3,
                          "codec": "opus"})
        self.assertEqual(self.chunks(client, 1)[0][:4],
                         ("announce", 0, 0, True))
        # An audio stream takes no chunks.
        client.add("mic", 1, ssrc=client.ssrc)
        client.ws.next("stream.added")
        self.assertFalse(self.peer.command(cmd="tts", stream="mic-recv")[
            "ok"])


if __name__ == "__main__":
    unittest.main()
