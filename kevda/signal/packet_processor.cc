#include "kevda/signal/packet_processor.h"

#include "base/log/log_writer.h"
#include "kevda/signal/packet_header.h"

namespace kevda::signal {

namespace {

uint32_t ReadBig(const std::string& s, size_t offset, size_t width) {
  uint32_t value = 0;
  for (size_t i = 0; i < width; ++i) {
    value = (value << 8) | static_cast<uint8_t>(s[offset + i]);
  }
  return value;
}

}  // namespace

std::unique_ptr<PacketProcessor> PacketProcessor::Create(Delegate* delegate) {
  return std::make_unique<PacketProcessor>(delegate);
}

PacketProcessor::PacketProcessor(Delegate* delegate) : delegate_(delegate) {}

PacketProcessor::~PacketProcessor() = default;

bool PacketProcessor::Pack(uint32_t cmd_type,
                           uint32_t seq_no,
                           const std::string& cmd,
                           const std::string& msg_id,
                           const std::string& module,
                           const std::string& body,
                           std::string* out) const {
  PacketHeader header;
  const std::string head =
      header.Serialize(cmd_type, seq_no, cmd, msg_id, module);
  if (head.size() >= 65536) {
    KLOG(1) << "[Signal] [PB parser] head length overflow";
    return false;
  }
  if (static_cast<uint64_t>(body.size()) >= (uint64_t{1} << 32)) {
    KLOG(1) << "[Signal] [PB parser] body length overflow";
    return false;
  }
  KLOG(6) << "[Signal] [PB parser] head length:" << head.size()
          << ",body length:" << body.size();
  std::string frame = BuildPrefix(static_cast<uint16_t>(head.size()),
                                  static_cast<uint32_t>(body.size()));
  frame.reserve(kFramePrefixSize + head.size() + body.size());
  frame += head;
  frame += body;
  *out = std::move(frame);
  return true;
}

std::string PacketProcessor::BuildPrefix(uint16_t head_length,
                                         uint32_t body_length) {
  std::string prefix(kFramePrefixSize, '\0');
  prefix[0] = static_cast<char>(kFrameMagic >> 8);
  prefix[1] = static_cast<char>(kFrameMagic & 0xff);
  prefix[2] = static_cast<char>(head_length >> 8);
  prefix[3] = static_cast<char>(head_length & 0xff);
  for (int i = 0; i < 4; ++i) {
    prefix[4 + i] = static_cast<char>((body_length >> (24 - 8 * i)) & 0xff);
  }
  return prefix;
}

bool PacketProcessor::Unpack(const std::string& data) {
  return DoParseLoop(data);
}

bool PacketProcessor::DoParseLoop(const std::string& data) {
  if (data.empty()) {
    KLOG(3) << "[Signal] [PB parser] Empty message received!";
    return false;
  }
  buffer_ += data;
  // Frames are cut at a moving offset and the buffer is compacted once, when
  // this read is done: erasing each frame from the front would move the
  // whole rest per frame, and a read of many small frames would cost the
  // square of its length.
  size_t at = 0;
  const auto refuse = [this] {
    KLOG(3) << "[Signal] [PB parser] parse error, reset and ignore packet";
    buffer_.clear();
    return false;
  };
  while (buffer_.size() - at >= kFramePrefixSize) {
    const uint32_t magic = ReadBig(buffer_, at, 2);
    const uint64_t head_length = ReadBig(buffer_, at + 2, 2);
    const uint64_t body_length = ReadBig(buffer_, at + 4, 4);
    // Checked before waiting for the rest, so a stream that is no frame (or
    // declares a huge body) is dropped at once instead of buffered.
    if (magic != kFrameMagic || body_length > kMaxReceivedBodyLength) {
      KLOG(3) << "[Signal] [PB parser] bad frame prefix, magic:" << magic
              << ", body length:" << body_length;
      return refuse();
    }
    const uint64_t frame_length = kFramePrefixSize + head_length + body_length;
    if (buffer_.size() - at < frame_length)
      break;

    PacketHeader header;
    if (!header.Parse(buffer_.substr(at + kFramePrefixSize, head_length)))
      return refuse();
    if (delegate_) {
      const std::string body =
          buffer_.substr(at + kFramePrefixSize + head_length, body_length);
      const std::string frame = buffer_.substr(at, frame_length);
      delegate_->OnPacket(header.status(), header.cmd_type(), header.cmd(),
                          header.msg_id(), header.need_ack(), body, frame);
    }
    at += frame_length;
  }
  if (at > 0) {
    // Only the incomplete tail moves, and it came with this read.
    ++compactions_;
    bytes_moved_ += buffer_.size() - at;
    buffer_.erase(0, at);
  }
  return true;
}

}  // namespace kevda::signal
