#!/usr/bin/env python3
"""Writes a test update package from a JSON description on stdin.

{"out": path, "compression": "deflate" | "store",
 "entries": [{"name": text, "kind": "file" | "dir" | "symlink",
              "mode": octal number, "data": text, "zeros": count,
              "sparse": count, "system": number}],
 "many": {"prefix": text, "count": n}}

A "sparse" file entry is stored (not compressed) and holds that many zero
bytes after its data, written as a hole: a package of a gigabyte costs no
disk and no time to make.
"""
import io
import json
import stat
import sys
import zipfile

CHUNK = 1 << 20


class HoleWriter(io.FileIO):
    """Skips over whole chunks of zeros instead of writing them."""

    def write(self, data):
        if len(data) >= 4096 and not any(memoryview(data)[::4096]) and \
                data.count(0) == len(data):
            self.seek(len(data), io.SEEK_CUR)
            return len(data)
        return super().write(data)

    def close(self):
        if not self.closed:
            end = self.seek(0, io.SEEK_CUR)
            if end > self.seek(0, io.SEEK_END):
                self.truncate(end)
        super().close()


def main():
    layout = json.load(sys.stdin)
    method = (zipfile.ZIP_STORED if layout.get("compression") == "store"
              else zipfile.ZIP_DEFLATED)
    with HoleWriter(layout["out"], "w") as out, \
            zipfile.ZipFile(out, "w", method) as archive:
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
            sparse = entry.get("sparse", 0)
            if sparse:
                info.compress_type = zipfile.ZIP_STORED
                info.file_size = len(data) + sparse
                with archive.open(info, "w") as stream:
                    stream.write(data)
                    zeros = bytes(CHUNK)
                    left = sparse
                    while left:
                        piece = min(left, CHUNK)
                        stream.write(zeros[:piece])
                        left -= piece
                continue
            archive.writestr(info, data)


if __name__ == "__main__":
    main()
