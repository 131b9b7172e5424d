"""Tests of the test voice service's call-control conversation
(voice_peer.py): the reply stream, the hello, the configure checks and
the scripted frames."""

import hashlib
import struct
import unittest

from voice_peer_fixture import (CONF, PeerCase, configure, ctrl_data, field,
                                frame, read_fields, wait_until)
from voice_peer_fixture import setUpModule, tearDownModule  # noqa: F401


class CallControlTest(PeerCase):
    def call(self):
        """A joined client with its call-control stream and the reply
        stream's id."""
        client = self.joined()
        client.add("ai-ctrl-stream", 3)
        self.assertEqual(client.state_of("ai-ctrl-stream"), 2)
        added = client.ws.next("stream.added")
        self.assertEqual(added["reply_to"], "ai-ctrl-stream")
        return client, added["id"]

    def send(self, client, payload, seq):
        client.ws.send_binary(struct.pack(">BBH", 1, 1, 14) +
                              b"ai-ctrl-stream" + struct.pack(">I", seq) +
                              payload)

    def receive(self, client, reply):
        """The payload of the next data frame, which is the reply
        stream's."""
        data = client.ws.next(binary=True)
        length = struct.unpack_from(">H", data, 2)[0]
        self.assertEqual(data[4:4 + length].decode(), reply)
        return data[8 + length:]

    def ctrl_in(self, client, count):
        """The first `count` frames the service recorded from the client."""
        def entries():
            found = [e for e in self.peer.records()
                     if e["event"] == "ctrl_in" and
                     e["session"] == client.session]
            return found if len(found) >= count else None
        return wait_until(entries, what="%d ctrl_in" % count)

    def test_reply_stream_hello_on_enable_and_configure_checks(self):
        client, reply = self.call()
        self.assertEqual(reply, "ai-ctrl-stream-recv-1")
        client.ws.send_json({"op": "stream.enable", "id": "ai-ctrl-stream",
                             "enabled": True})
        self.assertEqual(self.receive(client, reply), bytes.fromhex(
            "0807" "4a00"))  # type 7, field 9 present and empty
        without = dict(CONF)
        del without["callmode"]
        numbers = dict(CONF, subtitle=1)
        shuffled = dict(reversed(list(CONF.items())))
        cases = [
            ("every key as text", configure(), True,
             {"callmode": "faec_vad"}),
            ("with route env and service address",
             configure(dict(CONF, routeenv="pre", sa_ip="10.0.0.1")), True,
             {"routeenv": True, "sa_ip": True}),
            ("a key missing", configure(without), False,
             {"missing_keys": ["callmode"]}),
            ("a number where text belongs", configure(numbers), False,
             {"not_text": ["subtitle"]}),
            ("text that is no decimal", configure(dict(CONF, seq="three")),
             False, {"not_decimal": ["seq"]}),
            ("keys out of order", configure(shuffled), True,
             {"in_order": False}),
            ("no user id", configure(usr=None), False, {"usr_id": "missing"}),
            ("an empty trace id", configure(trace=b""), False,
             {"trace_id": "empty"}),
            ("no JSON", configure(text=b"{token: 1"), False,
             {"conf_json": "not json"}),
        ]
        for seq, (name, payload, ok, verdict) in enumerate(cases):
            with self.subTest(name):
                self.send(client, payload, seq)
                entry = self.ctrl_in(client, seq + 1)[seq]
                self.assertEqual((entry["type"], entry["length"]),
                                 (0, len(payload)))
                self.assertEqual(entry["verdict"]["ok"], ok)
                for key, value in verdict.items():
                    self.assertEqual(entry["verdict"][key], value, key)
                if ok:
                    # Answered at once, before anything else of the reply
                    # stream.
                    self.assertEqual(self.receive(client, reply),
                                     bytes.fromhex("0809" "5a00"))
        # No answer to a refused configure came meanwhile.
        self.assertEqual([m for k, m in client.ws.pending if k == 2], [])
        self.assertNotIn(CONF["token"], self.peer.raw_records())

    def test_scripted_frames_echo_and_the_close(self):
        client, reply = self.call()
        text = b'{"intent":"startSpeak","data":{"q":"private words"}}'
        answer = self.peer.command(cmd="ctrl_message", text=text.decode())
        self.assertEqual(answer, {"ok": True, "stream": reply})
        got = read_fields(self.receive(client, reply))
        self.assertEqual(got[1], 8)
        self.assertEqual(read_fields(got[10])[1], ctrl_data(text))
        # The document's end frame with status -4, one without its
        # FrameEOF, and a type the conversation does not know.
        for command, expected in [
                ({"cmd": "ctrl_end", "status": -4},
                 "0802220b20fcffffffffffffffff01"),
                ({"cmd": "ctrl_end", "status": 7, "errmsg": "bye"},
                 "080222072007" "2a03" + b"bye".hex()),
                ({"cmd": "ctrl_end", "bare": True}, "0802"),
                ({"cmd": "ctrl_frame", "type": 5}, "0805"),
                ({"cmd": "ctrl_configure_ok"}, "08095a00"),
                ({"cmd": "ctrl_hello"}, "08074a00")]:
            with self.subTest(command):
                self.assertTrue(self.peer.command(**command)["ok"])
                self.assertEqual(self.receive(client, reply).hex(), expected)

        self.peer.command(cmd="ctrl_options", echo=True)
        sent = frame(8, field(10, field(1, ctrl_data(text))))
        self.send(client, sent, 0)
        self.assertEqual(self.receive(client, reply), sent)
        # The close frame of the call, and the synthesis one in its place.
        self.send(client, bytes.fromhex("08035200"), 1)
        self.send(client, bytes.fromhex("08032a021200"), 2)
        # Bytes that are no frame: recorded, the connection goes on.
        self.send(client, bytes.fromhex("080a0a05"), 3)
        entries = self.ctrl_in(client, 4)
        self.assertEqual(entries[0]["data_sha256"],
                         hashlib.sha256(ctrl_data(text)).hexdigest())
        self.assertEqual(entries[0]["data_length"], len(text) + 8)
        self.assertTrue(entries[0]["header_ok"])
        self.assertEqual([(e["type"], e["verdict"]["ok"])
                          for e in entries[1:3]], [(3, True), (3, False)])
        self.assertFalse(entries[3]["parsed"])
        self.assertNotIn("private words", self.peer.raw_records())
        self.peer.command(cmd="ctrl_options", echo=False)

    def test_each_new_reply_stream_gets_the_next_number(self):
        client, reply = self.call()
        client.ws.send_json({"op": "stream.remove", "id": "ai-ctrl-stream"})
        self.assertEqual(client.ws.next("stream.removed"),
                         {"op": "stream.removed", "id": reply})
        client.add("ai-ctrl-stream", 3)
        self.assertEqual(client.ws.next("stream.added")["id"],
                         "ai-ctrl-stream-recv-2")
        # Other send streams keep the plain name.
        client.add("other-stream", 3)
        self.assertEqual(client.ws.next("stream.added")["id"],
                         "other-stream-recv")
        # Without a call-control stream there is nothing to send on.
        other = self.joined(identifier="4343")
        self.assertEqual(self.peer.command(cmd="ctrl_hello",
                                           session=other.session),
                         {"ok": False, "error": "no call-control stream"})


if __name__ == "__main__":
    unittest.main()
