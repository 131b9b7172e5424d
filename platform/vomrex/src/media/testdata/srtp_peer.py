#!/usr/bin/env python3
"""Runs packets through the test voice service's own SRTP module, for the
library's interoperability test:

    srtp_peer.py protect|unprotect KEY_HEX IN OUT

IN holds records of one kind byte (r: RTP, c: RTCP), a big-endian 32-bit
length and the packet. OUT gets one record per packet in the same order: the
kind byte, a status byte (0 done, 1 authentication failed, 2 replayed,
3 any other refusal), the length and the resulting packet (empty when
refused). One context is one direction, as in the service.
"""

import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, *([os.pardir] * 5)))
sys.path.insert(0, os.path.join(ROOT, "tests", "peers", "voice"))

import srtp  # noqa: E402

STATUS = {"auth": 1, "replay": 2}


def read_records(data):
    at = 0
    while at < len(data):
        kind = data[at:at + 1]
        (length,) = struct.unpack_from(">I", data, at + 1)
        yield kind, data[at + 5:at + 5 + length]
        at += 5 + length


def main(argv):
    mode, key_hex, in_path, out_path = argv[1:5]
    context = srtp.Context(bytes.fromhex(key_hex))
    with open(in_path, "rb") as f:
        data = f.read()
    out = bytearray()
    for kind, packet in read_records(data):
        status, result = 0, b""
        try:
            if mode == "protect":
                result = (context.protect_rtp(packet) if kind == b"r" else
                          context.protect_rtcp(packet))
            else:
                result, _ = (context.unprotect_rtp(packet) if kind == b"r"
                             else context.unprotect_rtcp(packet))
        except srtp.SrtpError as e:
            status = STATUS.get(e.reason, 3)
        out += kind + bytes([status]) + struct.pack(">I", len(result)) + result
    with open(out_path, "wb") as f:
        f.write(out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
