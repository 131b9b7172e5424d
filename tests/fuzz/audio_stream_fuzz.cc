// The read-aloud audio engine's format detection and decode step over the
// bytes of a source: the canonical WAV header and its samples, ADTS headers
// and the AAC frames behind them.
//
// Contract: the format is known only when the first read is longer than the
// WAV header; what is decoded (the samples and the stream's layout) is the
// same whether the source arrives in one piece or in reads of any size, as
// it does while its cache file is still being written; the decoder never
// runs past its input and never hands out more samples than fit.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_input.h"
#include "kevda/platform/desktop/av/linux/audio_stream_decoder.h"

namespace audio_stream_fuzz {

using namespace kevda::audio;  // NOLINT: the decoder's names

constexpr size_t kCapacity = 16384;

struct Decoded {
  StreamFormat format = kFormatUnknown;
  bool opened = false;
  int32_t channels = 0;
  uint32_t rate = 0;
  std::vector<int16_t> samples;
};

void Check(const DecodeContext& context) {
  FUZZ_CHECK(
      context.readCursor >= 0 &&
          static_cast<size_t>(context.readCursor) <= context.input.size(),
      "the decoder stays inside its input");
}

// Feeds `stream` in reads of `piece` bytes (0: all at once), decoding after
// each read as the decode thread does.
Decoded Run(const uint8_t* stream, size_t size, size_t piece) {
  Decoded out;
  if (piece == 0)
    piece = size;
  // The first read decides the format, as it is at most one read long.
  const size_t first = std::min(size, std::max<size_t>(piece, 1));
  out.format = DetectFormat(stream, first);
  if (first < kWavHeaderSize)
    FUZZ_CHECK(out.format == kFormatUnknown, "a short first read is no format");
  if (out.format == kFormatUnknown)
    return out;
  // Detection is a matter of the first bytes only.
  FUZZ_CHECK(DetectFormat(stream, size) == out.format,
             "more bytes do not change the verdict");
  DecodeContext context;
  std::vector<int16_t> buffer(kCapacity);
  size_t fed = 0;
  auto feed = [&] {
    const size_t n = std::min(piece, size - fed);
    context.Append(stream + fed, n);
    fed += n;
  };
  feed();
  if (out.format == kFormatWav) {
    if (!context.OpenWav())
      return out;
    FUZZ_CHECK(context.channels > 0 && context.sampleRate > 0,
               "an opened WAV has a layout");
  } else if (!context.OpenAac()) {
    return out;
  }
  out.opened = true;
  out.channels = context.channels;
  out.rate = context.sampleRate;
  for (;;) {
    for (;;) {
      size_t count = 0;
      if (out.format == kFormatWav) {
        const size_t frames = context.ReadWavFrames(
            buffer.data(), kCapacity / static_cast<size_t>(context.channels));
        if (frames == 0)
          break;
        count = frames * static_cast<size_t>(context.channels);
      } else {
        StreamInfo info;
        const int32_t result =
            context.DecodeAacFrame(buffer.data(), buffer.size(), &info);
        Check(context);
        if (result == kAacNotEnoughBits)
          break;
        if (result != kAacOk)
          continue;
        FUZZ_CHECK(info.channels > 0 && info.frame_size > 0 &&
                       static_cast<size_t>(info.channels) * info.frame_size <=
                           kCapacity,
                   "a decoded frame fits and has a layout");
        count = static_cast<size_t>(info.channels) * info.frame_size;
        if (out.channels == 0) {
          out.channels = info.channels;
          out.rate = static_cast<uint32_t>(info.sample_rate);
        }
      }
      Check(context);
      out.samples.insert(out.samples.end(), buffer.begin(),
                         buffer.begin() + static_cast<ptrdiff_t>(count));
    }
    if (fed == size)
      break;
    feed();
  }
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  // Reads of 1 to 4096 bytes, never shorter than a WAV header for the first.
  const size_t piece = std::max<size_t>(
      kWavHeaderSize + 1, (size_t{input.Byte()} << 4 | input.Byte() >> 4) + 1);
  const std::string_view rest = input.Rest();
  const auto* stream = reinterpret_cast<const uint8_t*>(rest.data());
  const Decoded whole = Run(stream, rest.size(), 0);
  const Decoded pieces = Run(stream, rest.size(), piece);
  if (rest.size() < kWavHeaderSize)
    return 0;
  FUZZ_CHECK(whole.format == pieces.format, "the same format");
  FUZZ_CHECK(whole.opened == pieces.opened, "the same opening");
  FUZZ_CHECK(whole.channels == pieces.channels && whole.rate == pieces.rate,
             "the same layout");
  FUZZ_CHECK(whole.samples == pieces.samples, "the same samples");
  return 0;
}

}  // namespace audio_stream_fuzz
