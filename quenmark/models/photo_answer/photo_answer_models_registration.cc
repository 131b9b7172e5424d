/*
 * Hands each photo-answer model class to the bindings, type models through BindTypeModel and view
 * models through BindViewModel.
 */
#include "quenmark/models/photo_answer/photo_answer_models_registration.h"

#include "quenmark/models/photo_answer/parental_verify_biz_model_impl.h"
#include "quenmark/models/photo_answer/photo_answer_biz_model_impl.h"
#include "quenmark/models/photo_answer/photo_answer_conversation_view_model_impl.h"
#include "quenmark/models/photo_answer/photo_answer_input_view_model_impl.h"
#include "quenmark/models/photo_answer/photo_answer_list_view_model_impl.h"
#include "quenmark/models/photo_answer/photo_answer_report_biz_model_impl.h"
#include "quenmark/module_runtime/model_registry.h"

namespace tv::PhotoAnswer {

// A new photo-answer model needs its own call here to be bound with the rest. The page tests call
// this before the runtime's Init.
void RegisterPhotoAnswerModels(ModelBindings& bindings) {
  // The question list reaches these three through their proxies, and skips the work concerned when
  // Create() comes back empty.
  bindings.BindTypeModel(RegisterTypeModel<PhotoAnswerBizModelImpl>());
  bindings.BindTypeModel(RegisterTypeModel<ParentalVerifyBizModelImpl>());
  bindings.BindTypeModel(RegisterTypeModel<PhotoAnswerReportBizModelImpl>());
  // The page's conversation pane and input bar.
  bindings.BindViewModel(
      RegisterViewModel<PhotoAnswerConversationViewModelImpl>());
  bindings.BindViewModel(RegisterViewModel<PhotoAnswerInputViewModelImpl>());
  // The question list.
  bindings.BindViewModel(RegisterViewModel<PhotoAnswerListViewModelImpl>());
}

}  // namespace tv::PhotoAnswer
