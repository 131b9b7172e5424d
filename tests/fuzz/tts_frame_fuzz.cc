// The read-aloud service's frames as a session reads them: the whole
// payload of one frame, and the session's last data number before it.
//
// Input: four bytes of the session's last number (little-endian; below -1
// taken as -1, no frame yet), then the frame.
//
// Contract: a frame reads exactly when it parses, as the kind its type and
// message say, with the audio, its format (the defaults where left out) and
// the end's status and message as sent. A data frame's number moves the
// session's count to it, held at the count's end: never back to "no audio
// yet", and a reported gap starts right after the last number, never runs
// backwards, and ends right before the new one unless that is past the
// count's end.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "fuzz_check.h"
#include "google/protobuf/stubs/logging.h"
#include "kevda/av/protocol/vosket_tavelin.pb.h"
#include "kevda/av/tts_frame_reader.h"

namespace tts_frame_fuzz {

namespace proto = ::halvenor::vosket::tavelin;
using kevda::av::TTSFrameReading;

void CheckStep(int32_t last, uint64_t seq) {
  constexpr uint64_t kMax = std::numeric_limits<int32_t>::max();
  const kevda::av::TTSSeqStep step = kevda::av::StepTTSSeq(last, seq);
  FUZZ_CHECK(step.last_seq >= 0, "a session with audio never counts as none");
  FUZZ_CHECK(static_cast<uint64_t>(step.last_seq) == std::min(seq, kMax),
             "the count moves to the number, held at its end");
  const uint64_t next = static_cast<uint64_t>(int64_t{last} + 1);
  if (!step.lost) {
    FUZZ_CHECK(seq <= next || next > kMax, "a gap is reported");
    return;
  }
  FUZZ_CHECK(static_cast<uint64_t>(step.from) == next,
             "a gap starts right after the last number");
  FUZZ_CHECK(step.from <= step.to, "a gap never runs backwards");
  FUZZ_CHECK(static_cast<uint64_t>(step.to) < seq,
             "a gap ends before the new number");
  FUZZ_CHECK(seq - 1 > kMax || static_cast<uint64_t>(step.to) == seq - 1,
             "a gap ends right before the new number");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (google::protobuf::SetLogHandler(nullptr), true);
  (void)quiet;
  int32_t last = -1;
  if (size >= 4) {
    uint32_t raw = 0;
    std::memcpy(&raw, data, 4);
    last = std::max(static_cast<int32_t>(raw), -1);
    data += 4;
    size -= 4;
  }
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  proto::Frame frame;
  const bool parses = frame.ParseFromString(bytes);
  TTSFrameReading reading;
  FUZZ_CHECK(kevda::av::ReadTTSFrame(bytes, &reading) == parses,
             "a frame reads exactly when it parses");
  if (!parses)
    return 0;
  FUZZ_CHECK(reading.type == frame.uint32_type(), "the type is as sent");
  using Kind = TTSFrameReading::Kind;
  switch (frame.uint32_type()) {
    case proto::FRAME_TYPE_DATA: {
      if (!frame.has_msg_frame_data()) {
        FUZZ_CHECK(reading.kind == Kind::kDataWithoutMessage,
                   "data without its message is nothing to play");
        break;
      }
      const proto::FrameData& sent = frame.msg_frame_data();
      FUZZ_CHECK(reading.kind == Kind::kData, "a data frame is audio");
      FUZZ_CHECK(reading.seq == sent.uint64_seq() &&
                     reading.codec_type == sent.uint32_codec_type() &&
                     reading.data == sent.bytes_data() &&
                     reading.duration == sent.int32_duration(),
                 "the audio is as sent");
      FUZZ_CHECK(
          reading.sample_rate == (sent.has_int32_sample_rate()
                                      ? sent.int32_sample_rate()
                                      : 16000) &&
              reading.channel_num == (sent.has_int32_channel_num()
                                          ? sent.int32_channel_num()
                                          : 1) &&
              reading.bytewidth ==
                  (sent.has_int32_bytewidth() ? sent.int32_bytewidth() : 2),
          "the format is as sent, the defaults where left out");
      CheckStep(last, reading.seq);
      break;
    }
    case proto::FRAME_TYPE_EOF:
      if (!frame.has_msg_frame_eof()) {
        FUZZ_CHECK(reading.kind == Kind::kEofWithoutMessage,
                   "an end without its message ends nothing");
        break;
      }
      FUZZ_CHECK(reading.kind == Kind::kEof &&
                     reading.status == frame.msg_frame_eof().int32_status() &&
                     reading.errmsg == frame.msg_frame_eof().str_errmsg(),
                 "the end is as sent");
      break;
    case proto::FRAME_TYPE_SENSITIVE:
      FUZZ_CHECK(reading.kind == Kind::kSensitive, "a sensitive mark");
      break;
    case proto::FRAME_TYPE_THINK:
      FUZZ_CHECK(reading.kind == Kind::kThink, "a thinking frame");
      break;
    default:
      FUZZ_CHECK(reading.kind == Kind::kOther, "another frame is nothing");
      break;
  }
  // Every step from every count, not only the frame's number: the last
  // number with the first eight bytes of the frame as a number.
  uint64_t seq = 0;
  std::memcpy(&seq, bytes.data(), std::min<size_t>(bytes.size(), 8));
  CheckStep(last, seq);
  return 0;
}

}  // namespace tts_frame_fuzz
