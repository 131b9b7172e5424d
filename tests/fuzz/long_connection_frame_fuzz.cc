// The long connection's received byte stream (frames of an 8-byte prefix, a
// protobuf head and a body) and the bodies the client parses from it.
//
// Input: one byte n, then n bytes that say how to cut the rest into
// deliveries (fuzz::ForEachPiece), then the stream.
//
// Contract: the frames delivered and the verdict do not depend on how the
// stream is cut; the delivered frames are the stream's leading bytes, each
// with the magic and exactly the length its prefix declares; nothing stays
// buffered after a refusal, and never more than one frame of the largest
// accepted size; a body that parses as one of the client's messages
// serializes back to a message that parses the same.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "frame_stream_fuzz.h"
#include "fuzz_check.h"
#include "fuzz_input.h"
#include "google/protobuf/util/field_comparator.h"
#include "google/protobuf/util/message_differencer.h"
#include "kevda/protocol/project/project_update.pb.h"
#include "kevda/protocol/user_assets/get_user_tts_tones.pb.h"
#include "kevda/signal/packet_processor.h"
#include "kevda/signal/packet_recorder_for_test.h"
#include "kevda/signal/pb/proto/conn_common.pb.h"

namespace long_connection_frame_fuzz {

using kevda::signal::PacketProcessor;

using Frame = kevda::test::DeliveredPacket;
using kevda::test::PacketRecorder;

template <typename M>
void RoundTrip(const std::string& bytes) {
  M message;
  if (!message.ParseFromString(bytes))
    return;
  std::string again;
  FUZZ_CHECK(message.SerializeToString(&again), "a parsed body serializes");
  M back;
  FUZZ_CHECK(back.ParseFromString(again), "a serialized body parses");
  // A float field may carry a NaN (a tone's speed, say), which is unequal to
  // itself: a NaN that reads back as a NaN reads back the same.
  google::protobuf::util::DefaultFieldComparator fields;
  fields.set_treat_nan_as_equal(true);
  google::protobuf::util::MessageDifferencer differencer;
  differencer.set_field_comparator(&fields);
  FUZZ_CHECK(differencer.Compare(message, back), "a body reads back the same");
}

void Bodies(const std::string& bytes) {
  RoundTrip<vrpc::tavelin::conn_common::AuthBindRsp>(bytes);
  RoundTrip<vrpc::tavelin::conn_common::PingRsp>(bytes);
  RoundTrip<vrpc::tavelin_conn::push::ProjectUpdatePush>(bytes);
  RoundTrip<vrpc::tavelin_conn::user_assets::GetUserTTSTonesRsp>(bytes);
}

uint64_t DeclaredLength(const std::string& frame) {
  const auto b = [&](size_t i) { return uint64_t{uint8_t(frame[i])}; };
  return 8 + ((b(2) << 8) | b(3)) +
         ((b(4) << 24) | (b(5) << 16) | (b(6) << 8) | b(7));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietFrameLogs();
  fuzz::Input input(data, size);
  const std::string plan = fuzz::TakePlan(input, 64);
  const std::string stream(input.Rest());
  Bodies(stream);
  if (stream.empty())
    return 0;

  PacketRecorder whole;
  auto whole_processor = PacketProcessor::Create(&whole);
  const bool whole_ok = whole_processor->DoParseLoop(stream);

  PacketRecorder pieces;
  auto pieces_processor = PacketProcessor::Create(&pieces);
  bool pieces_ok = true;
  size_t fed = 0;
  fuzz::ForEachPiece(stream, plan, [&](std::string_view piece) {
    if (!pieces_ok)
      return;
    pieces_ok = pieces_processor->DoParseLoop(std::string(piece));
    fed += piece.size();
  });
  FUZZ_CHECK(!pieces_ok || fed == stream.size(), "every byte was fed");

  FUZZ_CHECK(whole_ok == pieces_ok, "the verdict does not depend on the cuts");
  FUZZ_CHECK(whole.packets == pieces.packets,
             "the frames do not depend on the cuts");

  size_t at = 0;
  for (const Frame& f : whole.packets) {
    FUZZ_CHECK(stream.compare(at, f.frame.size(), f.frame) == 0,
               "frames are the stream's leading bytes, in order");
    FUZZ_CHECK(uint8_t(f.frame[0]) == 0x86 && uint8_t(f.frame[1]) == 0xbb,
               "a delivered frame has the magic");
    FUZZ_CHECK(DeclaredLength(f.frame) == f.frame.size(),
               "a frame is as long as its prefix says");
    FUZZ_CHECK(f.frame.compare(f.frame.size() - f.body.size(), f.body.size(),
                               f.body) == 0,
               "the body ends the frame");
    at += f.frame.size();
    Bodies(f.body);
  }
  for (const auto* p : {whole_processor.get(), pieces_processor.get()}) {
    if (!whole_ok) {
      FUZZ_CHECK(p->buffered_size() == 0, "a refusal empties the buffer");
    } else {
      FUZZ_CHECK(p->buffered_size() == stream.size() - at,
                 "what is not delivered stays buffered");
      FUZZ_CHECK(
          p->buffered_size() <
              8 + 65535 + uint64_t{kevda::signal::kMaxReceivedBodyLength},
          "no more than one frame is buffered");
    }
  }
  return 0;
}

}  // namespace long_connection_frame_fuzz
