// The speech-recognition service's replies as the receive device puts them
// out: the whole payload of one frame, read and handed to the delegate.
//
// Contract: bytes that are no frame are refused and tell the delegate
// nothing; a frame tells it at most one thing, and only what the frame is
// by its type and reply kind (an intermediate or final result of a data
// frame, the end of a stream that carries its message), with the server's
// text, session and numbers as they came, byte for byte; the same frame
// read again tells the same.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "fuzz_check.h"
#include "google/protobuf/stubs/logging.h"
#include "kevda/av/asr_message_manager.h"
#include "kevda/av/protocol/vosket_tavelin.pb.h"

namespace asr_reply_fuzz {

namespace proto = ::halvenor::vosket::tavelin;

// Every call as one line of its values; texts keep their bytes.
struct Heard : kevda::av::ASRMessageDelegate {
  void OnIntermediateMessageRecv(const std::string& text,
                                 uint32_t cost_ms) override {
    calls.push_back("intermediate|" + text + "|" + std::to_string(cost_ms));
  }
  void OnFinalMessageRecv(const std::string& text,
                          uint32_t cost_ms,
                          int32_t backend_status,
                          const std::string& session) override {
    calls.push_back("final|" + text + "|" + std::to_string(cost_ms) + "|" +
                    std::to_string(backend_status) + "|" + session);
  }
  void OnEof(int32_t status,
             const std::string& message,
             const std::string& session) override {
    calls.push_back("eof|" + std::to_string(status) + "|" + message + "|" +
                    session);
  }
  std::vector<std::string> calls;
};

// What the frame says to the delegate, from its fields.
std::vector<std::string> Expected(const proto::Frame& frame) {
  if (frame.uint32_type() == proto::FRAME_TYPE_EOF) {
    if (!frame.has_msg_frame_eof())
      return {};
    const proto::FrameEOF& eof = frame.msg_frame_eof();
    return {"eof|" + std::to_string(eof.int32_status()) + "|" +
            eof.str_errmsg() + "|" + eof.str_session_id()};
  }
  if (frame.uint32_type() != proto::FRAME_TYPE_DATA)
    return {};
  const proto::FrameData& data = frame.msg_frame_data();
  const std::string cost = std::to_string(data.uint32_cost_ms());
  if (data.uint32_codec_type() == proto::FRAME_REPLY_TYPE_INTERMEDIATE)
    return {"intermediate|" + data.bytes_data() + "|" + cost};
  if (data.uint32_codec_type() == proto::FRAME_REPLY_TYPE_FINAL) {
    return {"final|" + data.bytes_data() + "|" + cost + "|" +
            std::to_string(data.int32_backend_status()) + "|" +
            data.str_session_id()};
  }
  return {};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  // Lines would queue in memory with no logger running; the protobuf
  // runtime would log every text field that is not UTF-8.
  static const bool quiet = (base::log::SetLogLevel(-1),
                             google::protobuf::SetLogHandler(nullptr), true);
  (void)quiet;
  const uint32_t length = static_cast<uint32_t>(size);
  proto::Frame frame;
  const bool parses = frame.ParseFromArray(bytes, static_cast<int>(size));

  Heard heard;
  const bool read = kevda::av::ReadAsrReply(bytes, length, &heard);
  FUZZ_CHECK(read == parses, "a reply is read exactly when it is a frame");
  if (!read) {
    FUZZ_CHECK(heard.calls.empty(), "a refused reply tells nothing");
    return 0;
  }
  FUZZ_CHECK(heard.calls == Expected(frame),
             "the delegate hears what the frame says, as it came");

  Heard again;
  FUZZ_CHECK(kevda::av::ReadAsrReply(bytes, length, &again) &&
                 again.calls == heard.calls,
             "the same frame tells the same");
  // Without a delegate the frame is read all the same.
  FUZZ_CHECK(kevda::av::ReadAsrReply(bytes, length, nullptr),
             "a frame is read without a delegate");
  return 0;
}

}  // namespace asr_reply_fuzz
