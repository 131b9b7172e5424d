#include "quenmark/models/ai_pic_edit/ai_pic_edit_models_registration.h"

#include "quenmark/models/ai_pic_edit/ai_pic_edit_biz_model_impl.h"
#include "quenmark/models/ai_pic_edit/chat_ai_pic_edit_outside_view_model_impl.h"

namespace tv::AiPicEdit {

void RegisterAiPicEditModels(ModelBindings& bindings) {
  bindings.BindTypeModel(RegisterTypeModel<AiPicEditBizModelImpl>());
  bindings.BindViewModel(
      RegisterViewModel<ChatAiPicEditOutsideViewModelImpl>());
}

}  // namespace tv::AiPicEdit
