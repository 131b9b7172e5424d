// What the parental-verification service tells the services that show
// answers: whether the answer mask is shown.
#pragma once

namespace kevda {

class ParentalVerifyListener {
 public:
  virtual ~ParentalVerifyListener() = default;
  virtual void OnAnswerMaskStateChanged(bool show_answer_mask) = 0;
};

}  // namespace kevda
