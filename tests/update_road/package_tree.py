#!/usr/bin/env python3
"""Packs an installed version folder as an update package:

    package_tree.py <version folder> <version> <out.zip>

One top folder "tavelin-<version>/" holding the folder's tree, deflate
entries, folders first; executables keep mode 0755 and every other file
gets 0644 (the only modes a package may carry). A symbolic link in the
tree is an error: packages hold none.
"""
import os
import shutil
import stat
import sys
import zipfile

# The fastest deflate: the package is made anew in every run.
LEVEL = 1


def main():
    source, version, out = sys.argv[1:4]
    top = "tavelin-%s/" % version
    stamp = (2026, 1, 1, 0, 0, 0)
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED,
                         compresslevel=LEVEL) as archive:
        def folder(name):
            info = zipfile.ZipInfo(name, stamp)
            info.create_system = 3
            info.external_attr = ((stat.S_IFDIR | 0o755) << 16) | 0x10
            archive.writestr(info, b"")

        folder(top)
        for here, dirs, files in os.walk(source):
            dirs.sort()
            relative = os.path.relpath(here, source)
            prefix = top if relative == "." else top + relative + "/"
            for name in dirs:
                if os.path.islink(os.path.join(here, name)):
                    sys.exit("symbolic link in the tree: " + name)
                folder(prefix + name + "/")
            for name in sorted(files):
                path = os.path.join(here, name)
                if os.path.islink(path):
                    sys.exit("symbolic link in the tree: " + path)
                mode = 0o755 if os.stat(path).st_mode & stat.S_IXUSR else 0o644
                info = zipfile.ZipInfo(prefix + name, stamp)
                info.create_system = 3
                info.compress_type = zipfile.ZIP_DEFLATED
                # An entry made here keeps no level of the archive's: without
                # its own it is deflated at zlib's default, several times
                # slower on the large programs for a package a fifth smaller.
                if hasattr(info, "compress_level"):
                    info.compress_level = LEVEL
                else:
                    info._compresslevel = LEVEL
                info.external_attr = (stat.S_IFREG | mode) << 16
                with open(path, "rb") as data, \
                        archive.open(info, "w", force_zip64=True) as entry:
                    shutil.copyfileobj(data, entry, 1 << 20)


if __name__ == "__main__":
    main()
