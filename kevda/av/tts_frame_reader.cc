#include "kevda/av/tts_frame_reader.h"

#include <algorithm>
#include <limits>

#include "kevda/av/protocol/vosket_tavelin.pb.h"

namespace kevda::av {

namespace {

namespace proto = ::halvenor::vosket::tavelin;

}  // namespace

bool ReadTTSFrame(const std::string& bytes, TTSFrameReading* reading) {
  proto::Frame frame;
  if (!frame.ParseFromString(bytes))
    return false;
  *reading = TTSFrameReading();
  reading->type = frame.uint32_type();
  switch (frame.uint32_type()) {
    case proto::FRAME_TYPE_DATA: {
      if (!frame.has_msg_frame_data()) {
        reading->kind = TTSFrameReading::Kind::kDataWithoutMessage;
        break;
      }
      proto::FrameData* data = frame.mutable_msg_frame_data();
      reading->kind = TTSFrameReading::Kind::kData;
      reading->seq = data->uint64_seq();
      reading->codec_type = data->uint32_codec_type();
      // The audio is moved out, not copied: the frame goes with this call.
      reading->data.swap(*data->mutable_bytes_data());
      if (data->has_int32_sample_rate())
        reading->sample_rate = data->int32_sample_rate();
      if (data->has_int32_channel_num())
        reading->channel_num = data->int32_channel_num();
      if (data->has_int32_bytewidth())
        reading->bytewidth = data->int32_bytewidth();
      reading->duration = data->int32_duration();
      break;
    }
    case proto::FRAME_TYPE_EOF:
      if (!frame.has_msg_frame_eof()) {
        reading->kind = TTSFrameReading::Kind::kEofWithoutMessage;
        break;
      }
      reading->kind = TTSFrameReading::Kind::kEof;
      reading->status = frame.msg_frame_eof().int32_status();
      reading->errmsg = frame.msg_frame_eof().str_errmsg();
      break;
    case proto::FRAME_TYPE_SENSITIVE:
      reading->kind = TTSFrameReading::Kind::kSensitive;
      break;
    case proto::FRAME_TYPE_THINK:
      reading->kind = TTSFrameReading::Kind::kThink;
      break;
    default:
      reading->kind = TTSFrameReading::Kind::kOther;
      break;
  }
  return true;
}

TTSSeqStep StepTTSSeq(int32_t last_seq, uint64_t seq) {
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  TTSSeqStep step;
  const int64_t next = static_cast<int64_t>(std::max(last_seq, -1)) + 1;
  if (seq > static_cast<uint64_t>(next) && next <= kMax) {
    step.lost = true;
    step.from = static_cast<int32_t>(next);
    step.to = static_cast<int32_t>(std::min<uint64_t>(seq - 1, kMax));
  }
  step.last_seq = static_cast<int32_t>(std::min<uint64_t>(seq, kMax));
  return step;
}

}  // namespace kevda::av
