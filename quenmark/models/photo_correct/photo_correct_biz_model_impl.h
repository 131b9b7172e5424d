// kPhotoCorrect, the typed model of homework photo correction: asks the
// photo-correction service to create an evaluation of a message's photo,
// fetches evaluations, and, as the service's one listener, turns the
// evaluations that the server announces into event 0. It keeps no data of
// its own; everything runs on kevda's main looper.
#pragma once

#include "kevda/services/photo_correct/photo_correct_service.h"
#include "quenmark/generated/photo_correct/photo_correct_type_models.h"

namespace tv {
class ModelBindings;
}  // namespace tv

namespace tv::PhotoCorrect {

class PhotoCorrectBizModelImpl : public PhotoCorrectBizModelStub,
                                 public kevda::IPhotoCorrectListener {
 public:
  PhotoCorrectBizModelImpl();
  ~PhotoCorrectBizModelImpl() override;

  // kevda::IPhotoCorrectListener
  void OnEvaluationInfoUpdated(const kevda::EvaluationInfo& info) override;

 protected:
  void OnInitialize() override;
  void OnUnInitialize() override;

  void OnInvokeAsyncCallRequestCreateEvaluation(
      kevda::AsyncCall<RequestCreateEvaluationArgs,
                       RequestCreateEvaluationResult&&> call) override;
  void OnInvokeAsyncCallGetEvaluationInfo(
      kevda::AsyncCall<GetEvaluationInfoArgs, GetEvaluationInfoResult&&> call)
      override;
};

// Binds kPhotoCorrect and view model 51.
void RegisterPhotoCorrectModels(ModelBindings& bindings);

}  // namespace tv::PhotoCorrect
