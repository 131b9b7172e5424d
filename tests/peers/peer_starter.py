#!/usr/bin/env python3
"""Starts the peer scripts of one test program (see TestPeer in
platform/ostrel_base/base/net/test_peer_for_test.h).

A fresh interpreter spends about a tenth of a second loading itself and the
modules a peer imports, and a sanitizer build's test process, hundreds of
megabytes large, spends more again forking to start it; most cases start a
peer. This process is started once per test program instead, with those
modules loaded, and forks one child per peer:

  peer_starter.py FD

FD is a sequenced-packet socket. Each request on it is one packet: the
fields, separated by NUL bytes, are the working folder, the number of
arguments, the arguments (the script first), then the environment's
"NAME=value" entries; two descriptors come with it, the peer's standard
input and output. The answer is the child's process number as text, or
"0" when it could not fork. The child runs the script as `python3 SCRIPT
ARGS...` would, in that folder and environment, its standard error
discarded.

When the socket closes (the test program ended or died), the starter ends
every peer it started: they are in its process group.
"""

import importlib.machinery
import os
import runpy
import signal
import socket
import sys
import traceback

# What the peers import, loaded here once rather than once per peer.
import argparse  # noqa: F401
import asyncio  # noqa: F401
import base64  # noqa: F401
import gzip  # noqa: F401
import hashlib  # noqa: F401
import hmac  # noqa: F401
import http.server  # noqa: F401
import json  # noqa: F401
import queue  # noqa: F401
import secrets  # noqa: F401
import select  # noqa: F401
import ssl  # noqa: F401
import struct  # noqa: F401
import subprocess  # noqa: F401
import threading  # noqa: F401
import time  # noqa: F401
import urllib.parse  # noqa: F401
import zlib  # noqa: F401


# The modules beside each peer script, compiled here once, with the source
# they came from. The tests run without bytecode files
# (PYTHONDONTWRITEBYTECODE), so each peer spent a good part of its start
# compiling its modules again.
_compiled = {}
_warmed = set()
_source_to_code = importlib.machinery.SourceFileLoader.source_to_code


def _kept_source_to_code(self, data, path, *, _optimize=-1):
    kept = _compiled.get(path)
    if kept is not None and _optimize == -1 and kept[0] == data:
        return kept[1]
    return _source_to_code(self, data, path, _optimize=_optimize)


importlib.machinery.SourceFileLoader.source_to_code = _kept_source_to_code


def warm(folder):
    """Compiles the modules of a peer's folder, once per folder; a module
    that does not compile is left to the peer, which reports it."""
    if folder in _warmed:
        return
    _warmed.add(folder)
    try:
        names = sorted(os.listdir(folder))
    except OSError:
        return
    for name in names:
        if not name.endswith(".py") or name.endswith("_test.py"):
            continue
        path = os.path.join(folder, name)
        try:
            with open(path, "rb") as f:
                data = f.read()
            loader = importlib.machinery.SourceFileLoader(name[:-3], path)
            _compiled[path] = (data, _source_to_code(loader, data, path))
        except (OSError, SyntaxError, ValueError):
            continue


def run_peer(fields, fds, starter):
    """In the child: becomes the peer; never returns."""
    code = 1
    try:
        signal.signal(signal.SIGCHLD, signal.SIG_DFL)
        starter.close()
        os.dup2(fds[0], 0)
        os.dup2(fds[1], 1)
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, 2)
        for fd in (*fds, null):
            if fd > 2:
                os.close(fd)
        cwd = fields[0]
        argc = int(fields[1])
        argv = [os.fsdecode(f) for f in fields[2:2 + argc]]
        os.environb.clear()
        for entry in fields[2 + argc:]:
            name, sep, value = entry.partition(b"=")
            if sep and name:
                os.environb[name] = value
        os.chdir(cwd)
        sys.argv = argv
        sys.path[0] = os.path.dirname(os.path.abspath(argv[0]))
        runpy.run_path(argv[0], run_name="__main__")
        code = 0
    except SystemExit as exit:
        if exit.code is None:
            code = 0
        elif isinstance(exit.code, int):
            code = exit.code
        else:
            code = 1
    except BaseException:  # noqa: B902 - the peer's own failure
        traceback.print_exc()
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except Exception:  # noqa: BLE001 - the pipe may be gone
            pass
    os._exit(code)


def main():
    starter = socket.socket(fileno=int(sys.argv[1]))
    # Children are reaped as they end; the test program waits for a peer
    # through its own means (a process descriptor).
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)
    while True:
        try:
            message, fds, _, _ = socket.recv_fds(starter, 1 << 20, 2)
        except (ConnectionError, OSError):
            break
        if not message:
            break
        if len(fds) != 2:
            for fd in fds:
                os.close(fd)
            starter.send(b"0")
            continue
        fields = message.split(b"\0")
        if len(fields) > 2:
            warm(os.path.dirname(os.path.abspath(os.path.join(
                os.fsdecode(fields[0]), os.fsdecode(fields[2])))))
        try:
            pid = os.fork()
        except OSError:
            pid = -1
        if pid == 0:
            run_peer(fields, fds, starter)
        for fd in fds:
            os.close(fd)
        starter.send(str(max(pid, 0)).encode())
    # Only a group of its own: the test program's group holds the test run.
    if os.getpgid(0) == os.getpid():
        os.killpg(0, signal.SIGKILL)


if __name__ == "__main__":
    main()
