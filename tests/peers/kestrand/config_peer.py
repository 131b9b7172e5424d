#!/usr/bin/env python3
"""An HTTPS remote-configuration service on 127.0.0.1 for the pull tests.

usage: config_peer.py --dir DIR --cert CERT --key KEY --rsa-key PEM
                      --sign-text TEXT --app-key KEY

It takes POST /v3/config/pull with the envelope {"pull_key", "cipher_text",
"public_key_version"}: unwraps the pull key with `openssl pkeyutl -decrypt`
under the RSA-1024 key PEM (made there with its public half PEM.pub when
missing), decrypts the body with `openssl enc -d -aes-128-ctr` and a zero
counter block, and checks "sign" (MD5 of systemID$appID$pullType$env$
timestamp$guid$ + sign text + app key, as md5sum gives it). Every request is
appended to DIR/requests.jsonl before it is answered: {"path", "envelope"
(the member names in order), "public_key_version", "body" (the decrypted
body as JSON, or null), "sign_ok", "error"}.

Answers come from DIR/script.json, read afresh for every request: a list
of answers used one per request, the last one again for every request
after it. An answer:

  {"answer": {...},        the pull answer document, sealed like the
                           service: compressed, encrypted under the pull key,
                           Base64 in "cipher_text"
   "framing": "gzip",      or "zlib"
   "ret_code": 0,          the envelope's "ret_code" (left out when absent)
   "mode": "sealed",       or "bad_base64", "number_cipher", "truncated"
                           (half of the gzip stream), "garbage" (not JSON),
                           "status_404"
   "delay_ms": 0}          wait before answering

Prints "PORT <n>" once it listens and serves until its standard input
closes.
"""

import argparse
import base64
import fcntl
import gzip
import json
import os
import ssl
import subprocess
import sys
import threading
import time
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

lock = threading.Lock()
state = {"served": 0}


def openssl(args, data):
    done = subprocess.run(["openssl", *args], input=data, check=True,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return done.stdout


def make_key(path):
    """The test RSA-1024 key and its public half, made once per build tree."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path + ".lock", "w") as key_lock:
        fcntl.flock(key_lock, fcntl.LOCK_EX)
        if not (os.path.exists(path) and os.path.exists(path + ".pub")):
            openssl(["genrsa", "-out", path + ".new", "1024"], b"")
            openssl(["rsa", "-in", path + ".new", "-pubout",
                     "-out", path + ".pub.new"], b"")
            os.replace(path + ".pub.new", path + ".pub")
            os.replace(path + ".new", path)


def aes_ctr(key, data, decrypt):
    return openssl(["enc", "-d" if decrypt else "-e", "-aes-128-ctr",
                    "-K", key.hex(), "-iv", "0" * 32], data)


def md5sum(text):
    out = subprocess.run(["md5sum"], input=text, check=True,
                         stdout=subprocess.PIPE).stdout
    return out.split()[0].decode()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        server = self.server
        with lock:
            index = state["served"]
            state["served"] += 1
        try:
            with open(os.path.join(server.folder, "script.json")) as f:
                script = json.load(f)
        except (OSError, ValueError):
            script = [{"answer": {}}]
        answer = script[min(index, len(script) - 1)] if script else {}
        record = {"path": self.path, "envelope": [], "body": None,
                  "sign_ok": False, "error": ""}
        pull_key = b""
        try:
            envelope = json.loads(raw)
            record["envelope"] = list(envelope.keys())
            record["public_key_version"] = envelope.get("public_key_version")
            pull_key = openssl(
                ["pkeyutl", "-decrypt", "-inkey", server.rsa_key,
                 "-pkeyopt", "rsa_padding_mode:pkcs1"],
                base64.b64decode(envelope["pull_key"], validate=True))
            plain = aes_ctr(pull_key, base64.b64decode(
                envelope["cipher_text"], validate=True), True)
            body = json.loads(plain)
            record["body"] = body
            props = body.get("pullParams", {}).get("properties", {})
            joined = "%s$%s$%s$%s$%s$%s$" % (
                body.get("systemID"), body.get("appID"), body.get("pullType"),
                body.get("env"), body.get("timestamp"), props.get("guid"))
            record["sign_ok"] = body.get("sign") == md5sum(
                (joined + server.sign_text + server.app_key).encode())
        except Exception as error:  # recorded for the test to see
            record["error"] = repr(error)
        with lock:
            with open(os.path.join(server.folder, "requests.jsonl"), "a") as f:
                f.write(json.dumps(record) + "\n")
        time.sleep(answer.get("delay_ms", 0) / 1000.0)
        if self.path != "/v3/config/pull" or answer.get("mode") == "status_404":
            self.reply(404, b"not here")
            return
        self.reply(200, self.seal(answer, pull_key))

    def seal(self, answer, pull_key):
        mode = answer.get("mode", "sealed")
        if mode == "garbage":
            return b"<html>not json"
        document = json.dumps(answer.get("answer", {})).encode()
        if answer.get("framing", "gzip") == "zlib":
            packed = zlib.compress(document)
        else:
            packed = gzip.compress(document)
        if mode == "truncated":
            packed = packed[:len(packed) // 2]
        envelope = {}
        if "ret_code" in answer:
            envelope["ret_code"] = answer["ret_code"]
        if mode == "bad_base64":
            envelope["cipher_text"] = "***not base64***"
        elif mode == "number_cipher":
            envelope["cipher_text"] = 12345
        else:
            cipher = aes_ctr(pull_key, packed, False) if pull_key else packed
            envelope["cipher_text"] = base64.b64encode(cipher).decode()
        return json.dumps(envelope).encode()

    def reply(self, status, body):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--rsa-key", required=True)
    parser.add_argument("--sign-text", required=True)
    parser.add_argument("--app-key", required=True)
    args = parser.parse_args()
    make_key(args.rsa_key)
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.folder = args.dir
    server.rsa_key = args.rsa_key
    server.sign_text = args.sign_text
    server.app_key = args.app_key
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdout.write("PORT %d\n" % server.server_address[1])
    sys.stdout.flush()
    try:
        sys.stdin.read()
    except (OSError, KeyboardInterrupt):
        pass


if __name__ == "__main__":
    main()
