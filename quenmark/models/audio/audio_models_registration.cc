#include "quenmark/models/audio/audio_models_registration.h"

#include "quenmark/models/audio/asr_msg_handle_view_model_impl.h"
#include "quenmark/models/audio/asr_temporary_msg_view_model_impl.h"
#include "quenmark/models/audio/audio_view_model_impl.h"
#include "quenmark/models/audio/tts_biz_model.h"
#include "quenmark/platform/desktop/module_runtime_access.h"
#include "quenmark/platform/desktop/sessionchange/platform_sessionchange.h"

namespace tv {

void RegisterAudioModels(ModelBindings& bindings) {
  bindings.BindBizModel(RegisterBizModel<TTSBizModel>());
  bindings.BindViewModel(RegisterViewModel<Audio::AudioViewModelImpl>());
  bindings.BindViewModel(
      RegisterViewModel<Audio::ASRTemporaryMsgViewModelImpl>());
  bindings.BindViewModel(RegisterViewModel<Audio::ASRMsgHandleViewModelImpl>());
  // The monitor asks on the main looper, where the model lives; the model
  // is made on that first lookup when it does not exist yet.
  SetReadAloudLookup([]() -> ReadAloudControl* {
    return dynamic_cast<TTSBizModel*>(BizModelOf("kTTS"));
  });
}

}  // namespace tv
