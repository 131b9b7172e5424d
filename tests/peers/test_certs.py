#!/usr/bin/env python3
"""Test certificates, made once per build tree and copied where a test wants
them.

A set is a CA ("<name>_ca.pem", "<name>_ca_key.pem") and a server certificate
it signed for one host, a DNS name or an IPv4 literal ("<name>_cert.pem",
"<name>_key.pem"). Their keys are P-256 ones: an RSA-2048 key took the
openssl tool most of a second each (some fifty CPU-seconds for a fresh build
tree's sets), a P-256 one a few milliseconds. A set is still made once per
(name, host) in the cache folder and reused by every later test of the
build; a set older than a day is made again, well before its two days of
validity run out.

Each set's CA has a name of its own: the trust store finds issuers by name,
and a test process may trust one set's CA while it expects another's to be
refused.

  test_certs.py --cache DIR --name NAME --host HOST [--into DIR]

prints the folder that holds the set and, with --into, copies the set there.
"""

import argparse
import fcntl
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

MAX_AGE_SECONDS = 24 * 3600
FILES = ("_ca.pem", "_ca_key.pem", "_cert.pem", "_key.pem")


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


def make(folder, name, host):
    ip = re.fullmatch(r"[0-9.]+", host) is not None
    with open(os.path.join(folder, name + ".ext"), "w") as ext:
        ext.write("subjectAltName=%s:%s\n" % ("IP" if ip else "DNS", host))
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt",
            "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
            "-subj", "/CN=%s-%s-test-ca" % (name, host),
            "-keyout", name + "_ca_key.pem", "-out", name + "_ca.pem",
            cwd=folder)
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-subj", "/CN=" + host,
            "-keyout", name + "_key.pem", "-out", name + ".csr", cwd=folder)
    openssl("x509", "-req", "-in", name + ".csr", "-CA", name + "_ca.pem",
            "-CAkey", name + "_ca_key.pem", "-CAcreateserial", "-days", "2",
            "-extfile", name + ".ext", "-out", name + "_cert.pem", cwd=folder)


def fresh(folder, name, max_age):
    try:
        made = os.stat(os.path.join(folder, name + "_cert.pem")).st_mtime
    except OSError:
        return False
    return all(os.path.exists(os.path.join(folder, name + f)) for f in FILES) \
        and time.time() - made < max_age


def ensure(cache, name, host, max_age=MAX_AGE_SECONDS):
    """The folder of the set for (name, host), made when missing or older than
    `max_age` seconds."""
    if not re.fullmatch(r"[A-Za-z0-9_-]+", name) or \
            not re.fullmatch(r"[A-Za-z0-9.-]+", host):
        raise ValueError("unusable certificate name or host: %r %r" % (name, host))
    os.makedirs(cache, exist_ok=True)
    folder = os.path.join(cache, "%s@%s" % (name, host))
    # Concurrent tests of one build wait for the first to make the set.
    with open(folder + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not fresh(folder, name, max_age):
            staging = tempfile.mkdtemp(prefix=".new-", dir=cache)
            try:
                make(staging, name, host)
                shutil.rmtree(folder, ignore_errors=True)
                os.rename(staging, folder)
            except BaseException:
                shutil.rmtree(staging, ignore_errors=True)
                raise
    return folder


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cache", required=True)
    parser.add_argument("--name", required=True)
    parser.add_argument("--host", required=True)
    parser.add_argument("--into")
    args = parser.parse_args()
    try:
        folder = ensure(args.cache, args.name, args.host)
        if args.into:
            for suffix in FILES:
                shutil.copyfile(os.path.join(folder, args.name + suffix),
                                os.path.join(args.into, args.name + suffix))
    except (OSError, ValueError, subprocess.CalledProcessError) as error:
        detail = getattr(error, "stderr", b"") or b""
        print("test certificates: %s %s" % (error, detail.decode(errors="replace")),
              file=sys.stderr)
        return 1
    print(folder)
    return 0


if __name__ == "__main__":
    sys.exit(main())
