#!/usr/bin/env python3
"""Writes a test update package from a JSON description on stdin.

{"out": path, "compression": "deflate" | "store",
 "entries": [{"name": text, "kind": "file" | "dir" | "symlink",
              "mode": octal number, "data": text, "zeros": count,
              "system": number}],
 "many": {"prefix": text, "count": n}}
"""
import json
import stat
import sys
import zipfile


def main():
    layout = json.load(sys.stdin)
    method = (zipfile.ZIP_STORED if layout.get("compression") == "store"
              else zipfile.ZIP_DEFLATED)
    with zipfile.ZipFile(layout["out"], "w", method) as archive:
        entries = list(layout.get("entries", []))
        many = layout.get("many")
        if many:
            for i in range(many["count"]):
                entries.append({"name": "%s%d" % (many["prefix"], i),
                                "data": "x"})
        for entry in entries:
            kind = entry.get("kind", "file")
            info = zipfile.ZipInfo(entry["name"], (2024, 1, 1, 0, 0, 0))
            info.create_system = entry.get("system", 3)
            info.compress_type = method
            if kind == "dir":
                mode = stat.S_IFDIR | entry.get("mode", 0o755)
                info.external_attr = (mode << 16) | 0x10
                data = b""
            elif kind == "symlink":
                mode = stat.S_IFLNK | 0o777
                info.external_attr = mode << 16
                data = entry.get("data", "").encode()
            else:
                mode = stat.S_IFREG | entry.get("mode", 0o644)
                info.external_attr = mode << 16
                data = entry.get("data", "").encode()
                data += b"\0" * entry.get("zeros", 0)
            archive.writestr(info, data)


if __name__ == "__main__":
    main()
