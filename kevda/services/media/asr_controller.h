// Speech recognition: the recognition controller that the media service
// hands out, and the event handler it reports results, audio state and
// volume to.
//
// The application layer calls the controller on kevda's main looper. The
// handler is called on the thread on which the recognizer delivers its
// events, which need not be the main looper: an implementation posts what
// it must do there.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/variant/variant.h"
#include "kevda/av/media_records.h"

namespace kevda {

// The controller holds its handler weakly and locks it for each event, so a
// handler is never destroyed through this interface; its destructor is
// neither virtual nor public.
class ASREventHandler {
 public:
  ASREventHandler() = default;
  ASREventHandler(const ASREventHandler&) = default;
  ASREventHandler(ASREventHandler&&) = default;
  ASREventHandler& operator=(const ASREventHandler&) = default;
  ASREventHandler& operator=(ASREventHandler&&) = default;

  virtual void OnASRReply(const ASRReplyInfo& reply,
                          const std::string& session_id,
                          int32_t codec_type) = 0;
  // The recognition audio started (true) or stopped (false).
  virtual void OnASRAudioStateChanged(bool started,
                                      const std::string& session_id) = 0;
  // The microphone's level during recognition.
  virtual void OnASRVolume(double volume,
                           uint32_t max_energy,
                           const std::string& session_id) = 0;
  // Room for events beyond the three above; the controller raises none
  // today.
  virtual void OnASRCustomEvent(const std::string& session_id,
                                const base::variant::Variant& event) = 0;

 protected:
  ~ASREventHandler() = default;
};

class ASRController {
 public:
  ASRController() = default;
  ASRController(const ASRController&) = default;
  ASRController& operator=(const ASRController&) = default;
  virtual ~ASRController() = default;

  // Kept as a weak reference, replacing the previous one; an expired
  // handler gets no events.
  virtual void SetASREventHandler(std::weak_ptr<ASREventHandler> handler) = 0;
  // Starts a session; `result` receives its id.
  virtual bool StartASR(const StartASRParam& param, StartASRResult* result) = 0;
  virtual void CancelASR(const std::string& session_id) = 0;
  virtual bool StopASR(const std::string& session_id) = 0;
  virtual bool RetryASR(const RetryASRParam& param) = 0;
  // The stored "asr_processing_counter"; 0 when unset.
  virtual void SetASRProcessingCounter(uint32_t count) = 0;
  virtual uint32_t GetASRProcessingCounter() = 0;
};

}  // namespace kevda
