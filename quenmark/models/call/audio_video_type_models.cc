#include "quenmark/models/call/audio_video_type_models.h"

#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/services/media/media_service.h"
#include "kevda/services/media/video_controller.h"

namespace tv::Call {

AudioBizModelImpl::AudioBizModelImpl() = default;
AudioBizModelImpl::~AudioBizModelImpl() = default;

AudioBizModelStub::GetAudioOnStatusResult
AudioBizModelImpl::OnInvokeCallGetAudioOnStatus(GetAudioOnStatusArgs&&) {
  CHECK_ON_LOOPER(checker_, "GetAudioOnStatus");
  return {};
}

AudioBizModelStub::MuteAudioStreamResult
AudioBizModelImpl::OnInvokeCallMuteAudioStream(MuteAudioStreamArgs&&) {
  CHECK_ON_LOOPER(checker_, "MuteAudioStream");
  return {};
}

AudioBizModelStub::MuteAudioInStreamResult
AudioBizModelImpl::OnInvokeCallMuteAudioInStream(MuteAudioInStreamArgs&&) {
  CHECK_ON_LOOPER(checker_, "MuteAudioInStream");
  return {};
}

VideoBizModelImpl::VideoBizModelImpl() = default;
VideoBizModelImpl::~VideoBizModelImpl() = default;

VideoBizModelStub::GetCameraIsFrontResult
VideoBizModelImpl::OnInvokeCallGetCameraIsFront(GetCameraIsFrontArgs&&) {
  CHECK_ON_LOOPER(checker_, "GetCameraIsFront");
  // The camera preview asks this at its start and selects what it hears:
  // answering false always would replace the user's remembered front camera
  // with the other one at every call. The remembered choice answers.
  GetCameraIsFrontResult result;
  if (kevda::MediaService* media = kevda::QueryMediaService()) {
    if (kevda::VideoController* video = media->GetVideoController())
      result.is_front = video->IsFrontCameraPreferred();
  }
  return result;
}

VideoBizModelStub::SupportOpenCemeraWhenVoiceInputResult
VideoBizModelImpl::OnInvokeCallSupportOpenCemeraWhenVoiceInput(
    SupportOpenCemeraWhenVoiceInputArgs&&) {
  CHECK_ON_LOOPER(checker_, "SupportOpenCemeraWhenVoiceInput");
  return {};
}

}  // namespace tv::Call
