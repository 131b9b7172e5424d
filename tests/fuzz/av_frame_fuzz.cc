// One audio/video frame as the voice service sends it: the whole payload of
// one SDK data frame, parsed into a Frame.
//
// Contract: the verdict and what is read do not depend on whether the bytes
// arrive in one buffer or in pieces; a frame that parses serializes to as
// many bytes as it says, and those bytes parse again and serialize to the
// same bytes (unrecognised fields included). Bytes are compared, not fields:
// a float may be NaN.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "google/protobuf/io/zero_copy_stream_impl_lite.h"
#include "google/protobuf/stubs/logging.h"
#include "kevda/av/protocol/vosket_tavelin.pb.h"

namespace {

using halvenor::vosket::tavelin::Frame;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A debug runtime logs every text field that is not UTF-8; the fuzzer
  // would measure the logger.
  static const bool quiet = (google::protobuf::SetLogHandler(nullptr), true);
  (void)quiet;

  Frame whole;
  const bool parsed = whole.ParseFromArray(data, static_cast<int>(size));

  // Piece sizes from 1 to 16, taken from the input so that each is tried.
  const int piece = size == 0 ? 1 : 1 + data[size - 1] % 16;
  google::protobuf::io::ArrayInputStream in(data, static_cast<int>(size),
                                            piece);
  Frame pieces;
  FUZZ_CHECK(pieces.ParseFromZeroCopyStream(&in) == parsed,
             "the verdict does not depend on the pieces");
  if (!parsed)
    return 0;

  const std::string once = whole.SerializeAsString();
  FUZZ_CHECK(whole.ByteSizeLong() == once.size(),
             "the frame serializes to the size it computes");
  FUZZ_CHECK(pieces.SerializeAsString() == once,
             "the pieces read the same frame");

  Frame again;
  FUZZ_CHECK(again.ParseFromString(once), "a serialized frame parses");
  FUZZ_CHECK(again.uint32_type() == whole.uint32_type(),
             "the type survives the round trip");
  FUZZ_CHECK(again.SerializeAsString() == once,
             "a serialized frame serializes to the same bytes");
  return 0;
}
