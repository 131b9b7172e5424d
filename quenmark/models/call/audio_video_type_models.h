// "kAudio" and "kVideo": the call page asks them about the call's audio
// streams and its camera. The desktop call keeps those answers with the
// legacy "kCall" and the media service, so both models answer every query
// with false and change nothing, but for the camera's side: "kVideo" answers
// the media service's remembered choice of the front camera.
//
// Live on kevda's main looper, where the call view models call them.
#pragma once

#include "base/threading/looper_checker.h"
#include "quenmark/generated/call/call_type_models.h"

namespace tv::Call {

class AudioBizModelImpl : public AudioBizModelStub {
 public:
  AudioBizModelImpl();
  ~AudioBizModelImpl() override;

 protected:
  GetAudioOnStatusResult OnInvokeCallGetAudioOnStatus(
      GetAudioOnStatusArgs&& args) override;
  MuteAudioStreamResult OnInvokeCallMuteAudioStream(
      MuteAudioStreamArgs&& args) override;
  MuteAudioInStreamResult OnInvokeCallMuteAudioInStream(
      MuteAudioInStreamArgs&& args) override;

 private:
  base::threading::LooperChecker checker_{"AudioBizModelImpl"};
};

class VideoBizModelImpl : public VideoBizModelStub {
 public:
  VideoBizModelImpl();
  ~VideoBizModelImpl() override;

 protected:
  GetCameraIsFrontResult OnInvokeCallGetCameraIsFront(
      GetCameraIsFrontArgs&& args) override;
  SupportOpenCemeraWhenVoiceInputResult
  OnInvokeCallSupportOpenCemeraWhenVoiceInput(
      SupportOpenCemeraWhenVoiceInputArgs&& args) override;

 private:
  base::threading::LooperChecker checker_{"VideoBizModelImpl"};
};

}  // namespace tv::Call
