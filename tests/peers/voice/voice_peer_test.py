#!/usr/bin/env python3
"""Tests of the test voice service (voice_peer.py), driven by the small
client of voice_peer_fixture.py written from platform/vomrex/PROTOCOL.md:
one suite module for the control leg, the media leg and each conversation
on the data streams, all run here.

  voice_peer_test.py [unittest arguments]

VOICE_CERT_CACHE names the folder of the build's test certificates
(tests/peers/test_certs.py); a temporary one otherwise.
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from voice_control_leg_test import (  # noqa: E402,F401
    ControlLegTest, FramesThatDoNotReadTest)
from voice_media_test import (  # noqa: E402,F401
    LossFractionTest, MediaLegTest, SpeechStreamTest, SrtpTest)
from voice_call_control_test import CallControlTest  # noqa: E402,F401
from voice_synthesis_test import (  # noqa: E402,F401
    SpeechCacheTest, SynthesisTest)
from voice_recognition_test import RecognitionTest  # noqa: E402,F401


if __name__ == "__main__":
    unittest.main()
