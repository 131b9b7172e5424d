#!/usr/bin/env python3
"""The object store and its credential route, for the upload tests.

One HTTPS server on 127.0.0.1 serves both:

- POST /api/resource/genUploadInfo: needs the login token header ("X-Token")
  and a JSON body with a text "thumbprint"; answers the upload's bucket
  address, object path and one token per method, in the default form or the
  "standard version" (control "auth_form"), or what "auth_plan" says.
- the store, S3-style: PUT object; POST ?uploads; PUT ?partNumber=&uploadId=;
  POST ?uploadId= with CompleteMultipartUpload; DELETE ?uploadId=; GET
  ?uploads on the bucket and GET ?uploadId= (the listings, in pages of
  "page_size").

Every token is "KELVO <expiry>:<hex>", the hex an HMAC-SHA256 under the
peer's own secret of the method, the object path and the expiry. The store
takes a request only with the token of its method and object (the bucket
listing: GET on "/"); another valid token is "AccessDenied", anything else
"InvalidAccessKeyId", both 403.

Controls are read from DIR/control.json at every request (the test writes it
whole and renames it over the old one):
  auth_form: "default" | "standard" | "standard_split"
  auth_plan: answers for the next genUploadInfo requests, in order, each
             {"status": n, "body": {...}} (consumed)
  auth_error: an "error" member added to the answer
  auth_omit: names of members the default form's answer leaves out
  auth_delay_ms: the credential answer waits this long
  kelvo_url_encoded, bucket_scheme ("https"), object_path
  answers: {"<k>": {"status": n, "body": "text"}} for store request k
           (counted from 1)
  close_mid_body: k   the answer to store request k stops half-way
  drop_part: n        every request for part n is read, then its connection
                      closed without an answer (nothing is stored)
  hold: k             store request k waits for DIR/release_<k>; the peer
                      writes DIR/held_<k> once it holds it
  initiate_key, initiate_upload_id: what the initiate answer says ("" leaves
           the element out)
  page_size: listing page size
  uploads_listing_status: n   the bucket's uploads listing answers this
                      status (a store that keeps no such listing: 501)

Records: DIR/requests.jsonl, one line per request (method, path, header
names, body size and MD5; never a header value); DIR/tokens.txt, every token
issued; stored objects in DIR/objects/<path with "/" as "_">;
DIR/open_uploads.jsonl, the unfinished multipart uploads ({"key",
"upload_id"} a line), written whole at every change.

"epoch" restarts the numbering of store requests and the auth plan.

The log web service, under /web-service/tavelin/client-log/:
- POST get-kelvo-token: a JSON body with the text members auth_type,
  httpmethod, file, appid, appuid, district, crop_id and user_type; answers
  {"data": {"ostrel_log_kelvo_token": a token for the method and the object
  "file", "ostrel_log_kelvo_url": this peer's own origin}}.
- POST record-log: the query's members in key order, none empty, and, when
  the peer was given the secret (--record-secret), "c_signature" last, the
  SHA-256 of the query before it followed by the secret; a JSON body with the
  nine text members of a record. Answers {"data": {"result": true}}.
Controls: token_answers / record_answers: answers for the next requests of
that route, in order, each {"status": n, "body": {...} or "text"}
(consumed); token_omit_url: leave "ostrel_log_kelvo_url" out. Every
record-log request that arrived is appended to DIR/records.jsonl (query
members and body).

  object_store_peer.py --dir DIR --cert CERT --key KEY [--record-secret S]
"""

import argparse
import hashlib
import hmac
import json
import os
import secrets
import ssl
import sys
import threading
import time
import urllib.parse
import xml.etree.ElementTree as ET
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SECRET = secrets.token_bytes(32)
MIN_PART = 1 << 20
STATE = {"lock": threading.Lock(), "store_requests": 0, "uploads": {},
         "digests": {}, "upload_count": 0, "plan_used": 0,
         "token_used": 0, "record_used": 0}
LOG_PATH = "/web-service/tavelin/client-log/"
TOKEN_MEMBERS = ("auth_type", "httpmethod", "file", "appid", "appuid",
                 "district", "crop_id", "user_type")
RECORD_MEMBERS = ("id", "startTime", "endTime", "description", "appType",
                  "kelvoKey", "deviceModel", "osName", "osVersion")
TOKEN_METHODS = {"put": "PUT", "post": "POST", "delete": "DELETE"}
ARGS = None


def control():
    try:
        with open(os.path.join(ARGS.dir, "control.json")) as f:
            ctl = json.load(f)
    except (OSError, ValueError):
        ctl = {}
    # A new epoch starts the counts of store requests and planned answers
    # again, so that each test numbers its own requests.
    with STATE["lock"]:
        if ctl.get("epoch") != STATE.get("epoch"):
            STATE["epoch"] = ctl.get("epoch")
            STATE["store_requests"] = 0
            STATE["plan_used"] = 0
            STATE["token_used"] = 0
            STATE["record_used"] = 0
    return ctl


def sign(method, obj, expiry):
    text = "%s\n%s\n%d" % (method, obj, expiry)
    return hmac.new(SECRET, text.encode(), hashlib.sha256).hexdigest()


def issue(method, obj):
    expiry = int(time.time()) + 3600
    token = "KELVO %d:%s" % (expiry, sign(method, obj, expiry))
    with STATE["lock"], open(os.path.join(ARGS.dir, "tokens.txt"), "a") as f:
        f.write(token + "\n")
    return token


def check(token, method, obj):
    """None when accepted, else the error code."""
    try:
        scheme, rest = token.split(" ", 1)
        expiry_text, mac = rest.split(":", 1)
        expiry = int(expiry_text)
    except ValueError:
        return "InvalidAccessKeyId"
    if scheme != "KELVO" or expiry < time.time():
        return "InvalidAccessKeyId"
    for m in ("GET", "PUT", "POST", "DELETE"):
        for o in (obj, "/"):
            if hmac.compare_digest(sign(m, o, expiry), mac):
                return None if (m, o) == (method, obj) else "AccessDenied"
    # A token of this peer for another object is refused as denied too.
    return "AccessDenied" if len(mac) == 64 else "InvalidAccessKeyId"


def save_open_uploads():
    """Called with the lock held."""
    path = os.path.join(ARGS.dir, "open_uploads.jsonl")
    with open(path + ".new", "w") as f:
        for upload_id, upload in sorted(STATE["uploads"].items()):
            f.write(json.dumps({"key": upload["key"],
                                "upload_id": upload_id}) + "\n")
    os.replace(path + ".new", path)


def object_file(path):
    return os.path.join(ARGS.dir, "objects", path.replace("/", "_"))


def error_xml(code, message):
    return ("<Error><Code>%s</Code><Message>%s</Message>"
            "<TraceId>%s</TraceId></Error>" % (code, message,
                                               secrets.token_hex(4)))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", headers=None, content_type=None):
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        if content_type:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def record(self, body):
        line = {"method": self.command, "path": self.path,
                "headers": [name for name in self.headers.keys()],
                "body_size": len(body),
                "body_md5": hashlib.md5(body).hexdigest()}
        with STATE["lock"], open(os.path.join(ARGS.dir, "requests.jsonl"),
                                 "a") as f:
            f.write(json.dumps(line) + "\n")

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        chunks = []
        while length > 0:
            chunk = self.rfile.read(min(length, 1 << 20))
            if not chunk:
                break
            chunks.append(chunk)
            length -= len(chunk)
        return b"".join(chunks)

    def do_GET(self):
        self.serve()

    def do_PUT(self):
        self.serve()

    def do_POST(self):
        self.serve()

    def do_DELETE(self):
        self.serve()

    def serve(self):
        body = self.read_body()
        self.record(body)
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/api/resource/genUploadInfo":
            return self.gen_upload_info(body)
        if url.path == LOG_PATH + "get-kelvo-token":
            return self.get_kelvo_token(body)
        if url.path == LOG_PATH + "record-log":
            return self.record_log(url, body)
        ctl = control()
        with STATE["lock"]:
            STATE["store_requests"] += 1
            k = STATE["store_requests"]
        if ctl.get("hold") == k:
            open(os.path.join(ARGS.dir, "held_%d" % k), "w").close()
            release = os.path.join(ARGS.dir, "release_%d" % k)
            deadline = time.time() + 60
            while not os.path.exists(release) and time.time() < deadline:
                time.sleep(0.01)
        planned = ctl.get("answers", {}).get(str(k))
        if planned:
            return self.answer(planned.get("status", 200),
                               planned.get("body", ""))
        if "drop_part" in ctl and ("partNumber=%d&" % ctl["drop_part"]) \
                in url.query + "&":
            # The request was read whole; the connection goes without any
            # answer, as when the network fails mid-upload (a client that
            # sends the request again meets the same).
            self.close_connection = True
            self.connection.shutdown(2)
            return
        if ctl.get("close_mid_body") == k:
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"<partial")
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(2)
            return
        self.store(url, body, ctl)

    def gen_upload_info(self, body):
        ctl = control()
        time.sleep(ctl.get("auth_delay_ms", 0) / 1000.0)
        if not self.headers.get("X-Token"):
            return self.answer(401, json.dumps(
                {"error": {"code": "401", "message": "no login token"}}))
        try:
            request = json.loads(body or b"{}")
        except ValueError:
            request = None
        if not isinstance(request, dict) or \
                not isinstance(request.get("thumbprint"), str):
            return self.answer(400, json.dumps(
                {"error": {"code": "400", "message": "no thumbprint"}}))
        with STATE["lock"]:
            plan = ctl.get("auth_plan", [])
            used = STATE["plan_used"]
            step = plan[used] if used < len(plan) else None
            if step is not None:
                STATE["plan_used"] += 1
            STATE["upload_count"] += 1
            n = STATE["upload_count"]
            stored = STATE["digests"].get(request["thumbprint"])
        if step is not None:
            status = step.get("status", 200)
            answer = step.get("body", {})
            return self.answer(status, answer if isinstance(answer, str)
                               else json.dumps(answer),
                               content_type="application/json")
        obj = ctl.get("object_path", "/up/%d/obj" % n)
        host = "127.0.0.1:%d" % self.server.server_address[1]
        scheme = ctl.get("bucket_scheme", "https")
        address = "%s://%s%s" % (scheme, host, obj)
        tokens = {m: issue(m, obj) for m in ("GET", "PUT", "POST", "DELETE")}
        folder = issue("GET", "/")
        resource = "https://res.test" + obj
        form = ctl.get("auth_form", "default")
        if form == "default":
            answer = {"isUploaded": stored is not None,
                      "kelvoURL": urllib.parse.quote(address, safe="")
                      if ctl.get("kelvo_url_encoded") else address,
                      "resourceUrl": resource,
                      "getAuthorization": tokens["GET"],
                      "putAuthorization": tokens["PUT"],
                      "postAuthorization": tokens["POST"],
                      "deleteAuthorization": tokens["DELETE"],
                      "getFolderAuthorization": folder}
            for name in ctl.get("auth_omit", []):
                answer.pop(name, None)
        else:
            data = {"is_uploaded": stored is not None,
                    "resource_url": resource,
                    "get_authorization": tokens["GET"],
                    "put_authorization": tokens["PUT"],
                    "post_authorization": tokens["POST"],
                    "delete_authorization": tokens["DELETE"],
                    "get_folder_authorization": folder}
            if form == "standard":
                data["url"] = address
            else:
                # "https://" + bucket_name + "." + accelerate_domain.
                data["bucket_name"] = "127.0.0"
                data["accelerate_domain"] = "1:%d" % \
                    self.server.server_address[1]
                data["location"] = obj
            answer = {"data": data}
        if "auth_error" in ctl:
            answer["error"] = ctl["auth_error"]
        self.answer(ctl.get("auth_status", 200), json.dumps(answer),
                    content_type="application/json")

    def planned(self, ctl, plan_key, used_key):
        with STATE["lock"]:
            plan = ctl.get(plan_key, [])
            used = STATE[used_key]
            step = plan[used] if used < len(plan) else None
            if step is not None:
                STATE[used_key] += 1
        if step is None:
            return False
        answer = step.get("body", {})
        self.answer(step.get("status", 200), answer if isinstance(answer, str)
                    else json.dumps(answer), content_type="application/json")
        return True

    def json_members(self, body, members):
        """The body's object when it holds every member as text, else None."""
        try:
            request = json.loads(body or b"")
        except ValueError:
            return None
        if not isinstance(request, dict):
            return None
        for name in members:
            if not isinstance(request.get(name), str):
                return None
        return request

    def get_kelvo_token(self, body):
        ctl = control()
        if self.command != "POST":
            return self.answer(405, "")
        request = self.json_members(body, TOKEN_MEMBERS)
        if request is None or request["auth_type"] != "token" or \
                not request["file"].startswith("/"):
            return self.answer(400, json.dumps({"error": "bad body"}))
        if self.planned(ctl, "token_answers", "token_used"):
            return None
        method = TOKEN_METHODS.get(request["httpmethod"])
        if method is None:
            return self.answer(400, json.dumps({"error": "bad httpmethod"}))
        data = {"ostrel_log_kelvo_token": issue(method, request["file"])}
        if not ctl.get("token_omit_url"):
            data["ostrel_log_kelvo_url"] = "https://127.0.0.1:%d" % \
                self.server.server_address[1]
        self.answer(200, json.dumps({"data": data}),
                    content_type="application/json")

    def record_log(self, url, body):
        ctl = control()
        if self.command != "POST":
            return self.answer(405, "")
        pairs = [p.split("=", 1) for p in url.query.split("&") if p]
        if any(len(p) != 2 for p in pairs):
            return self.answer(400, json.dumps({"error": "bad query"}))
        signature = None
        if pairs and pairs[-1][0] == "c_signature":
            signature = pairs.pop()[1]
        keys = [k for k, _ in pairs]
        if keys != sorted(keys) or len(set(keys)) != len(keys) or \
                any(not k or not v for k, v in pairs):
            return self.answer(400, json.dumps({"error": "query order"}))
        if ARGS.record_secret is not None:
            signed = "&".join("%s=%s" % (k, v) for k, v in pairs)
            expected = hashlib.sha256(
                (signed + ARGS.record_secret).encode()).hexdigest()
            if signature is None or \
                    not hmac.compare_digest(signature.lower(), expected):
                return self.answer(403, json.dumps({"error": "signature"}))
        request = self.json_members(body, RECORD_MEMBERS)
        if request is None:
            return self.answer(400, json.dumps({"error": "bad body"}))
        line = {"query": dict(pairs), "signature": signature, "body": request}
        with STATE["lock"], open(os.path.join(ARGS.dir, "records.jsonl"),
                                 "a") as f:
            f.write(json.dumps(line) + "\n")
        if self.planned(ctl, "record_answers", "record_used"):
            return None
        self.answer(200, json.dumps({"data": {"result": True}}),
                    content_type="application/json")

    def store(self, url, body, ctl):
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        method = self.command
        listing = method == "GET" and url.path == "/" and "uploads" in query
        obj = "/" if listing else url.path
        refused = check(self.headers.get("Authorization", ""), method, obj)
        if refused:
            return self.answer(403, error_xml(refused, "refused"),
                               content_type="application/xml")
        key = url.path[1:]
        if method == "PUT" and "partNumber" in query:
            return self.put_part(key, query, body)
        if method == "PUT":
            with open(object_file(url.path), "wb") as f:
                f.write(body)
            self.remember(body)
            return self.answer(200, headers={
                "ETag": '"%s"' % hashlib.md5(body).hexdigest()})
        if method == "POST" and "uploads" in query:
            return self.initiate(key, ctl)
        if method == "POST" and "uploadId" in query:
            return self.complete(key, query["uploadId"][0], body)
        if method == "DELETE" and "uploadId" in query:
            with STATE["lock"]:
                found = STATE["uploads"].pop(query["uploadId"][0], None)
                save_open_uploads()
            if not found:
                return self.answer(404, error_xml("NoSuchUpload", "none"))
            return self.answer(200)
        if listing and "uploads_listing_status" in ctl:
            return self.answer(ctl["uploads_listing_status"],
                               error_xml("NotImplemented", "no listing"),
                               content_type="application/xml")
        if listing:
            return self.list_uploads(query, ctl)
        if method == "GET" and "uploadId" in query:
            return self.list_parts(query, ctl)
        self.answer(400, error_xml("InvalidRequest", "unknown request"))

    def remember(self, data):
        with STATE["lock"]:
            STATE["digests"][hashlib.md5(data).hexdigest()] = True

    def initiate(self, key, ctl):
        upload_id = secrets.token_hex(8)
        with STATE["lock"]:
            STATE["uploads"][upload_id] = {"key": key, "parts": {}}
            save_open_uploads()
        shown_key = ctl.get("initiate_key", key)
        shown_id = ctl.get("initiate_upload_id", upload_id)
        text = "<InitiateMultipartUploadResult><Bucket>bucket</Bucket>"
        if shown_key != "":
            text += "<Key>%s</Key>" % shown_key
        if shown_id != "":
            text += "<UploadId>%s</UploadId>" % shown_id
        text += "</InitiateMultipartUploadResult>"
        self.answer(200, text, content_type="application/xml")

    def put_part(self, key, query, body):
        upload_id = query.get("uploadId", [""])[0]
        try:
            number = int(query["partNumber"][0])
        except ValueError:
            number = 0
        with STATE["lock"]:
            upload = STATE["uploads"].get(upload_id)
        if not upload or upload["key"] != key or number < 1:
            return self.answer(404, error_xml("NoSuchUpload", "none"))
        part_file = os.path.join(ARGS.dir, "parts",
                                 "%s_%d" % (upload_id, number))
        with open(part_file, "wb") as f:
            f.write(body)
        digest = hashlib.md5(body).hexdigest()
        with STATE["lock"]:
            upload["parts"][number] = (digest, len(body), part_file)
        self.answer(200, headers={"ETag": '"%s"' % digest})

    def complete(self, key, upload_id, body):
        with STATE["lock"]:
            upload = STATE["uploads"].get(upload_id)
        if not upload or upload["key"] != key:
            return self.answer(404, error_xml("NoSuchUpload", "none"))
        try:
            root = ET.fromstring(body)
            listed = [(int(p.findtext("PartNumber")), p.findtext("ETag"))
                      for p in root.findall("Part")]
        except (ET.ParseError, TypeError, ValueError):
            return self.answer(400, error_xml("MalformedXML", "bad"))
        parts = upload["parts"]
        numbers = [n for n, _ in listed]
        good = root.tag == "CompleteMultipartUpload" and listed and \
            numbers == list(range(1, len(listed) + 1))
        for i, (n, etag) in enumerate(listed):
            stored = parts.get(n)
            if not good or not stored or (etag or "").strip('"') != stored[0]:
                good = False
                break
            if i + 1 < len(listed) and stored[1] < MIN_PART:
                good = False
                break
        if not good:
            return self.answer(400, error_xml("InvalidPart", "bad parts"))
        digest = hashlib.md5()
        with open(object_file("/" + key), "wb") as out:
            for n in numbers:
                with open(parts[n][2], "rb") as f:
                    data = f.read()
                out.write(data)
                digest.update(data)
                os.unlink(parts[n][2])
        with STATE["lock"]:
            STATE["uploads"].pop(upload_id, None)
            save_open_uploads()
            STATE["digests"][digest.hexdigest()] = True
        self.answer(200, "<CompleteMultipartUploadResult><Key>%s</Key>"
                    "</CompleteMultipartUploadResult>" % key,
                    content_type="application/xml")

    def list_uploads(self, query, ctl):
        size = int(ctl.get("page_size", 1000))
        marker = query.get("upload-id-marker", [""])[0]
        with STATE["lock"]:
            ids = sorted(STATE["uploads"])
            ids = [i for i in ids if i > marker]
            page = ids[:size]
            keys = {i: STATE["uploads"][i]["key"] for i in page}
        truncated = len(ids) > size
        text = "<ListMultipartUploadsResult><Bucket>bucket</Bucket>"
        text += "<IsTruncated>%s</IsTruncated>" % \
            ("true" if truncated else "false")
        if truncated:
            text += "<NextUploadIdMarker>%s</NextUploadIdMarker>" % page[-1]
        for i in page:
            text += "<Upload><Key>%s</Key><UploadId>%s</UploadId></Upload>" % \
                (keys[i], i)
        text += "</ListMultipartUploadsResult>"
        self.answer(200, text, content_type="application/xml")

    def list_parts(self, query, ctl):
        size = int(ctl.get("page_size", 1000))
        upload_id = query["uploadId"][0]
        marker = int(query.get("part-number-marker", ["0"])[0] or 0)
        with STATE["lock"]:
            upload = STATE["uploads"].get(upload_id)
            parts = sorted((upload or {}).get("parts", {}).items())
        if upload is None:
            return self.answer(404, error_xml("NoSuchUpload", "none"))
        parts = [p for p in parts if p[0] > marker]
        page = parts[:size]
        truncated = len(parts) > size
        text = "<ListPartsResult><UploadId>%s</UploadId>" % upload_id
        text += "<IsTruncated>%s</IsTruncated>" % \
            ("true" if truncated else "false")
        if truncated:
            text += "<NextPartNumberMarker>%d</NextPartNumberMarker>" % \
                page[-1][0]
        for n, (digest, length, _) in page:
            text += ("<Part><PartNumber>%d</PartNumber><ETag>\"%s\"</ETag>"
                     "<Size>%d</Size></Part>" % (n, digest, length))
        text += "</ListPartsResult>"
        self.answer(200, text, content_type="application/xml")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--record-secret", default=None)
    ARGS = parser.parse_args()
    for sub in ("objects", "parts"):
        os.makedirs(os.path.join(ARGS.dir, sub), exist_ok=True)
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(ARGS.cert, ARGS.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    # The peer goes when its standard input closes.
    sys.stdin.read()


if __name__ == "__main__":
    main()
