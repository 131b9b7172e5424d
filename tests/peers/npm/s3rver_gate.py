#!/usr/bin/env python3
"""The object-store peer (tests/peers/object_store/object_store_peer.py) in
front of s3rver, the npm S3 stand-in, for the upload tests.

  s3rver_gate.py --dir DIR --cert CERT --key KEY

Everything of the object-store peer is kept: the credential route, the
tokens, the controls (drop_part, hold, answers, ...) and the records. A store
request whose token the peer accepts is not stored here but sent on to
s3rver, under its bucket "bucket", without the Authorization field: s3rver
knows only its vendor's signatures and takes a request without any. s3rver's
answer comes back as it is.

s3rver runs through npm_peer.py with its files under DIR/s3rver (an object
KEY in DIR/s3rver/bucket/KEY._S3rver_object) and is stopped by its process
id when this gate goes (its standard input closes). DIR/open_uploads.jsonl
lists the multipart uploads s3rver started and was not told to complete or
abort with success. The first line out is "PORT <n>".
"""

import http.client
import os
import re
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "object_store"))

import object_store_peer as peer  # noqa: E402

S3RVER = {"port": 0}
FORWARDED = ("Content-Type", "Content-MD5")
ANSWERED = ("Content-Type", "ETag")


class GateHandler(peer.Handler):
    def store(self, url, body, ctl):
        query = url.query
        method = self.command
        listing = method == "GET" and url.path == "/" and \
            re.match(r"(^|&)uploads(=|&|$)", query) is not None
        obj = "/" if listing else url.path
        refused = peer.check(self.headers.get("Authorization", ""), method,
                             obj)
        if refused:
            return self.answer(403, peer.error_xml(refused, "refused"),
                               content_type="application/xml")
        if listing and "uploads_listing_status" in ctl:
            return self.answer(ctl["uploads_listing_status"],
                               peer.error_xml("NotImplemented", "no listing"),
                               content_type="application/xml")
        target = "/bucket" + url.path + ("?" + query if query else "")
        headers = {name: self.headers[name] for name in FORWARDED
                   if self.headers.get(name)}
        connection = http.client.HTTPConnection("127.0.0.1", S3RVER["port"],
                                                timeout=60)
        try:
            connection.request(method, target, body=body, headers=headers)
            response = connection.getresponse()
            answer = response.read()
            status = response.status
            fields = {name: response.getheader(name) for name in ANSWERED
                      if response.getheader(name)}
        finally:
            connection.close()
        self.note_upload(method, query, answer, status, url.path[1:])
        content_type = fields.pop("Content-Type", None)
        self.answer(status, answer, headers=fields, content_type=content_type)

    def note_upload(self, method, query, answer, status, key):
        """Keeps DIR/open_uploads.jsonl as the object-store peer does."""
        upload_id = re.search(r"(^|&)uploadId=([^&]*)", query)
        with peer.STATE["lock"]:
            if method == "POST" and re.search(r"(^|&)uploads(=|&|$)", query) \
                    and status == 200:
                found = re.search(rb"<UploadId>([^<]+)</UploadId>", answer)
                if found:
                    peer.STATE["uploads"][found.group(1).decode()] = {
                        "key": key, "parts": {}}
            elif upload_id and 200 <= status < 300 and \
                    method in ("POST", "DELETE"):
                peer.STATE["uploads"].pop(upload_id.group(2), None)
            else:
                return
            peer.save_open_uploads()


def main():
    import argparse
    from http.server import ThreadingHTTPServer
    import ssl

    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--record-secret", default=None)
    peer.ARGS = parser.parse_args()
    for sub in ("objects", "parts"):
        os.makedirs(os.path.join(peer.ARGS.dir, sub), exist_ok=True)
    store = subprocess.Popen(
        [sys.executable, os.path.join(HERE, "npm_peer.py"), "s3rver",
         "--dir", peer.ARGS.dir],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    line = store.stdout.readline()
    if not line.startswith(b"PORT "):
        store.wait()
        sys.exit("s3rver_gate: s3rver did not start")
    S3RVER["port"] = int(line.split()[1])
    server = ThreadingHTTPServer(("127.0.0.1", 0), GateHandler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(peer.ARGS.cert, peer.ARGS.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()
    # npm_peer.py stops s3rver by its pid once its own input closes.
    store.stdin.close()
    try:
        store.wait(10)
    except subprocess.TimeoutExpired:
        store.kill()
        store.wait()


if __name__ == "__main__":
    main()
