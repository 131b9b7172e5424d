/*
 * Fills the photo-answer rows of the bindings: typed models are keyed by name, view models by the
 * integer type id given as template argument. Each entry pairs its key with a factory, so models
 * are made later, a new one per factory call.
 */
#include "quenmark/src/biz/src/photo_answer/photo_answer_models_registration.h"

#include "quenmark/src/biz/src/photo_answer/bizmodel/parental_verify_biz_model_impl.h"
#include "quenmark/src/biz/src/photo_answer/bizmodel/photo_answer_biz_model_impl.h"
#include "quenmark/src/biz/src/photo_answer/bizmodel/photo_answer_report_biz_model_impl.h"
#include "quenmark/src/biz/src/photo_answer/viewmodel/photo_answer_conversation_view_model_impl.h"
#include "quenmark/src/biz/src/photo_answer/viewmodel/photo_answer_input_view_model_impl.h"
#include "quenmark/src/biz/src/photo_answer/viewmodel/photo_answer_list_view_model_impl.h"
#include "quenmark/src/module_runtime/model_registry.h"

namespace tv::PhotoAnswer {

void RegisterPhotoAnswerModels(ModelBindings& bindings) {
  // The name has to be a literal: the table key and the factory both keep a string_view of it,
  // which would dangle after a temporary string.
  bindings.BindTypeModel(
      RegisterTypeModel<PhotoAnswerBizModelImpl>("kPhotoAnswer"));
  bindings.BindTypeModel(
      RegisterTypeModel<ParentalVerifyBizModelImpl>("kParentalVerify"));
  bindings.BindTypeModel(
      RegisterTypeModel<PhotoAnswerReportBizModelImpl>("kPhotoAnswerReport"));
  // The page's conversation pane and input bar.
  bindings.BindViewModel(
      RegisterViewModel<8, PhotoAnswerConversationViewModelImpl>());
  bindings.BindViewModel(
      RegisterViewModel<11, PhotoAnswerInputViewModelImpl>());
  // The question list.
  bindings.BindViewModel(RegisterViewModel<35, PhotoAnswerListViewModelImpl>());
}

}  // namespace tv::PhotoAnswer
