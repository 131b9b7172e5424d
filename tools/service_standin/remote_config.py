"""The remote-configuration road of the service stand-in: POST
"/v3/config/pull".

A pull comes as {"pull_key", "cipher_text", "public_key_version"}: the AES
key wrapped with the stand-in's RSA-1024 key, and the body sealed with
AES-128-CTR under a zero counter. The road unwraps and opens it with
openssl, checks its "sign" (MD5 of the joined text, the sign text and the
app key), and answers the items of remote_config/<systemID>.json, gzipped
and sealed under the request's key; a pull that names the document's
"context" already holds them and gets none. A bad request is answered with
"ret_code" 1.

run.sh makes the key pair once under the build folder and hands the road
its key and texts through the environment:
TAVELIN_STANDIN_RC_KEY (the PEM private key), TAVELIN_STANDIN_RC_APP_KEY
and TAVELIN_STANDIN_RC_SIGN_TEXT. Without a key no pull is opened.
TAVELIN_STANDIN_RC_FOLDER names another folder of <systemID>.json files,
for a test that changes what is served while the stand-in runs.

Each pull is appended to the record as {"kind": "remote_config", "time",
"system_id", "pull_type", "keys", "sign_ok"}: the number of keys asked for,
never values, user or device ids.
"""

import base64
import gzip
import json
import os
import subprocess
import time

from resources_road import pull_items

PULL = "/v3/config/pull"
MAX_BODY = 1024 * 1024
FOLDER = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                      "remote_config")


def _openssl(args, data):
    done = subprocess.run(["openssl", *args], input=data, check=True,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=10)
    return done.stdout


def _aes_ctr(key, data, decrypt):
    return _openssl(["enc", "-d" if decrypt else "-e", "-aes-128-ctr",
                     "-K", key.hex(), "-iv", "0" * 32], data)


def _md5(text):
    import hashlib
    return hashlib.md5(text).hexdigest()


def _items(system_id):
    # Only a plain number names a file: the id never steers a path.
    if not isinstance(system_id, int) or system_id < 0:
        return {}
    try:
        folder = os.environ.get("TAVELIN_STANDIN_RC_FOLDER") or FOLDER
        with open(os.path.join(folder, "%d.json" % system_id),
                  encoding="utf-8") as f:
            document = json.load(f)
    except (OSError, ValueError):
        return {}
    return document if isinstance(document, dict) else {}


def _send(handler, value):
    body = json.dumps(value).encode()
    handler.send_response(200)
    handler.send_header("Content-Type", "application/json")
    handler.send_header("Content-Length", str(len(body)))
    handler.end_headers()
    handler.wfile.write(body)


def answer_remote_config(handler, record_path, record_lock):
    """Answers and records `handler`'s request when it is a configuration
    pull; False when it is not."""
    if handler.command != "POST" or handler.path.split("?", 1)[0] != PULL:
        return False
    try:
        length = int(handler.headers.get("Content-Length") or 0)
    except ValueError:
        length = -1
    if length < 0 or length > MAX_BODY:
        handler.close_connection = True
        _send(handler, {"ret_code": 1})
        return True
    raw = handler.rfile.read(length) if length else b""
    entry = {"kind": "remote_config", "time": time.time(), "system_id": None,
             "pull_type": None, "keys": 0, "sign_ok": False}
    key_path = os.environ.get("TAVELIN_STANDIN_RC_KEY", "")
    pull_key = b""
    body = None
    try:
        envelope = json.loads(raw)
        if not key_path:
            raise ValueError("no key")
        pull_key = _openssl(
            ["pkeyutl", "-decrypt", "-inkey", key_path,
             "-pkeyopt", "rsa_padding_mode:pkcs1"],
            base64.b64decode(envelope["pull_key"], validate=True))
        if len(pull_key) != 16:
            raise ValueError("bad key")
        body = json.loads(_aes_ctr(pull_key, base64.b64decode(
            envelope["cipher_text"], validate=True), True))
        props = body.get("pullParams", {}).get("properties", {})
        joined = "%s$%s$%s$%s$%s$%s$" % (
            body.get("systemID"), body.get("appID"), body.get("pullType"),
            body.get("env"), body.get("timestamp"), props.get("guid"))
        sign_text = os.environ.get("TAVELIN_STANDIN_RC_SIGN_TEXT", "")
        app_key = os.environ.get("TAVELIN_STANDIN_RC_APP_KEY", "")
        entry["sign_ok"] = body.get("sign") == _md5(
            (joined + sign_text + app_key).encode())
        entry["system_id"] = body.get("systemID")
        entry["pull_type"] = body.get("pullType")
        keys = body.get("pullParams", {}).get("keys")
        entry["keys"] = len(keys) if isinstance(keys, list) else 0
    except Exception:  # an unreadable pull is answered as refused
        body = None
    with record_lock:
        with open(record_path, "a", encoding="utf-8") as record:
            record.write(json.dumps(entry) + "\n")
    if body is None or not entry["sign_ok"]:
        _send(handler, {"ret_code": 1})
        return True
    # The resource hub's system is answered by resources_road.py.
    items = pull_items(entry["system_id"], handler) or _items(entry["system_id"])
    # A pull that names the context of what is served already holds it: it
    # is answered with no items, as the service does, since every item
    # answered counts as a change to the client and its listeners hear it.
    context = items.get("context")
    if isinstance(context, str) and context and body.get("context") == context:
        items = {"configs": [], "context": context}
    document = json.dumps(items).encode()
    sealed = _aes_ctr(pull_key, gzip.compress(document), False)
    _send(handler, {"cipher_text": base64.b64encode(sealed).decode()})
    return True
