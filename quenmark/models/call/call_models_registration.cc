#include "quenmark/models/call/call_models_registration.h"

#include "quenmark/models/call/audio_video_type_models.h"
#include "quenmark/models/call/call_biz_model.h"
#include "quenmark/models/call/call_type_model.h"
#include "quenmark/models/user/user_config_biz_model_impl.h"

namespace tv {

void RegisterCallModels(ModelBindings& bindings) {
  bindings.BindBizModel(RegisterBizModel<CallBizModel>());
  bindings.BindTypeModel(RegisterTypeModel<Call::CallBizModelImpl>());
  bindings.BindTypeModel(RegisterTypeModel<Call::AudioBizModelImpl>());
  bindings.BindTypeModel(RegisterTypeModel<Call::VideoBizModelImpl>());
  bindings.BindTypeModel(RegisterTypeModel<User::UserConfigBizModelImpl>());
}

}  // namespace tv
