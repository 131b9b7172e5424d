#pragma once

#include "quenmark/generated/photo_answer/photo_answer_type_models.h"

namespace tv::PhotoAnswer {

// Whether the answers of the photo-answer pages are covered by the parental
// mask. Starts uncovered whatever was set before the model was made.
class ParentalVerifyBizModelImpl : public ParentalVerifyBizModelStub {
 public:
  ParentalVerifyBizModelImpl();
  ~ParentalVerifyBizModelImpl() override;

 protected:
  void OnInitialize() override;
  void OnUnInitialize() override;
  SetAnswerMaskStateResult OnInvokeCallSetAnswerMaskState(
      SetAnswerMaskStateArgs&& args) override;
  GetAnswerMaskStateResult OnInvokeCallGetAnswerMaskState(
      GetAnswerMaskStateArgs&& args) override;

 private:
  void NotifyAnswerMaskStateChanged();

  bool show_answer_mask_ = false;
};

}  // namespace tv::PhotoAnswer
