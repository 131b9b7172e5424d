#include "quenmark/models/call/call_models_registration.h"

#include "quenmark/models/call/audio_video_type_models.h"
#include "quenmark/models/call/call_bgm_view_model_impl.h"
#include "quenmark/models/call/call_biz_model.h"
#include "quenmark/models/call/call_debug_view_model_impl.h"
#include "quenmark/models/call/call_float_ball_animation_view_model_impl.h"
#include "quenmark/models/call/call_hang_up_view_model_impl.h"
#include "quenmark/models/call/call_main_view_model_impl.h"
#include "quenmark/models/call/call_mic_view_model_impl.h"
#include "quenmark/models/call/call_recommend_view_model_impl.h"
#include "quenmark/models/call/call_status_view_model_impl.h"
#include "quenmark/models/call/call_timeout_logic_view_model_impl.h"
#include "quenmark/models/call/call_tone_name_view_model_impl.h"
#include "quenmark/models/call/call_tone_selector_view_model_impl.h"
#include "quenmark/models/call/call_tool_bar_view_model_impl.h"
#include "quenmark/models/call/call_type_model.h"
#include "quenmark/models/call/call_video_preview_view_model_impl.h"
#include "quenmark/models/call/call_video_view_model_impl.h"
#include "quenmark/models/user/user_config_biz_model_impl.h"

namespace tv {

void RegisterCallModels(ModelBindings& bindings) {
  bindings.BindBizModel(RegisterBizModel<CallBizModel>());
  bindings.BindTypeModel(RegisterTypeModel<Call::CallBizModelImpl>());
  bindings.BindTypeModel(RegisterTypeModel<Call::AudioBizModelImpl>());
  bindings.BindTypeModel(RegisterTypeModel<Call::VideoBizModelImpl>());
  bindings.BindTypeModel(RegisterTypeModel<User::UserConfigBizModelImpl>());
  bindings.BindViewModel(RegisterViewModel<Call::CallMainViewModelImpl>());
  bindings.BindViewModel(RegisterViewModel<Call::CallBgmViewModelImpl>());
  bindings.BindViewModel(RegisterViewModel<Call::CallToolBarViewModelImpl>());
  bindings.BindViewModel(RegisterViewModel<Call::CallMicViewModelImpl>());
  bindings.BindViewModel(RegisterViewModel<Call::CallHangUpViewModelImpl>());
  bindings.BindViewModel(
      RegisterViewModel<Call::CallVideoPreviewViewModelImpl>());
  bindings.BindViewModel(RegisterViewModel<Call::CallVideoViewModelImpl>());
  bindings.BindViewModel(RegisterViewModel<Call::CallStatusViewModelImpl>());
  bindings.BindViewModel(
      RegisterViewModel<Call::CallToneSelectorViewModelImpl>());
  bindings.BindViewModel(RegisterViewModel<Call::CallToneNameViewModelImpl>());
  bindings.BindViewModel(
      RegisterViewModel<Call::CallFloatBallAnimationViewModelImpl>());
  bindings.BindViewModel(
      RegisterViewModel<Call::CallTimeoutLogicViewModelImpl>());
  bindings.BindViewModel(RegisterViewModel<Call::CallDebugViewModelImpl>());
  bindings.BindViewModel(RegisterViewModel<Call::CallRecommendViewModelImpl>());
}

}  // namespace tv
