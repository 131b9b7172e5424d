"""Tests of the test voice service's control leg (voice_peer.py): the
WebSocket upgrade, the join, the streams, the data frames, the limits and
the ways a session ends, and frames that do not read on each conversation."""

import base64
import hashlib
import json
import os
import socket
import struct
import time
import unittest

from voice_peer_fixture import (ASR_STREAM, TIMEOUT, PeerCase, asr_configure,
                                configure, join_message, opus_frames,
                                parse_rtcp, token, tts_configure, wait_until)
from voice_peer_fixture import setUpModule, tearDownModule  # noqa: F401


class ControlLegTest(PeerCase):
    def test_upgrade_needs_the_sub_protocol_and_version(self):
        for name, kwargs, status in [
                ("right", {}, 101),
                ("no sub-protocol", {"protocol": ""}, 400),
                ("other sub-protocol", {"protocol": "chat"}, 400),
                ("old version", {"version": "8"}, 426),
                ("no key", {"key": ""}, 400)]:
            with self.subTest(name):
                client = self.ws(upgrade=False)
                self.assertEqual(client.upgrade(**kwargs), status)

    def test_join_checks_the_signature(self):
        now = int(time.time())
        cases = [
            ("right", "4242", token("4242"), "joined"),
            ("identifier above 2^53", "18446744073709551615",
             token("18446744073709551615"), "joined"),
            ("other key", "4242", token("4242", key="not-the-key"), 401),
            ("expired", "4242", token("4242", expiry=now - 1), 401),
            ("other identifier", "4242", token("4343"), 401),
            ("other format", "4242", token("4242").replace(b"v1.", b"v2."),
             401),
            ("not text", "4242", b"\xff\xfe\x00", 401)]
        secrets_sent = []
        for name, identifier, buffer, expected in cases:
            with self.subTest(name):
                client = self.ws()
                key = os.urandom(30)
                secrets_sent += [base64.b64encode(buffer).decode(),
                                 buffer.decode("latin-1"),
                                 base64.b64encode(key).decode()]
                client.send_json(join_message(identifier, 5, key, buffer))
                answer = client.next()
                if expected == "joined":
                    self.assertEqual(answer["op"], "joined")
                    self.assertEqual(answer["srtp"]["suite"],
                                     "AES_CM_128_HMAC_SHA1_80")
                    server_key = base64.b64decode(answer["srtp"]["key"])
                    self.assertEqual(len(server_key), 30)
                    secrets_sent.append(answer["srtp"]["key"])
                    self.assertEqual(answer["media"]["host"], "127.0.0.1")
                    self.assertGreater(answer["media"]["port"], 0)
                    self.assertTrue(0 <= answer["ssrc_base"] < 1 << 32)
                else:
                    self.assertEqual(answer, {"op": "refused", "code": 401,
                                              "reason": answer["reason"]})
                    self.assertEqual(client.close_code(), 4401)
        records = self.peer.raw_records()
        for secret in secrets_sent:
            self.assertNotIn(secret, records)

    def test_version_and_join_time_out_close_the_session(self):
        client = self.ws()
        client.send_json(join_message("1", 5, os.urandom(30), version=2))
        self.assertEqual(client.close_code(), 4400)
        # A frame that says it is longer than what follows holds no join.
        quiet = self.ws()
        quiet.send_raw(quiet.frame(1, b'{"op":"jo', length=1000))
        self.assertEqual(quiet.close_code(), 4408)

    def test_a_held_join_is_answered_once_released(self):
        self.assertTrue(self.peer.command(cmd="hold_joins", on=True)["ok"])
        self.addCleanup(self.peer.command, cmd="hold_joins", on=False)
        client = self.ws()
        client.send_json(join_message("4242", 5, os.urandom(30)))
        self.peer.wait_record(event="join_held", op="join")
        # Nothing is answered while held.
        client.sock.settimeout(0.3)
        with self.assertRaises(socket.timeout):
            client.sock.recv(1)
        client.sock.settimeout(TIMEOUT)
        self.assertTrue(self.peer.command(cmd="hold_joins", on=False)["ok"])
        self.assertEqual(client.next()["op"], "joined")
        # Released, a later join is answered at once.
        self.joined(identifier="4343")
        # One held past the join time-out is closed, never answered.
        self.assertTrue(self.peer.command(cmd="hold_joins", on=True)["ok"])
        late = self.ws()
        late.send_json(join_message("4444", 6, os.urandom(30)))
        self.assertEqual(late.close_code(), 4408)
        self.assertTrue(self.peer.command(cmd="hold_joins", on=False)["ok"])
        self.peer.wait_record(event="join_timeout")
        self.assertEqual(
            [e["op"] for e in self.peer.records()
             if e.get("event") == "join_released"], ["join"])

    def test_streams_and_their_reply_streams(self):
        client = self.joined()
        base = client.answer["ssrc_base"]
        client.add("mic", 1, ssrc=client.ssrc)
        self.assertEqual(client.state_of("mic"), 1)
        reply = client.ws.next("stream.added")
        self.assertEqual(reply, {"op": "stream.added", "id": "mic-recv",
                                 "type": 1, "ssrc": base,
                                 "reply_to": "mic"})
        # The service's own streams run from their announcement on, before
        # any packet: the client learns it from the service alone.
        self.assertEqual(client.state_of("mic-recv"), 2)
        client.add("chat", 3)
        self.assertEqual(client.state_of("chat"), 2)
        self.assertEqual(client.ws.next("stream.added"),
                         {"op": "stream.added", "id": "chat-recv", "type": 3,
                          "reply_to": "chat"})
        self.assertEqual(client.state_of("chat-recv"), 2)
        client.add("log", 3, up_only=True)
        self.assertEqual(client.state_of("log"), 2)
        # Media of the audio stream makes it run.
        client.media.send(client.media.rtp(client.ssrc, 1, 0,
                                           opus_frames(440, 1)[0], True))
        self.assertEqual(client.state_of("mic"), 2)
        # The client's "on" that its first packet overtook: the stream
        # goes on running.
        client.ws.send_json({"op": "stream.enable", "id": "mic",
                             "enabled": True})
        self.assertEqual(client.state_of("mic"), 2)
        client.ws.send_json({"op": "stream.enable", "id": "mic",
                             "enabled": False})
        self.assertEqual(client.state_of("mic"), 3)
        client.ws.send_json({"op": "stream.enable", "id": "mic",
                             "enabled": True})
        self.assertEqual(client.state_of("mic"), 1)
        client.ws.send_json({"op": "stream.remove", "id": "chat"})
        # The reply stream stops before it goes.
        self.assertEqual(
            [client.ws.next() for _ in range(3)],
            [{"op": "stream.state", "id": "chat", "state": 3},
             {"op": "stream.state", "id": "chat-recv", "state": 3},
             {"op": "stream.removed", "id": "chat-recv"}])
        # Up to 16 streams a session; "log" had no reply stream, or it
        # would have come before the answers to these.
        for i in range(14):
            client.add("extra%d" % i, 3, up_only=True)
            self.assertEqual(client.state_of("extra%d" % i), 2)
        client.add("one-too-many", 3, up_only=True)
        self.assertEqual(client.state_of("one-too-many"), 3)
        added = [m for k, m in client.ws.pending
                 if k == 1 and m.get("op") == "stream.added"]
        self.assertEqual(added, [])

    def test_a_state_told_as_the_services_own_outlasts_a_later_enable(self):
        client = self.joined()
        client.add("mic", 1, ssrc=client.ssrc)
        self.assertEqual(client.state_of("mic"), 1)
        cases = [
            # Told to the client alone: the next "on" says "starting" again.
            ({"state": 2}, 1),
            # The service's own: the next "on" keeps it running.
            ({"state": 2, "own": True}, 2),
        ]
        for told, answer in cases:
            with self.subTest(told=told):
                self.assertTrue(self.peer.command(cmd="state", id="mic",
                                                  **told)["ok"])
                self.assertEqual(client.state_of("mic"), 2)
                client.ws.send_json({"op": "stream.enable", "id": "mic",
                                     "enabled": True})
                self.assertEqual(client.state_of("mic"), answer)
        self.assertFalse(self.peer.command(cmd="state", id="nowhere",
                                           state=2, own=True)["ok"])

    def test_data_frames_both_ways_are_byte_equal(self):
        client = self.joined()
        client.add("chat", 3)
        self.assertEqual(client.state_of("chat"), 2)
        client.ws.next("stream.added")
        sent = [b"", b"x", os.urandom(4096), os.urandom(1 << 20)]
        for seq, payload in enumerate(sent):
            frame = struct.pack(">BBH", 1, 1, 4) + b"chat" + \
                struct.pack(">I", seq) + payload
            # The largest in 64 KiB fragments with a ping among them.
            client.ws.send_binary(frame, fragment=65536 if seq == 3 else 0,
                                  ping=b"are you there" if seq == 3 else b"")
        for seq, payload in enumerate(sent):
            entry = self.peer.wait_record(event="data", direction="in",
                                          session=client.session, seq=seq)
            self.assertEqual((entry["stream"], entry["length"],
                              entry["sha256"], entry["known"],
                              entry["in_order"]),
                             ("chat", len(payload),
                              hashlib.sha256(payload).hexdigest(), True, True))
        back = [os.urandom(1), os.urandom(70000), os.urandom(3000)]
        for i, payload in enumerate(back):
            # The last comes in 1000-byte fragments.
            if i == 2:
                self.peer.command(cmd="fragment", size=1000)
            answer = self.peer.command(
                cmd="data", stream="chat-recv",
                payload_b64=base64.b64encode(payload).decode())
            self.assertEqual(answer["seq"], i)
        for i, payload in enumerate(back):
            frame = client.ws.next(binary=True)
            self.assertEqual(frame[:4], struct.pack(">BBH", 1, 1, 9))
            self.assertEqual(frame[4:13], b"chat-recv")
            self.assertEqual(struct.unpack(">I", frame[13:17])[0], i)
            self.assertEqual(frame[17:], payload)
        self.assertEqual(client.ws.pongs, [b"are you there"])
        self.peer.command(cmd="fragment", size=0)
        # Echoed frames come back on the reply stream; an unknown stream's
        # frame is dropped without ending the connection.
        self.peer.command(cmd="echo", on=True)
        client.ws.send_binary(struct.pack(">BBH", 1, 1, 5) + b"other" +
                              struct.pack(">I", 0) + b"lost")
        client.ws.send_binary(struct.pack(">BBH", 1, 1, 4) + b"chat" +
                              struct.pack(">I", 4) + b"echo me")
        self.assertEqual(client.ws.next(binary=True)[17:], b"echo me")
        entry = self.peer.wait_record(event="data", direction="in",
                                      stream="other")
        self.assertFalse(entry["known"])

    def test_limits_and_malformed_messages_close_with_their_code(self):
        big = "x" * (64 * 1024)

        def text_of(size):
            message = {"op": "stats", "id": "mic", "pad": ""}
            message["pad"] = "y" * (size - len(json.dumps(message)))
            return json.dumps(message)
        frame_head = struct.pack(">BBH", 1, 1, 4) + b"chat" + \
            struct.pack(">I", 0)
        cases = [
            ("text one byte over 64 KiB", 1, text_of(64 * 1024 + 1), 1009),
            ("binary payload over 1 MiB", 2,
             frame_head + bytes((1 << 20) + 1), 1009),
            ("fragments over 64 KiB together", "fragments", big, 1009),
            ("text not JSON", 1, "op=join", 1007),
            ("JSON not an object", 1, "[1, 2]", 1007),
            ("text not UTF-8", 1, b'{"op": "\xff"}', 1007),
            ("empty stream id", 2,
             struct.pack(">BBH", 1, 1, 0) + struct.pack(">I", 0), 1007),
            ("unknown kind", 2, struct.pack(">BBH", 1, 2, 1) + b"a" +
             struct.pack(">I", 0), 1007),
            ("short header", 2, b"\x01\x01\x00", 1007),
            ("data frame version 2", 2, struct.pack(">BBH", 2, 1, 1) + b"a" +
             struct.pack(">I", 0), 4400)]
        for name, kind, payload, code in cases:
            with self.subTest(name):
                client = self.joined()
                if isinstance(payload, str):
                    payload = payload.encode()
                if kind == "fragments":
                    half = len(payload) // 2 + 16
                    client.ws.send_raw(client.ws.frame(1, payload[:half],
                                                       fin=False))
                    client.ws.send_raw(client.ws.frame(0, payload[half - 32:]))
                else:
                    client.ws.send_raw(client.ws.frame(kind, payload))
                self.assertEqual(client.ws.close_code(), code)
        # Right at the limit is a message like any other.
        client = self.joined()
        client.ws.send_raw(client.ws.frame(1, text_of(64 * 1024).encode()))
        client.add("after", 3, up_only=True)
        self.assertEqual(client.state_of("after"), 2)

    def test_hostile_framing_is_closed_with_a_protocol_error(self):
        ping = b"ping"
        cases = [
            ("unmasked", dict(opcode=1, payload=b"{}", mask=False), 1002),
            ("reserved bit", dict(opcode=1, payload=b"{}", rsv=4), 1002),
            ("unknown opcode", dict(opcode=3, payload=b"{}"), 1002),
            ("long ping", dict(opcode=9, payload=bytes(126)), 1002),
            ("fragmented ping", dict(opcode=9, payload=ping, fin=False),
             1002),
            ("continuation first", dict(opcode=0, payload=b"{}"), 1002),
            ("16-bit length for 5 bytes",
             dict(opcode=1, payload=b"{ }  ", long_form=126), 1002),
            ("64-bit length for 300 bytes",
             dict(opcode=1, payload=bytes(300), long_form=127), 1002),
            ("length with the top bit", dict(opcode=2, payload=b"",
                                             length=1 << 63), 1002),
            # Refused from the header alone: the terabyte is never sent.
            ("a terabyte", dict(opcode=2, payload=b"", length=1 << 40), 1009),
            # Says 2 bytes ("{}") and sends 12: the rest is read as a frame,
            # whose first byte "p" (0x70) has reserved bits set.
            ("shorter than sent", dict(opcode=1, payload=b"{}",
                                       trailing=b"pppppppppp"), 1002)]
        for name, kwargs, code in cases:
            with self.subTest(name):
                client = self.joined()
                payload = kwargs.pop("payload")
                opcode = kwargs.pop("opcode")
                trailing = kwargs.pop("trailing", b"")
                client.ws.send_raw(client.ws.frame(opcode, payload, **kwargs)
                                   + trailing)
                self.assertEqual(client.ws.close_code(), code)
        # The service is still there for a well-behaved client.
        client = self.joined()
        client.add("fine", 3, up_only=True)
        self.assertEqual(client.state_of("fine"), 2)

    def test_reconnect_rejoin_bye_drop_and_leave(self):
        client = self.joined(identifier="77")
        self.assertTrue(self.peer.command(cmd="reconnect",
                                          reason="token refresh")["ok"])
        self.assertEqual(client.ws.next("reconnect")["reason"],
                         "token refresh")
        client.ws.send_json(join_message("77", client.ssrc, client.client_key,
                                         op="rejoin"))
        again = client.ws.next("joined")
        self.assertEqual((again["session"], again["media"]),
                         (client.session, client.answer["media"]))
        # A rejoin with a bad buffer is refused as a join is.
        client.ws.send_json(join_message("77", client.ssrc, client.client_key,
                                         buffer=token("77", key="wrong"),
                                         op="rejoin"))
        self.assertEqual(client.ws.next()["op"], "refused")
        self.assertEqual(client.ws.close_code(), 4401)
        self.peer.wait_record(event="session_end", session=client.session,
                              reason="refused")

        for how, reason in [("drop", "dropped"), ("bye", "bye"),
                            ("leave", "leave")]:
            with self.subTest(how):
                client = self.joined()
                client.media.send_rr(client.ssrc)
                self.peer.wait_record(event="latched",
                                      session=client.session)
                if how == "drop":
                    self.peer.command(cmd="drop", session=client.session)
                    # Neither bye nor a close frame: the connection ends.
                    self.assertIsNone(client.ws.close_code())
                    self.assertEqual(client.ws.pending, [])
                elif how == "bye":
                    self.peer.command(cmd="bye", session=client.session,
                                      code=0, reason="done")
                    self.assertEqual(client.ws.next("bye"),
                                     {"op": "bye", "code": 0,
                                      "reason": "done"})
                    client.ws.send_close(1000)
                    self.assertEqual(client.ws.close_code(), 1000)
                else:
                    client.ws.send_json({"op": "leave",
                                         "channel": "tavelin-channel"})
                    client.ws.send_close(1000)
                    self.assertEqual(client.ws.close_code(), 1000)
                self.peer.wait_record(event="session_end",
                                      session=client.session, reason=reason)
                if how == "bye":
                    # The media leg says goodbye too.
                    while True:
                        kind, plain, _, _ = client.media.receive()
                        types = [t for t, _, _ in parse_rtcp(plain)] \
                            if kind == "rtcp" else []
                        if 203 in types:
                            break
        # A new join after all that is a new session.
        fresh = self.joined()
        self.assertNotEqual(fresh.session, client.session)


class ResetTest(PeerCase):
    """One peer for many cases: "reset" gives each the peer of a fresh
    start, and only once the case before has left."""

    def test_reset_waits_for_the_last_session_then_forgets_the_script(self):
        client = self.joined(identifier="5151")
        self.assertTrue(self.peer.command(cmd="close_joins", code=1011)["ok"])
        self.assertTrue(self.peer.command(cmd="hold_joins", on=True)["ok"])
        self.assertTrue(self.peer.command(
            cmd="tts_plan", stream="tts", silent=True)["ok"])
        # A session still live: nothing is forgotten.
        answer = self.peer.command(cmd="reset", wait_ms=200)
        self.assertEqual(answer, {"ok": False, "error": "1 sessions live"})
        self.peer.wait_record(event="command", cmd="reset")
        client.close()
        self.assertEqual(self.peer.command(cmd="reset", wait_ms=10000),
                         {"ok": True})
        # The record starts afresh, the ended session is gone from the
        # report, and joins are neither held nor closed.
        self.assertEqual(self.peer.records(), [])
        self.assertEqual(self.peer.command(cmd="report")["sessions"], [])
        later = self.joined(identifier="5252")
        later.ws.sock.settimeout(0.3)
        with self.assertRaises(socket.timeout):
            later.ws.sock.recv(1)
        self.assertEqual(
            [e["event"] for e in self.peer.records()
             if e["event"] in ("join_held", "join_closed")], [])


class FramesThatDoNotReadTest(PeerCase):
    def test_each_conversation_records_them_and_goes_on(self):
        # A type that is no number, a sub-message that is a number, and
        # call-control data that is a number.
        bad = [bytes.fromhex("0a00"), bytes.fromhex("08011805"),
               bytes.fromhex("0800" "1005"), bytes.fromhex("0808" "5202"
                                                            "0805")]
        client = self.joined()
        for stream, event, good in [
                ("ai-ctrl-stream", "ctrl_in", configure()),
                ("tts-s1", "tts_in", tts_configure()),
                (ASR_STREAM, "asr_in", asr_configure())]:
            with self.subTest(stream):
                client.add(stream, 3)
                self.assertEqual(client.state_of(stream), 2)
                sid = stream.encode()
                for seq, payload in enumerate(bad + [good]):
                    client.ws.send_binary(
                        struct.pack(">BBH", 1, 1, len(sid)) + sid +
                        struct.pack(">I", seq) + payload)

                def entries():
                    found = [e for e in self.peer.records()
                             if e["event"] == event and
                             e.get("session") == client.session]
                    return found if len(found) >= len(bad) + 1 else None
                found = wait_until(entries, what=event)
                # The good configure after them was read as one.
                self.assertEqual(found[-1]["type"], 0)
                self.assertTrue(found[-1]["parsed"])
                self.assertIn("verdict", found[-1])


if __name__ == "__main__":
    unittest.main()
