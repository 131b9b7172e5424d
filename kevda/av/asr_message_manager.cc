/*
 * Turns calls from a speech-recognition handler into protobuf frames for the send device, and
 * parsed frames from the receive device into delegate calls. On the way out, a Send method takes
 * the mutex, an Encode method builds the bytes, and SendLocked passes them on within that same
 * lock. On the way in, OnOutputMediaframe filters by device id and ReadAsrReply, which uses no
 * manager state, picks the delegate call. A session runs SendConfigure, SendMediaData for its
 * chunks, then SendClose; Reset has to come between sessions if numbering is to restart, since
 * none of the other calls does that.
 */
#include "kevda/av/asr_message_manager.h"

#include <climits>
#include <string_view>
#include <utility>

#include "base/log/log_writer.h"
#include "base/log/outside_text.h"
#include "kevda/av/protocol/vosket_tavelin.pb.h"
#include "kevda/av/vomrex_opus_encoder.h"
#include "kevda/framework/interfaces/network_config.h"
#include "kevda/framework/runtime/service_accessors.h"

namespace kevda::av {
namespace {

namespace proto = ::halvenor::vosket::tavelin;

constexpr char kAsrOpusSwitchKey[] = "media.asr.opus_enc_switch";

// A reply's level-6 line names its text's length; the text, which is what
// the user said, goes to level 7.
void AsrLogReply(int level,
                 const char* what,
                 const proto::FrameData& data,
                 const std::string& text) {
  // The level is the caller's, so a reply of unknown kind can be logged at 1 while the expected
  // kinds stay at 6.
  KLOG_WITH(level, __FILE_NAME__, ::base::log::PrintLog)
      << "[asr message manager] onrecv " << what
      << " message, seq = " << static_cast<uint64_t>(data.uint64_seq())
      << ", data length = " << static_cast<uint64_t>(text.size())
      << ", extra_info = " << base::log::OutsideTextForLog(data.str_extrainfo())
      << ", voice_id = " << base::log::OutsideTextForLog(data.str_voice_id())
      << ", backend_status = " << data.int32_backend_status();
  KLOG(7) << "[asr message manager] onrecv " << what
          << " message, seq = " << static_cast<uint64_t>(data.uint64_seq())
          << ", data = " << base::log::OutsideTextForLog(text);
}

}  // namespace

bool IsOpusEncEnabled() {
  NetworkConfigReader* config = QueryNetworkConfigReader();
  return config != nullptr && config->GetBool(kAsrOpusSwitchKey, false);
}

ASRMessageManager::ASRMessageManager() = default;

// Once ReleaseDevices has run, this second call finds nothing held and returns ahead of the looper
// check, which lets the destructor run on another looper.
ASRMessageManager::~ASRMessageManager() {
  ReleaseDevices();
}

void ASRMessageManager::SetDelegate(ASRMessageDelegate* delegate) {
  CHECK_ON_LOOPER(checker_, "SetDelegate");
  delegate_ = delegate;
}

void ASRMessageManager::SetSendDevice(
    std::shared_ptr<VomrexExtDeviceHandler> device) {
  CHECK_ON_LOOPER(checker_, "SetSendDevice");
  // The new device gets its delegate before it is stored, so a SendMediaData on the file looper
  // can't pick up a device that has none yet.
  if (device)
    device->set_delegate(this);
  std::shared_ptr<VomrexExtDeviceHandler> old;
  {
    std::lock_guard lock(mutex_);
    old = std::exchange(send_device_, std::move(device));
  }
  // Setting the device already held must not clear the delegate just given to it, hence the
  // comparison. The old device is detached, and its reference dropped, after the mutex is
  // released.
  if (old && old != send_device_)
    old->set_delegate(nullptr);
}

void ASRMessageManager::SetRecvDevice(
    std::shared_ptr<VomrexExtDeviceHandler> device) {
  CHECK_ON_LOOPER(checker_, "SetRecvDevice");
  if (device)
    device->set_delegate(this);
  if (recv_device_ && recv_device_ != device)
    recv_device_->set_delegate(nullptr);
  recv_device_ = std::move(device);
}

void ASRMessageManager::ReleaseDevices() {
  std::shared_ptr<VomrexExtDeviceHandler> send;
  {
    std::lock_guard lock(mutex_);
    send = std::move(send_device_);
    send_device_.reset();
  }
  // This return has to stay ahead of the looper check: with no device held, the call is a no-op
  // allowed on whichever thread drops the manager.
  if (!send && !recv_device_)
    return;
  CHECK_ON_LOOPER(checker_, "ReleaseDevices");
  if (send)
    send->set_delegate(nullptr);
  if (recv_device_)
    recv_device_->set_delegate(nullptr);
  recv_device_.reset();
}

// ---- Frames out -------------------------------------------------------------

int ASRMessageManager::SendConfigure(const ASRConfigureParam& param) {
  CHECK_ON_LOOPER(checker_, "SendConfigure");
  const bool opus = IsOpusEncEnabled();
  std::lock_guard lock(mutex_);
  // Replaces whatever encoder an earlier session left, with null meaning PCM. The choice and the
  // configure frame share one lock, so no audio chunk can slip between them. The choice stands
  // even if the send below fails.
  encoder_ =
      opus ? OpusEncoderFactory::GetInstance()->CreateEncoder() : nullptr;
  KLOG(6) << "[asr message manager] enable_opus_enc = " << opus
          << " opus_encoder_ = " << static_cast<const void*>(encoder_.get());
  return SendLocked(EncodeConfigure(param));
}

int ASRMessageManager::SendMediaData(const char* data, int32_t size) {
  // An empty data frame is the end marker: audio without bytes is refused
  // rather than sent as one.
  if (data == nullptr || size <= 0) {
    KLOG(1) << "[asr message manager] no audio to send, size = " << size;
    return -1;
  }
  // Numbering, encoding and sending stay under one lock, so frames reach the device in the order
  // of their numbers.
  std::lock_guard lock(mutex_);
  return SendLocked(EncodeMediaData(data, size));
}

int ASRMessageManager::SendClose() {
  CHECK_ON_LOOPER(checker_, "SendClose");
  std::lock_guard lock(mutex_);
  // The end marker of a session never carries the codec's description.
  encoder_.reset();
  const std::string frame = EncodeClose();
  KLOG(6) << "[asr message manager] send close";
  return SendLocked(frame);
}

// Only the counter goes back; encoder and devices stay. Without this call, a session of three
// chunks uses 0, 1, 2 and 3 for its end marker, and the next session's first chunk is 4.
void ASRMessageManager::Reset() {
  CHECK_ON_LOOPER(checker_, "Reset");
  KLOG(6) << "[asr message manager] reset";
  std::lock_guard lock(mutex_);
  next_seq_ = 0;
}

int ASRMessageManager::SendLocked(const std::string& frame) {
  // SerializeAsString answers an empty string when it fails, which is what the empty check
  // catches. The frame was built before this point, so a data frame refused here has already used
  // up its number.
  if (!send_device_ || frame.empty())
    return -1;
  return send_device_->SendMessage(frame);
}

// Takes no sequence number: the first data frame after a Reset is 0, whether or not a configure
// frame went before it.
std::string ASRMessageManager::EncodeConfigure(
    const ASRConfigureParam& param) const {
  proto::Frame frame;
  frame.set_uint32_type(proto::FRAME_TYPE_CONFIGURE);
  proto::FrameConfigure* configure = frame.mutable_msg_frame_configure();
  // The trace id, not the session id: the server's name for this request.
  configure->set_str_session_id(param.trace_id);
  configure->set_str_usr_id(param.user_id);
  configure->set_str_conversation_id(param.conversation_id);
  configure->set_uint64_sdk_version(param.sdk_version);
  configure->set_str_app_version(param.app_version);
  configure->set_uint32_os_name(param.os_name);
  configure->set_bool_share_voice(param.share_voice);
  KLOG(6) << "[asr message manager] encoded configure: " << frame.DebugString();
  return frame.SerializeAsString();
}

// Falls back chunk by chunk: one failed encode sends that chunk as PCM and leaves the encoder in
// place for the next, so a session may mix both kinds.
std::string ASRMessageManager::EncodeMediaData(const char* data, int32_t size) {
  proto::Frame frame;
  frame.set_uint32_type(proto::FRAME_TYPE_DATA);
  proto::FrameData* message = frame.mutable_msg_frame_data();
  bool encoded = false;
  if (encoder_) {
    const OpusEncodeResult result =
        encoder_->Encode(data, static_cast<uint32_t>(size));
    if (result.success) {
      // Copied out before the next Encode reuses the encoder's buffer.
      message->set_bytes_data(result.data, result.size);
      encoded = true;
    } else {
      KLOG(1) << "[asr message manager] opus encode failed";
    }
  }
  if (!encoded)
    message->set_bytes_data(data, static_cast<size_t>(size));
  message->set_uint64_seq(static_cast<uint64_t>(next_seq_++));
  // A chunk that failed to encode goes out as the PCM it is: without the
  // Opus description, so that the server reads it as PCM.
  if (encoded) {
    message->set_uint32_codec_type(proto::FRAME_CODEC_TYPE_OPUS);
    message->set_int32_sample_rate(kOpusSampleRate);
    message->set_int32_channel_num(kOpusChannels);
    message->set_int32_duration(kOpusDurationMs);
  }
  return frame.SerializeAsString();
}

std::string ASRMessageManager::EncodeClose() {
  proto::Frame frame;
  frame.set_uint32_type(proto::FRAME_TYPE_DATA);
  proto::FrameData* message = frame.mutable_msg_frame_data();
  message->set_bytes_data("");
  // The end marker draws from the same counter as the audio, so its number directly follows the
  // last chunk's.
  message->set_uint64_seq(static_cast<uint64_t>(next_seq_++));
  return frame.SerializeAsString();
}

// ---- Frames in --------------------------------------------------------------

void ASRMessageManager::OnOutputMediaframe(const std::string& device_id,
                                           const void* data,
                                           uint32_t size) {
  CHECK_ON_LOOPER(checker_, "OnOutputMediaframe");
  // Frames from another device, or arriving after ReleaseDevices, are dropped here without a log
  // line.
  if (!recv_device_ || device_id != recv_device_->GetDeviceId())
    return;
  if (!ReadAsrReply(data, size, delegate_))
    KLOG(1) << "[asr message manager] parse frame failed, size = " << size;
}

// The result tells only whether the bytes parsed. A frame of unknown type or reply kind still
// answers true, with no delegate call; a frame leads to one call at most.
bool ReadAsrReply(const void* data,
                  uint32_t size,
                  ASRMessageDelegate* delegate) {
  proto::Frame frame;
  // ParseFromArray takes an int, so larger sizes are refused before the cast: 3000000000 would
  // turn into -1294967296.
  if (data == nullptr || size > static_cast<uint32_t>(INT_MAX) ||
      !frame.ParseFromArray(data, static_cast<int>(size)))
    return false;
  switch (frame.uint32_type()) {
    case proto::FRAME_TYPE_DATA: {
      const proto::FrameData& message = frame.msg_frame_data();
      const std::string& text = message.bytes_data();
      // In a reply this field holds the kind of result, while in the frames sent out it names the
      // audio codec.
      switch (message.uint32_codec_type()) {
        case proto::FRAME_REPLY_TYPE_INTERMEDIATE:
          AsrLogReply(6, "intermediate", message, text);
          if (delegate != nullptr)
            delegate->OnIntermediateMessageRecv(text, message.uint32_cost_ms());
          break;
        case proto::FRAME_REPLY_TYPE_FINAL:
          AsrLogReply(6, "final", message, text);
          if (delegate != nullptr) {
            // The strings passed are references into the local frame and die with it, so a
            // delegate that needs them later must copy them.
            delegate->OnFinalMessageRecv(text, message.uint32_cost_ms(),
                                         message.int32_backend_status(),
                                         message.str_session_id());
          }
          break;
        default:
          AsrLogReply(1, "unknown", message, text);
          break;
      }
      break;
    }
    case proto::FRAME_TYPE_EOF: {
      // An end frame without its body has no status to report: it is skipped without telling the
      // delegate, and still counts as read.
      if (!frame.has_msg_frame_eof())
        break;
      const proto::FrameEOF& eof = frame.msg_frame_eof();
      KLOG(6) << "[asr message manager] onrecv eof, status = "
              << eof.int32_status() << ", errmsg = "
              << base::log::OutsideTextForLog(eof.str_errmsg());
      if (delegate != nullptr)
        delegate->OnEof(eof.int32_status(), eof.str_errmsg(),
                        eof.str_session_id());
      break;
    }
    default:
      KLOG(6) << "[asr message manager] onrecv other " << frame.uint32_type();
      break;
  }
  return true;
}

}  // namespace kevda::av
