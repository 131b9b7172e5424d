"""The shell and the project's libraries do not load FFmpeg when they load:
its libraries (and the sixty codec and protocol libraries behind them) are
opened when a media file or an AAC stream is first decoded (the base layer's
util/libav). A direct call into them would make the linker name them here."""

import re
import subprocess
import sys
import unittest

FILES = sys.argv[1:]
FFMPEG = re.compile(r"^lib(avcodec|avformat|avutil|avfilter|avdevice|swresample|swscale)\.so")


def needed(path):
    out = subprocess.run(["readelf", "-d", path], check=True,
                         capture_output=True, text=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[(.*)\]", out)


class StartLibrariesTest(unittest.TestCase):
    def test_no_file_needs_ffmpeg(self):
        self.assertTrue(FILES)
        for path in FILES:
            with self.subTest(path=path):
                names = needed(path)
                self.assertIn("libc.so.6", names, "not read: %s" % names)
                self.assertEqual([n for n in names if FFMPEG.match(n)], [])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]])
