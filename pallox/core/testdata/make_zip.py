"""Writes a zip archive for the unpacking tests.

make_zip.py OUT SPEC: SPEC is a JSON list of entries, each
{"name": ..., "data": ..., "symlink": bool, "claim_size": n}; "claim_size"
makes the central directory claim n bytes (below 4 GiB) for the entry.
"""
import json
import struct
import sys
import zipfile

out, layout = sys.argv[1], json.loads(sys.argv[2])
claims = {}
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
    for entry in layout:
        info = zipfile.ZipInfo(entry["name"])
        info.compress_type = zipfile.ZIP_DEFLATED
        data = entry.get("data", "").encode("utf-8")
        if entry.get("repeat"):
            data = data * entry["repeat"]
        if entry.get("symlink"):
            info.external_attr = 0o120777 << 16
            info.create_system = 3
        if "claim_size" in entry:
            claims[entry["name"].encode("utf-8")] = entry["claim_size"]
        archive.writestr(info, data)
blob = bytearray(open(out, "rb").read())
at = blob.find(b"PK\x01\x02")
while at >= 0 and claims:
    name_length, extra_length, comment_length = struct.unpack_from(
        "<HHH", blob, at + 28)
    name = bytes(blob[at + 46:at + 46 + name_length])
    if name in claims:
        struct.pack_into("<I", blob, at + 24, claims[name])
    at = blob.find(b"PK\x01\x02", at + 46 + name_length)
open(out, "wb").write(bytes(blob))
