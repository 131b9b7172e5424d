// What one frame of the read-aloud service says, read apart from the
// session it belongs to, and how its sequence number moves the session's
// count. Pure functions of their arguments: any thread, no state, no log.
#pragma once

#include <cstdint>
#include <string>

namespace kevda::av {

struct TTSFrameReading {
  enum class Kind {
    kData,
    kEof,
    kSensitive,
    kThink,
    // A data or end frame without its message: nothing to act on.
    kDataWithoutMessage,
    kEofWithoutMessage,
    kOther,
  };
  Kind kind = Kind::kOther;
  // The frame's type as sent.
  uint32_t type = 0;

  // kData: the audio, and its format where the frame leaves it out.
  uint64_t seq = 0;
  uint32_t codec_type = 0;
  std::string data;
  int32_t sample_rate = 16000;
  int32_t channel_num = 1;
  int32_t bytewidth = 2;
  int32_t duration = 0;

  // kEof.
  int32_t status = 0;
  std::string errmsg;
};

// False for bytes that are not a frame.
bool ReadTTSFrame(const std::string& bytes, TTSFrameReading* reading);

// The numbers a data frame shows missing after the session's last one, and
// the session's last number after it. A session counts in int32 from 0
// (-1 before its first frame); the service numbers in uint64, so a number
// past the count's end is held at its end: a session that received audio
// never counts as one without, and a gap never runs backwards.
struct TTSSeqStep {
  bool lost = false;
  int32_t from = 0;  // first missing, when `lost`
  int32_t to = 0;    // last missing, when `lost`; never below `from`
  int32_t last_seq = -1;
};
TTSSeqStep StepTTSSeq(int32_t last_seq, uint64_t seq);

}  // namespace kevda::av
