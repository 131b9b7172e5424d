"""The service stand-in's call road over a real loopback server: the channel's
authorisation is signed so that the voice service's own check lets the join
through (and only until it expires), under a key kept beside the record;
the call paths answer what the client reads and keep the voice chosen for
an agent; the recorded voice lists are what the client reads and each of
their voices speaks in a voice of its own; every request is recorded by its
names, never its values."""

import base64
import http.client
import http.server
import json
import os
import stat
import sys
import tempfile
import threading
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(
    __file__))))
sys.path.insert(0, os.path.join(ROOT, "tools", "service_standin"))
sys.path.insert(0, os.path.join(ROOT, "tests", "peers", "voice"))
import call_road  # noqa: E402
import voice_peer  # noqa: E402

TOKEN = "secret-token-value"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    record_path = ""
    record_lock = threading.Lock()

    def log_message(self, *args):
        pass

    def serve(self):
        if call_road.answer_call_road(self, self.record_path,
                                      self.record_lock):
            return
        self.send_response(418)
        self.send_header("Content-Length", "0")
        self.end_headers()

    do_GET = do_POST = serve


class CallRoadTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        Handler.record_path = os.path.join(self.dir.name, "record.jsonl")
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                                      Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever,
                         daemon=True).start()
        self.addCleanup(self.server.server_close)
        self.addCleanup(self.server.shutdown)
        self.port = self.server.server_address[1]

    def control(self, value):
        with open(os.path.join(self.dir.name, "call_road.json"), "w",
                  encoding="utf-8") as f:
            json.dump(value, f)

    def request(self, method, path, body=None, user="user-1", token=TOKEN,
                headers=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port,
                                                timeout=20)
        sent = dict(headers or {})
        if token:
            sent["X-Token"] = token
        if user:
            sent["X-ID"] = user
        sent.setdefault("X-A3", "device-identity-value")
        data = None if body is None else (
            body if isinstance(body, bytes) else json.dumps(body).encode())
        try:
            connection.request(method, path, data, sent)
            response = connection.getresponse()
            raw = response.read()
            try:
                value = json.loads(raw.decode("utf-8"))
            except ValueError:
                value = raw
            return response.status, value
        finally:
            connection.close()

    def records(self):
        with open(Handler.record_path, encoding="utf-8") as f:
            return [json.loads(line) for line in f]

    def auth(self, **kwargs):
        status, reply = self.request("POST", call_road.AUTH, b"null",
                                     **kwargs)
        self.assertEqual(status, 200, reply)
        return reply

    def test_authorisation_passes_the_voice_services_check(self):
        reply = self.auth()
        self.assertEqual(reply["code"], 0)
        self.assertGreater(reply["appId"], 0)
        self.assertEqual(reply["expireTime"], 3600)
        tiny = int(reply["tinyId"])
        self.assertGreater(tiny, 0)
        buffer = base64.b64decode(reply["sign"], validate=True)
        key = call_road.auth_key(self.dir.name)
        now = time.time()
        self.assertTrue(voice_peer.check_auth(key, buffer, tiny, now))
        # Not another user's join, nor under another key, nor once expired.
        self.assertFalse(voice_peer.check_auth(key, buffer, tiny + 1, now))
        self.assertFalse(voice_peer.check_auth(b"k" * 32, buffer, tiny, now))
        self.assertFalse(voice_peer.check_auth(key, buffer, tiny,
                                               now + 3601))

        # The tiny id is the user's own and the same on every request.
        self.assertEqual(self.auth()["tinyId"], reply["tinyId"])
        self.assertNotEqual(self.auth(user="user-2")["tinyId"],
                            reply["tinyId"])

    def test_validity_follows_the_control_file(self):
        for seconds, expected in ((2, 2), (0, 3600), ("5", 3600)):
            with self.subTest(seconds=seconds):
                self.control({"expire_seconds": seconds})
                reply = self.auth()
                self.assertEqual(reply["expireTime"], expected)
                buffer = base64.b64decode(reply["sign"])
                expiry = int(buffer.decode().split(".")[2])
                self.assertAlmostEqual(expiry, time.time() + expected,
                                       delta=5)
                key = call_road.auth_key(self.dir.name)
                tiny = int(reply["tinyId"])
                self.assertTrue(voice_peer.check_auth(key, buffer, tiny))
                self.assertFalse(voice_peer.check_auth(
                    key, buffer, tiny, expiry))

    def test_signed_in_only(self):
        status, reply = self.request("POST", call_road.AUTH, b"null",
                                     token=None)
        self.assertEqual(status, 401)
        self.assertNotIn("sign", reply)

    def test_key_is_private_kept_and_renewed_when_damaged(self):
        key = call_road.auth_key(self.dir.name)
        path = os.path.join(self.dir.name, "voice_auth.key")
        self.assertEqual(len(key), 32)
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        self.assertEqual(call_road.auth_key(self.dir.name), key)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), key)
        # A signature made now checks under the key read back from the file.
        reply = self.auth()
        with open(path, "rb") as f:
            self.assertTrue(voice_peer.check_auth(
                f.read(), base64.b64decode(reply["sign"]),
                int(reply["tinyId"])))
        with open(path, "wb") as f:
            f.write(b"short")
        renewed = call_road.auth_key(self.dir.name)
        self.assertEqual(len(renewed), 32)
        self.assertNotEqual(renewed, key)
        self.assertEqual(call_road.auth_key(self.dir.name), renewed)
        self.assertEqual(
            [n for n in os.listdir(self.dir.name) if n.endswith(".new")], [])

    def test_call_paths_answer_what_the_client_reads(self):
        status, first = self.request("POST", call_road.GENERATE_ID)
        self.assertEqual(status, 200)
        self.assertEqual(first["error"], {"code": "0", "message": "ok"})
        _, second = self.request("POST", call_road.GENERATE_ID)
        self.assertTrue(first["data"]["voice_call_id"])
        self.assertNotEqual(first["data"]["voice_call_id"],
                            second["data"]["voice_call_id"])

        _, config = self.request("POST", call_road.CALL_CONFIG,
                                 {"agentId": "agent-1"})
        self.assertEqual(config["conversation"]["id"], "call-conv-agent-1")
        self.assertTrue(config["voiceCall"]["voice_call_id"])
        self.assertEqual((config["ttsConfig"]["toneId"],
                          config["voiceCall"]["toneId"]), ("101", "101"))
        self.assertEqual(config["inputControl"]["videoPhone"]["mediaType"],
                         ["audio", "video"])
        _, missing = self.request("POST", call_road.CALL_CONFIG, {})
        self.assertEqual(missing["code"], 400)

        _, guide = self.request("POST", call_road.GUIDE_LIST)
        self.assertEqual([g["id"] for g in guide["guideList"]],
                         ["1", "2", "3"])

    def test_voice_choice_is_kept_per_agent(self):
        missing = "agentId or toneId missing"
        cases = [
            ({"agentId": "agent-v", "top": 5,
              "ttsConfig": {"toneId": "102", "source": 1}}, 0, "ok"),
            # A voice is its id and source: neither alone will do.
            ({"agentId": "agent-v",
              "ttsConfig": {"toneId": "102", "source": 2}}, 1001,
             "unknown tone"),
            ({"agentId": "agent-v",
              "ttsConfig": {"toneId": "no-such-tone", "source": 1}}, 1001,
             "unknown tone"),
            ({"agentId": "agent-v",
              "ttsConfig": {"toneId": "101", "source": "1"}}, 400,
             "source is not a number"),
            ({"agentId": "agent-v", "ttsConfig": {}}, 400, missing),
            ({"ttsConfig": {"toneId": "101", "source": 1}}, 400, missing),
            (b"not json", 400, "bad request body"),
        ]
        for body, code, message in cases:
            with self.subTest(body=body):
                status, reply = self.request("POST", call_road.UPDATE, body)
                self.assertEqual(status, 200)
                self.assertEqual((reply["code"], reply["message"]),
                                 (code, message))
        # Only the accepted choice stuck: in the voice lists, the call
        # configuration and the agent's detail.
        _, tones = self.request(
            "GET", call_road.TONES + "?agent_id=agent-v")
        self.assertEqual(tones["agentTtsTones"],
                         [{"autoplay": False, "toneId": "102",
                           "source": 1, "toneName": "Mira"}])
        _, config = self.request("POST", call_road.CALL_CONFIG,
                                 {"agentId": "agent-v"})
        self.assertEqual((config["voiceCall"]["toneId"],
                          config["voiceCall"]["source"],
                          config["ttsConfig"]["toneId"]), ("102", 1, "102"))
        _, detail = self.request("POST", call_road.DETAIL,
                                 {"agentId": "agent-v"})
        self.assertEqual(detail["agentId"], "agent-v")
        self.assertEqual(detail["ttsConfig"],
                         {"toneId": "102", "toneName": "Mira", "source": 1,
                          "autoPlay": False, "gender": "female"})
        # The user's own voice is chosen as any other; another agent keeps
        # the agent's voice.
        self.assertEqual(self.request("POST", call_road.UPDATE, {
            "agentId": "agent-u",
            "ttsConfig": {"toneId": "S_k3Rw9aQ2", "source": 4}})[1]["code"],
            0)
        _, mine = self.request("POST", call_road.DETAIL,
                               {"agentId": "agent-u"})
        self.assertEqual((mine["ttsConfig"]["toneId"],
                          mine["ttsConfig"]["source"]), ("S_k3Rw9aQ2", 4))
        _, other = self.request("GET", call_road.TONES + "?agent_id=agent-w")
        self.assertEqual(other["agentTtsTones"][0]["toneId"], "101")
        _, other = self.request("POST", call_road.DETAIL,
                                {"agentId": "agent-w"})
        self.assertEqual(other["ttsConfig"],
                         {"toneId": "101", "toneName": "Aiden", "source": 1,
                          "autoPlay": False, "gender": "male"})
        for body in ({}, {"agentId": 7}, b"not json"):
            with self.subTest(detail=body):
                status, reply = self.request("POST", call_road.DETAIL, body)
                self.assertEqual((status, reply["code"]), (200, 400))

    def test_the_voice_lists_as_the_client_reads_them(self):
        _, tones = self.request("GET", call_road.TONES + "?agent_id=agent-l")
        self.assertEqual(tones["code"], 0)
        # Each element with the members and kinds the client reads.
        number, text, real, truth = int, str, (int, float), bool
        shapes = {
            "ttsTones": {"order": number, "toneId": text, "toneName": text,
                         "tag": text, "onCallUiType": number,
                         "source": number, "speed": real, "gender": text,
                         "callType": text, "sample": text},
            "userTtsTones": {"id": number, "autoplay": truth,
                             "toneId": text, "source": number,
                             "toneName": text, "inputText": text,
                             "status": number, "sample": text,
                             "callType": text},
            "onCallTones": {"order": number, "toneId": text,
                            "toneName": text, "tag": text,
                            "onCallUiType": number, "source": number,
                            "speed": real, "callTag": text, "sample": text,
                            "updateOnSelect": truth},
            "agentTtsTones": {"autoplay": truth, "toneId": text,
                              "source": number, "toneName": text},
        }
        for name, shape in shapes.items():
            with self.subTest(name):
                self.assertTrue(tones[name])
                for tone in tones[name]:
                    self.assertEqual(sorted(tone), sorted(shape), tone)
                    for key, kind in shape.items():
                        self.assertIsInstance(tone[key], kind, (tone, key))
                        if kind is number:
                            self.assertNotIsInstance(tone[key], bool)
        words = tones["grayGuideWords"]
        self.assertEqual(sorted(words), ["indexPageWords", "onCallWords",
                                         "redDot", "replaceRules",
                                         "toneIds"])
        on_call = {t["toneId"] for t in tones["onCallTones"]}
        self.assertLessEqual(set(words["toneIds"]), on_call)

        # One set of voices: each voice a call offers is the catalogue's
        # voice of that id and source, under its name and sample, its call
        # tag the catalogue's call category, in the catalogue's order; and
        # the catalogue has a voice that calls do not offer.
        catalogue = {(t["toneId"], t["source"]): t
                     for t in tones["ttsTones"]}
        for tone in tones["onCallTones"]:
            with self.subTest(call_voice=tone["toneName"]):
                same = catalogue.get((tone["toneId"], tone["source"]))
                self.assertIsNotNone(same, tone)
                self.assertEqual(
                    [tone[k] for k in ("toneName", "sample", "tag",
                                       "onCallUiType", "callTag")],
                    [same[k] for k in ("toneName", "sample", "tag",
                                       "onCallUiType", "callType")])
        order = [t["toneId"] for t in tones["ttsTones"]]
        offered = [t["toneId"] for t in tones["onCallTones"]]
        self.assertEqual([i for i in order if i in offered], offered)
        self.assertEqual([t["order"] for t in tones["onCallTones"]],
                         list(range(1, len(offered) + 1)))
        self.assertLess(len(offered), len(order))

        # What the call page's choice of voice goes by: both UI styles, a
        # call category found through a catalogue voice and through the
        # user's, one and a voice with no call voice of theirs (the first
        # call voice then).
        self.assertEqual({t["onCallUiType"] for t in tones["onCallTones"]},
                         {0, 1})
        tags = {t["callTag"] for t in tones["onCallTones"]}
        kinds = [t["callType"] for t in tones["ttsTones"]]
        self.assertTrue(any(k in tags for k in kinds))
        self.assertTrue(any(k and k not in tags for k in kinds))
        self.assertIn("", kinds)
        self.assertTrue(any(t["callType"] in tags
                            for t in tones["userTtsTones"]))
        # The ids as read-aloud sends them: a number for every voice but
        # those of voice source 4, which go as a speaker id.
        for name in ("ttsTones", "userTtsTones", "onCallTones"):
            for tone in tones[name]:
                if tone["source"] != 4:
                    self.assertRegex(tone["toneId"], r"^[1-9][0-9]{0,8}$")
        self.assertIn(4, [t["source"] for t in tones["userTtsTones"]])

        # Each voice speaks in its own voice on the voice service, the same
        # one wherever it is listed under one name.
        voices = {}
        for name in ("ttsTones", "userTtsTones", "onCallTones"):
            for tone in tones[name]:
                voice = call_road.voice_of(tone["toneId"], tone["source"])
                self.assertIsNotNone(voice, tone)
                spoken = (voice["espeak"], voice["pitch"], voice["shift"])
                voices.setdefault(tone["toneName"], set()).add(spoken)
        self.assertTrue(all(len(v) == 1 for v in voices.values()), voices)
        self.assertEqual(len({v.pop() for v in voices.values()}),
                         len(voices))
        self.assertIsNone(call_road.voice_of("102", 2))
        self.assertIsNone(call_road.voice_of("999", 1))

    def test_a_damaged_voice_file_is_refused_by_name(self):
        with open(call_road.TONES_FILE, encoding="utf-8") as f:
            good = json.load(f)

        def changed(change):
            tones = json.loads(json.dumps(good))
            change(tones)
            return tones

        def voice(key, value):
            return lambda t: t["voices"]["204"].update({key: value})
        cases = [
            ("a tone without a voice",
             lambda t: t["voices"].pop("204"), "tone 204"),
            ("a voice espeak-ng would take as an option",
             voice("espeak", "-w/tmp/x"), "tone 204"),
            ("a pitch espeak-ng has not", voice("pitch", 100), "tone 204"),
            ("a shift past twice", voice("shift", 3), "tone 204"),
            ("a tone listed twice",
             lambda t: t["tones"].append(dict(t["tones"][0])),
             "101 1 is listed twice"),
            ("a user's voice that is one of the set",
             lambda t: t["userTtsTones"].append(
                 dict(t["userTtsTones"][0], toneId="102", source=1)),
             "102 1 is listed twice"),
            ("a source that is text",
             lambda t: t["tones"][0].update(source="1"),
             "ttsTones has a tone without"),
            ("a call's voice without its update flag",
             lambda t: t["tones"][0].update(inCalls={}),
             "tone 101 has an inCalls without"),
            ("no set of voices", lambda t: t.pop("tones"),
             "tones is not a list"),
            ("the agent's voice in no list",
             lambda t: t["agentTone"].update(source=2),
             "the agent's voice"),
        ]
        for name, change, message in cases:
            with self.subTest(name):
                path = os.path.join(self.dir.name, "tones.json")
                with open(path, "w", encoding="utf-8") as f:
                    json.dump(changed(change), f)
                with self.assertRaisesRegex(ValueError, message):
                    call_road.load_tones(path)
        kept = call_road.load_tones()
        self.assertEqual({k: v for k, v in kept.items()
                          if k not in ("ttsTones", "onCallTones")}, good)

    def test_scripted_replies_replace_the_roads(self):
        self.control({"replies": {
            call_road.AUTH: {"status": 500, "body": {"code": 500}},
            call_road.GUIDE_LIST: {"text": "not json"},
            call_road.UPDATE: {"status": "x"}}})
        self.assertEqual(self.request("POST", call_road.AUTH)[0], 500)
        self.assertEqual(self.request("POST", call_road.GUIDE_LIST),
                         (200, b"not json"))
        self.assertEqual(self.request("POST", call_road.UPDATE, {})[0], 500)
        # Paths without a script keep their answers.
        self.assertEqual(self.request("POST", call_road.GENERATE_ID)[0], 200)

    def test_records_keep_names_never_values(self):
        self.auth()
        self.request("POST", call_road.CALL_CONFIG, {"agentId": "agent-r"})
        self.request("GET", call_road.TONES + "?agent_id=agent-r")
        status, _ = self.request(
            "POST", call_road.UPDATE, headers={"Content-Length": "999999"})
        self.assertEqual(status, 413)
        records = self.records()
        self.assertEqual([(r["kind"], r["method"], r["path"])
                          for r in records],
                         [("call", "POST", call_road.AUTH),
                          ("call", "POST", call_road.CALL_CONFIG),
                          ("call", "GET", call_road.TONES),
                          ("call", "POST", call_road.UPDATE)])
        for entry in records:
            self.assertIn("x-token", entry["headers"])
            self.assertIn("x-a3", entry["headers"])
        self.assertEqual(records[0]["body_length"], 4)
        self.assertEqual(records[1]["body"], {"agentId": "agent-r"})
        self.assertEqual(records[3]["body_length"], 999999)
        with open(Handler.record_path, encoding="utf-8") as f:
            text = f.read()
        for value in (TOKEN, "device-identity-value", "user-1"):
            self.assertNotIn(value, text)
        # Other paths are not the road's.
        self.assertEqual(self.request("POST", "/api/voicecall/other")[0], 418)


if __name__ == "__main__":
    unittest.main()
