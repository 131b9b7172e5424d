// The mock socket server's frames as they arrive, cut in arbitrary pieces.
//
// Contract: cutting the input in any split gives the same frames as cutting
// it whole; every frame cut is one that MakeMockFrame would write back to
// the same bytes; what stays buffered is shorter than one whole frame; a
// frame above the size limit stops the cutting and is never delivered.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "kevda/mock/mock_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kevda::mock::CutMockFrames;
  using kevda::mock::MockFrame;
  if (size < 1)
    return 0;
  // The first byte picks where the input is split into two arrivals.
  const size_t split = size > 1 ? data[0] % size : 0;
  const uint8_t* bytes = data + 1;
  const size_t length = size - 1;

  std::vector<uint8_t> whole(bytes, bytes + length);
  std::vector<MockFrame> whole_frames;
  const bool whole_ok = CutMockFrames(whole, whole_frames);

  std::vector<uint8_t> pieces(bytes, bytes + std::min(split, length));
  std::vector<MockFrame> piece_frames;
  bool pieces_ok = CutMockFrames(pieces, piece_frames);
  if (pieces_ok) {
    pieces.insert(pieces.end(), bytes + std::min(split, length),
                  bytes + length);
    pieces_ok = CutMockFrames(pieces, piece_frames);
  }
  FUZZ_CHECK(whole_ok == pieces_ok, "a split changed the verdict");
  FUZZ_CHECK(whole_frames.size() == piece_frames.size(),
             "a split changed the frames");
  size_t offset = 0;
  for (size_t i = 0; i < whole_frames.size(); ++i) {
    const MockFrame& frame = whole_frames[i];
    FUZZ_CHECK(frame.type == piece_frames[i].type &&
                   frame.body == piece_frames[i].body,
               "a split changed a frame");
    const auto written = kevda::mock::MakeMockFrame(
        frame.type, frame.body.data(), frame.body.size());
    FUZZ_CHECK(written.size() <= kevda::mock::kMaxMockFrameSize,
               "a frame over the limit was delivered");
    FUZZ_CHECK(offset + written.size() <= length &&
                   std::equal(written.begin(), written.end(), bytes + offset),
               "a frame is not the bytes it came from");
    offset += written.size();
  }
  FUZZ_CHECK(whole.size() == length - offset, "bytes lost or invented");
  if (whole_ok && whole.size() >= 8) {
    const uint32_t body = whole[4] | (whole[5] << 8) | (whole[6] << 16) |
                          (static_cast<uint32_t>(whole[7]) << 24);
    FUZZ_CHECK(8ull + body > whole.size(), "a whole frame was left behind");
  }
  return 0;
}
