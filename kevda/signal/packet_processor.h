// The long-connection frame: an 8-byte big-endian prefix (magic 0x86BB, head
// length H as 16 bits, body length B as 32 bits), the serialized Head, then
// the body. Pack makes one frame; DoParseLoop cuts a received byte stream
// into frames and hands each to the delegate.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace kevda::signal {

// The magic the server writes at the start of every frame.
inline constexpr uint16_t kFrameMagic = 0x86BB;
inline constexpr size_t kFramePrefixSize = 8;
// The largest body a received frame may declare. Bodies of this protocol are
// small messages; a larger declaration is a broken stream or a hostile peer,
// and waiting for it would buffer up to 4 GiB.
inline constexpr uint32_t kMaxReceivedBodyLength = 16u * 1024 * 1024;

class PacketProcessor {
 public:
  class Delegate {
   public:
    virtual ~Delegate() = default;
    // One complete frame: its head's fields, the body, and the whole frame
    // (prefix included). Runs inside DoParseLoop, before the frame leaves
    // the buffer; must not call Unpack or DoParseLoop.
    virtual void OnPacket(int32_t status,
                          uint32_t cmd_type,
                          const std::string& cmd,
                          const std::string& msg_id,
                          bool need_ack,
                          const std::string& body,
                          const std::string& frame) = 0;
  };

  // `delegate` is not owned and may be null (frames are then cut and
  // dropped).
  static std::unique_ptr<PacketProcessor> Create(Delegate* delegate);

  explicit PacketProcessor(Delegate* delegate);
  virtual ~PacketProcessor();
  PacketProcessor(const PacketProcessor&) = delete;
  PacketProcessor& operator=(const PacketProcessor&) = delete;

  // Builds one frame into `out` (replacing it). False, `out` unchanged, when
  // the head or the body is too long for the prefix. Touches no state of the
  // processor: may run on any thread, also during DoParseLoop.
  bool Pack(uint32_t cmd_type,
            uint32_t seq_no,
            const std::string& cmd,
            const std::string& msg_id,
            const std::string& module,
            const std::string& body,
            std::string* out) const;

  static std::string BuildPrefix(uint16_t head_length, uint32_t body_length);

  // Received bytes; the same as DoParseLoop.
  bool Unpack(const std::string& data);
  // Appends `data` and delivers every complete frame in order. True when all
  // complete frames were delivered (an incomplete tail stays buffered);
  // false for empty input, or for a frame that is no frame (a head that does
  // not parse, a prefix without the magic, a body declared over
  // kMaxReceivedBodyLength), after which the buffer is empty. Calls must not
  // overlap.
  bool DoParseLoop(const std::string& data);

  // Bytes received and not yet cut into frames.
  size_t buffered_size() const { return buffer_.size(); }
  // How often cut frames were dropped from the front of the buffer, and how
  // many bytes that moved: at most once per read, and never more bytes than
  // the reads brought.
  uint64_t compactions() const { return compactions_; }
  uint64_t bytes_moved() const { return bytes_moved_; }

 private:
  std::string buffer_;
  uint64_t compactions_ = 0;
  uint64_t bytes_moved_ = 0;
  Delegate* delegate_;
};

}  // namespace kevda::signal
