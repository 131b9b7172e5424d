// The message layer of a speech-recognition handler: builds the frames of
// the recognition conversation (a configure frame, audio as numbered data
// frames, an empty data frame as the end marker), sends each through the
// send device ("asr-send-device"), and reads the server's frames that the
// receive device ("asr-recv-device") puts out: intermediate and final
// results and the end of the stream, for its delegate.
//
// A session's audio travels as Opus when the remote configuration
// "media.asr.opus_enc_switch" is on at its configure frame (an encoder per
// session, dropped by the end marker), else as PCM.
//
// Threads. Lives on kevda's main looper: the handler calls there and the
// receive device's frames arrive there, where the delegate is called. The
// one exception is SendMediaData, which a retry's upload calls on the file
// looper: one mutex serialises the sequence counter, the encoder (made,
// dropped, and each Encode with the copy of its output) and the sends, and
// is never held while the delegate is called.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/threading/looper_checker.h"
#include "kevda/av/vomrex_handlers/vomrex_device_handler.h"

namespace kevda::av {

class VomrexOpusEncoder;

// The configure request the handler builds when its stream runs.
struct ASRConfigureParam {
  std::string user_id;
  // The session's recognition trace id.
  std::string trace_id;
  std::string app_version;
  std::string conversation_id;
  bool share_voice = false;
  uint64_t sdk_version = 0;
  uint32_t os_name = 0;
};

// `session` is the reply's own session (the trace id of the configure it
// answers); empty when the server did not say.
class ASRMessageDelegate {
 public:
  virtual ~ASRMessageDelegate() = default;
  // `text` may be what the user said.
  virtual void OnIntermediateMessageRecv(const std::string& /*text*/,
                                         uint32_t /*cost_ms*/) {}
  virtual void OnFinalMessageRecv(const std::string& /*text*/,
                                  uint32_t /*cost_ms*/,
                                  int32_t /*backend_status*/,
                                  const std::string& /*session*/) {}
  virtual void OnEof(int32_t /*status*/,
                     const std::string& /*message*/,
                     const std::string& /*session*/) {}
};

// "media.asr.opus_enc_switch" of the remote configuration; false without
// the configuration service. Any thread.
bool IsOpusEncEnabled();

// Reads one frame the receive device put out, the server's reply, and tells
// `delegate` (may be null) what it says: an intermediate or final result,
// or the end of the stream. False for bytes that are not a frame. On the
// looper the delegate lives on.
bool ReadAsrReply(const void* data,
                  uint32_t size,
                  ASRMessageDelegate* delegate);

class ASRMessageManager : public VomrexDeviceHandlerDelegate {
 public:
  // Opus frames carry these.
  static constexpr int32_t kOpusSampleRate = 16000;
  static constexpr int32_t kOpusChannels = 1;
  static constexpr int32_t kOpusDurationMs = 20;

  ASRMessageManager();
  // Leaves the devices it still holds (see ReleaseDevices).
  ~ASRMessageManager() override;
  ASRMessageManager(const ASRMessageManager&) = delete;
  ASRMessageManager& operator=(const ASRMessageManager&) = delete;

  // Not owned; the owner clears it before it goes.
  void SetDelegate(ASRMessageDelegate* delegate);
  // Each keeps the device and becomes its delegate.
  void SetSendDevice(std::shared_ptr<VomrexExtDeviceHandler> device);
  void SetRecvDevice(std::shared_ptr<VomrexExtDeviceHandler> device);
  // Leaves both devices (their delegate cleared) and lets them go, on the
  // main looper, so that the last holder of the manager may be another
  // looper's task; sends after it answer -1.
  void ReleaseDevices();

  // Each answers the send device's result (-1 without a send device, or
  // when the frame cannot be made).
  // Chooses the session's encoding, then sends the configure frame.
  int SendConfigure(const ASRConfigureParam& param);
  // One chunk of PCM as one data frame (Opus when the session encodes);
  // -1 for no bytes. Also on the file looper.
  int SendMediaData(const char* data, int32_t size);
  // Drops the encoder and sends the end marker.
  int SendClose();
  // The next data frame is number 0 again.
  void Reset();

  // Frames of the receive device: the server's replies.
  void OnOutputMediaframe(const std::string& device_id,
                          const void* data,
                          uint32_t size) override;

 private:
  // With the mutex held.
  std::string EncodeConfigure(const ASRConfigureParam& param) const;
  std::string EncodeMediaData(const char* data, int32_t size);
  std::string EncodeClose();
  int SendLocked(const std::string& frame);

  ASRMessageDelegate* delegate_ = nullptr;
  // Main looper only.
  std::shared_ptr<VomrexExtDeviceHandler> recv_device_;
  std::mutex mutex_;
  // Under the mutex.
  std::shared_ptr<VomrexExtDeviceHandler> send_device_;
  std::shared_ptr<VomrexOpusEncoder> encoder_;
  int32_t next_seq_ = 0;
  base::threading::LooperChecker checker_{"ASRMessageManager"};
};

}  // namespace kevda::av
