// The speech-recognition controller the media service hands out: a thin
// layer over the recognition handler, which runs the sessions. It makes the
// session ids ("<tiny id>_<random below 100>_<ms>_<n>", n counting the
// process's sessions), lets the media service bring the audio/video channel
// back before a start, turns the handler's result JSON into ASRReplyInfo for
// its event handler (a text that is no JSON object is logged and dropped),
// passes the microphone's state and volume on, and keeps the signed-in
// user's "asr_processing_counter" in "<user dir>/asr/asr_user_config".
//
// What the user said is written to the log at level 7 only; level 6 has its
// length.
//
// Main looper: the application layer and the media service call it there,
// and the handler delivers its notifications there.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/threading/looper_checker.h"
#include "kevda/av/asr_handler.h"
#include "kevda/services/media/asr_controller.h"
#include "kevda/services/media/channel_state_delegate.h"

namespace base::zkv {
class ZKV;
}  // namespace base::zkv

namespace kevda {

class ASRControllerImpl : public ASRController, public av::ASRDelegate {
 public:
  // The key of the counter in the user's store, and the store's folder and
  // file below the user directory.
  static constexpr char kProcessingCounterKey[] = "asr_processing_counter";
  static constexpr char kStoreDirName[] = "asr";
  static constexpr char kStoreFileName[] = "asr_user_config";

  // `handler` null: the real recognition handler.
  explicit ASRControllerImpl(
      std::shared_ptr<av::IASRHandler> handler = nullptr);
  ~ASRControllerImpl() override;
  ASRControllerImpl(const ASRControllerImpl&) = delete;
  ASRControllerImpl& operator=(const ASRControllerImpl&) = delete;

  // ASRController.
  void SetASREventHandler(std::weak_ptr<ASREventHandler> handler) override;
  // The new id goes to `result` (when given) also when the handler refuses
  // the start.
  bool StartASR(const StartASRParam& param, StartASRResult* result) override;
  void CancelASR(const std::string& session_id) override;
  bool StopASR(const std::string& session_id) override;
  bool RetryASR(const RetryASRParam& param) override;
  // In the store of the user signed in at the call; without one the write
  // is dropped and the read answers 0.
  void SetASRProcessingCounter(uint32_t count) override;
  uint32_t GetASRProcessingCounter() override;

  // The tiny id of the channel's authorisation, in decimal: the front part
  // of every session id made from now on.
  void SetTinyId(const std::string& tiny_id);
  // The media service, seen as the channel's keeper; held weakly.
  void SetChannelStateDelegate(std::weak_ptr<ChannelStateDelegate> delegate);

  // av::ASRDelegate.
  void OnMicCaptureStateChanged(const std::string& session_id,
                                bool started) override;
  void OnMicVolume(const std::string& session_id,
                   double volume,
                   uint32_t max_energy) override;
  void OnRecognitionResult(const std::string& session_id,
                           const char* json,
                           uint32_t length,
                           int32_t codec_type) override;

 private:
  std::string GenerateSessionId();
  void HandleASRResult(const char* json,
                       uint32_t length,
                       const std::string& session_id,
                       int32_t codec_type);
  // Opens the store of the user signed in now (once per user), or drops
  // the store when nobody is.
  void ZKVInit();
  // The store of the user signed in now, or null.
  base::zkv::ZKV* UserConfigStore();

  std::shared_ptr<av::IASRHandler> asr_handler_;
  std::string tiny_id_;
  std::weak_ptr<ASREventHandler> event_handler_;
  std::weak_ptr<ChannelStateDelegate> channel_state_delegate_;
  std::unique_ptr<base::zkv::ZKV> user_config_store_;
  // The user directory `user_config_store_` belongs to.
  std::string store_user_dir_;
  const base::threading::LooperChecker checker_{"ASRControllerImpl"};
};

}  // namespace kevda
