#include "quenmark/models/tones/tones_models_registration.h"

#include "quenmark/models/agent/agent_detail_biz_model_impl.h"
#include "quenmark/models/tones/tones_biz_model_impl.h"
#include "quenmark/platform/desktop/user_tones.h"

namespace tv {

void RegisterTonesModels(ModelBindings& bindings) {
  bindings.BindTypeModel(RegisterTypeModel<Tones::TonesBizModelImpl>());
  bindings.BindTypeModel(RegisterTypeModel<Agent::AgentDetailBizModelImpl>());
  // The fetch goes through whatever the runtime holds under "kAgentDetail".
  UserTones::SetToneFetcher(&Agent::FetchAgentTone);
}

}  // namespace tv
