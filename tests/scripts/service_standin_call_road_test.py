"""The service stand-in's call road over a real loopback server: the channel's
authorisation is signed so that the voice service's own check lets the join
through (and only until it expires), under a key kept beside the record;
the call paths answer what the client reads and keep the voice chosen for
an agent; every request is recorded by its names, never its values."""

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
        self.assertEqual(config["ttsConfig"]["toneId"], "tone-warm")
        self.assertEqual(config["inputControl"]["videoPhone"]["mediaType"],
                         ["audio", "video"])
        _, missing = self.request("POST", call_road.CALL_CONFIG, {})
        self.assertEqual(missing["code"], 400)

        _, guide = self.request("POST", call_road.GUIDE_LIST)
        self.assertEqual([g["id"] for g in guide["guideList"]],
                         ["1", "2", "3"])

    def test_voice_choice_is_kept_per_agent(self):
        cases = [
            ({"agentId": "agent-v", "top": 5,
              "ttsConfig": {"toneId": "tone-bright", "source": 2}}, 0),
            ({"agentId": "agent-v",
              "ttsConfig": {"toneId": "no-such-tone", "source": 1}}, 1001),
            ({"agentId": "agent-v", "ttsConfig": {}}, 400),
            ({"ttsConfig": {"toneId": "tone-warm", "source": 1}}, 400),
            (b"not json", 400),
        ]
        for body, code in cases:
            with self.subTest(body=body):
                status, reply = self.request("POST", call_road.UPDATE, body)
                self.assertEqual(status, 200)
                self.assertEqual(reply["code"], code)
        # Only the accepted choice stuck.
        _, tones = self.request(
            "GET", call_road.TONES + "?agent_id=agent-v")
        self.assertEqual(tones["agentTtsTones"],
                         [{"autoplay": False, "toneId": "tone-bright",
                           "source": 2, "toneName": "Bright"}])
        self.assertEqual(len(tones["ttsTones"]), len(tones["onCallTones"]))
        self.assertEqual(tones["grayGuideWords"]["toneIds"],
                         ["tone-warm", "tone-bright"])
        _, config = self.request("POST", call_road.CALL_CONFIG,
                                 {"agentId": "agent-v"})
        self.assertEqual(config["voiceCall"]["toneId"], "tone-bright")
        self.assertEqual(config["voiceCall"]["source"], 2)
        _, other = self.request("GET", call_road.TONES + "?agent_id=agent-w")
        self.assertEqual(other["agentTtsTones"][0]["toneId"], "tone-warm")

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
