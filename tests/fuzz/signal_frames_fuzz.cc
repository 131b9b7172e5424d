// The long connection's cutting of frames out of the bytes its socket reads
// (an 8-byte prefix: magic 0x86BB, head length, body length; then the head
// and the body), held against a plain model that walks the whole stream.
//
// Input: one byte n, then n % 32 bytes that say where the stream is split
// into reads (each byte one read's length: below 128 up to 128 bytes, above
// it multiples of 32, so that a read may hold many frames or a piece of
// one), then the stream.
//
// Contract: whatever the reads, the frames delivered are the model's, in
// order, each the stream's bytes at its offset (nothing from before or past
// what was read); a bad frame (no magic, a body over the bound, a head that
// does not parse) is refused after the same frames, with nothing kept, and
// the next frame is cut afresh; an incomplete tail stays buffered, exactly;
// the buffer is compacted at most once per read and moves no more bytes
// than the reads brought.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frame_stream_fuzz.h"
#include "fuzz_check.h"
#include "fuzz_input.h"
#include "kevda/signal/packet_header.h"
#include "kevda/signal/packet_processor.h"
#include "kevda/signal/packet_recorder_for_test.h"

namespace signal_frames_fuzz {

using kevda::signal::kFramePrefixSize;
using kevda::signal::kMaxReceivedBodyLength;
using kevda::signal::PacketHeader;
using kevda::signal::PacketProcessor;

using Frame = kevda::test::DeliveredPacket;

// What the stream holds, read whole with nothing but its definition.
struct Model {
  std::vector<Frame> frames;
  std::vector<size_t> offsets;
  bool refused = false;
  size_t tail = 0;  // bytes of an incomplete frame at the end
};

uint64_t Big(std::string_view s, size_t at, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i)
    v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  return v;
}

Model Walk(std::string_view stream) {
  Model m;
  size_t at = 0;
  while (stream.size() - at >= kFramePrefixSize) {
    const uint64_t magic = Big(stream, at, 2);
    const uint64_t head = Big(stream, at + 2, 2);
    const uint64_t body = Big(stream, at + 4, 4);
    if (magic != 0x86BB || body > kMaxReceivedBodyLength) {
      m.refused = true;
      return m;
    }
    const uint64_t length = kFramePrefixSize + head + body;
    if (stream.size() - at < length)
      break;
    PacketHeader header;
    if (!header.Parse(
            std::string(stream.substr(at + kFramePrefixSize, head)))) {
      m.refused = true;
      return m;
    }
    m.frames.push_back(
        {header.status(), header.cmd_type(), header.cmd(), header.msg_id(),
         header.need_ack(),
         std::string(stream.substr(at + kFramePrefixSize + head, body)),
         std::string(stream.substr(at, length))});
    m.offsets.push_back(at);
    at += length;
  }
  m.tail = stream.size() - at;
  return m;
}

// The reads the plan makes of the stream; the last takes the rest.
std::vector<std::string_view> Reads(std::string_view stream,
                                    std::string_view plan) {
  std::vector<std::string_view> reads;
  size_t at = 0;
  for (char c : plan) {
    if (at >= stream.size())
      break;
    const auto b = static_cast<uint8_t>(c);
    size_t length = b < 128 ? b + 1u : (b - 127u) * 32u;
    if (length > stream.size() - at)
      length = stream.size() - at;
    reads.push_back(stream.substr(at, length));
    at += length;
  }
  if (at < stream.size())
    reads.push_back(stream.substr(at));
  return reads;
}

void Check(std::string_view stream,
           const std::vector<std::string_view>& reads,
           const Model& model) {
  kevda::test::PacketRecorder recorder;
  PacketProcessor processor(&recorder);
  bool ok = true;
  size_t fed = 0;
  size_t calls = 0;
  for (std::string_view read : reads) {
    // Each read in a buffer of its own size, so that a read past it is a
    // read past the allocation.
    ok = processor.DoParseLoop(std::string(read));
    ++calls;
    fed += read.size();
    FUZZ_CHECK(processor.compactions() <= calls,
               "at most one compaction per read");
    FUZZ_CHECK(processor.bytes_moved() <= fed,
               "compacting moves no more than was read");
    if (!ok)
      break;
  }
  FUZZ_CHECK(ok == !model.refused, "the verdict does not depend on the reads");
  FUZZ_CHECK(recorder.packets == model.frames,
             "the frames do not depend on the reads");
  for (size_t i = 0; i < recorder.packets.size(); ++i) {
    const std::string& f = recorder.packets[i].frame;
    FUZZ_CHECK(stream.substr(model.offsets[i], f.size()) == f,
               "a frame is the stream's bytes at its offset");
  }
  if (!ok) {
    FUZZ_CHECK(processor.buffered_size() == 0, "a refusal keeps nothing");
    // The stream starts afresh: an empty frame is cut on its own.
    const std::string fresh = PacketProcessor::BuildPrefix(0, 0);
    FUZZ_CHECK(processor.DoParseLoop(fresh), "a fresh frame is taken");
    FUZZ_CHECK(recorder.packets.size() == model.frames.size() + 1 &&
                   recorder.packets.back().frame == fresh,
               "after a refusal the next frame is cut from its start");
  } else {
    FUZZ_CHECK(fed == stream.size(), "every read was taken");
    FUZZ_CHECK(processor.buffered_size() == model.tail,
               "an incomplete frame stays buffered, exactly");
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietFrameLogs();
  fuzz::Input input(data, size);
  const std::string plan = fuzz::TakePlan(input, 32);
  const std::string_view stream = input.Rest();
  if (stream.empty())
    return 0;
  const Model model = Walk(stream);
  // Whole, as the plan says, and a byte at a time (for short streams).
  Check(stream, {stream}, model);
  Check(stream, Reads(stream, plan), model);
  if (stream.size() <= 2048) {
    std::vector<std::string_view> bytes;
    for (size_t i = 0; i < stream.size(); ++i)
      bytes.push_back(stream.substr(i, 1));
    Check(stream, bytes, model);
  }
  return 0;
}

}  // namespace signal_frames_fuzz
