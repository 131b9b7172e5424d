#!/usr/bin/python3
"""Writes the seed inputs that are easier made than typed: .dwelp blocks and
resources files. The other seeds are small files written by hand.

Run from anywhere; writes into corpus/ beside this script. Needs flatc.
"""
import json
import os
import struct
import subprocess
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")
SCHEMA = os.path.join(HERE, "..", "..", "kevda", "framework", "src", "mvvm",
                      "resources", "resources.fbs")


def write(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def dwelp_block(text, compress, checksums=True):
    payload = zlib.compress(text) if compress else text
    head = struct.pack("<4sBBHIII", b"DWLB", 1, 1 if compress else 0, 0,
                       len(text), len(payload),
                       zlib.crc32(payload) if checksums else 0)
    head_crc = zlib.crc32(head) if checksums else 0
    return head + struct.pack("<I", head_crc) + payload


# The first byte is the target's option byte (see dwelp_fuzz.cc).
DWELP = {
    "plain_block": b"\x00" + dwelp_block(b"12:00:01 I main started\n", False),
    "compressed_blocks": b"\x01" + dwelp_block(b"first\n" * 20, True) +
    dwelp_block(b"second\n", True),
    "torn_write": b"\x00" + dwelp_block(b"whole\n", False) +
    dwelp_block(b"torn block\n", False)[:30],
    "empty_file_encrypting": b"\x06",
    "bad_checksum": b"\x00" + dwelp_block(b"x", False)[:-1] + b"y",
    # Option bit 3: the target mends both checksums before reading.
    "checksums_to_mend": b"\x09" + dwelp_block(b"mended block\n" * 3, True,
                                               checksums=False),
}


def item(kind, text):
    return {"item": {kind: {"value": text}}}


RESOURCES = {
    "strings": {"packages": [{
        "package_id": {"id": 127}, "package_name": "app",
        "types": [{"type_id": {"id": 1}, "name": "string", "entries": [
            {"entry_id": {"id": 0}, "name": "hello", "config_values": [
                {"config": {}, "value": item("str", "Hello")},
                {"config": {"locale": "zh-CN"},
                 "value": item("str", "\u4f60\u597d")},
                {"config": {"locale": "fr"},
                 "value": item("raw_str", "Bonjour")}]},
            {"entry_id": {"id": 1}, "name": "greeting", "config_values": [
                {"config": {"locale": "en-US"},
                 "value": item("str", "Hi %1$s")}]},
            {"entry_id": {"id": 2}, "name": "alias", "config_values": [
                {"config": {},
                 "value": {"item": {"ref": {"id": 2130771968}}}}]},
            {"entry_id": {"id": 3}, "name": "icon", "config_values": [
                {"config": {"density": 320},
                 "value": {"item": {"file": {"path": "res/icon.png"}}}},
                {"config": {"ui_mode_night": 1},
                 "value": item("styled_str", "styled")}]},
        ]}]}]},
    "empty": {"packages": [{"package_id": {"id": 127}, "types": [{
        "type_id": {"id": 1},
        "entries": [{"config_values": [{"value": {}}]}]}]}]},
}


def analytics_seeds():
    """The collection server's answers as its test peer builds them, under
    the fuzz target's fixed session key; the first byte is the target's mode
    (see analytics_response_fuzz.cc)."""
    import sys
    sys.path.insert(0, os.path.join(HERE, "..", "peers", "analytics"))
    import collector_peer
    key = b"F0F1F2F3F4F5F6F7"
    collector = collector_peer.Collector(tempfile.gettempdir(), "")
    for name, result in (("accepted", 0), ("rejected", -1)):
        framed = collector.answer(key, result)
        write("analytics_response", name, b"\x00" + framed)
        # The socket package alone, for the readers.
        write("analytics_response", name + "_package", b"\x02" + framed[2:-2])
    write("analytics_response", "garbage",
          b"\x00\x00\x14not an answer at all\r\n")
    # The envelope in the clear, for every layer below the cipher.
    verdict = collector_peer.Writer()
    verdict.integer(-1, 0)
    verdict.string(b"", 1)
    verdict.integer(0, 2)
    verdict.string(b"", 3)
    detail = collector_peer.Writer()
    detail.struct(bytes(verdict.out), 0)
    payload = collector_peer.Writer()
    payload.map_head(1, 0)
    payload.string(b"detail", 0)
    payload.simple_list(bytes(detail.out), 1)
    envelope = collector_peer.Writer()
    envelope.integer(2, 1)
    envelope.integer(0, 4)
    envelope.string(b"", 5)
    envelope.string(b"", 6)
    envelope.simple_list(bytes(payload.out), 7)
    packet = struct.pack(">I", len(envelope.out) + 4) + bytes(envelope.out)
    write("analytics_response", "envelope", b"\x01" + packet)


def main():
    analytics_seeds()
    for name, data in DWELP.items():
        write("dwelp", name, data)
    with tempfile.TemporaryDirectory() as tmp:
        for name, doc in RESOURCES.items():
            source = os.path.join(tmp, name + ".json")
            with open(source, "w") as f:
                json.dump(doc, f)
            subprocess.run(["flatc", "-b", "-o", tmp, SCHEMA, source],
                           check=True)
            with open(os.path.join(tmp, name + ".bin"), "rb") as f:
                write("resources_file", name, f.read())
    write("resources_file", "garbage", b"not a flatbuffer")


if __name__ == "__main__":
    main()
