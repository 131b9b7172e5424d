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


def main():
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
