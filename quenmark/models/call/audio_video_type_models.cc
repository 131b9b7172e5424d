#include "quenmark/models/call/audio_video_type_models.h"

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
  return {};
}

VideoBizModelStub::SupportOpenCemeraWhenVoiceInputResult
VideoBizModelImpl::OnInvokeCallSupportOpenCemeraWhenVoiceInput(
    SupportOpenCemeraWhenVoiceInputArgs&&) {
  CHECK_ON_LOOPER(checker_, "SupportOpenCemeraWhenVoiceInput");
  return {};
}

}  // namespace tv::Call
