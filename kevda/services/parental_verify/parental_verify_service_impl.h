#pragma once

#include <memory>
#include <set>

#include "base/threading/looper_checker.h"
#include "kevda/services/parental_verify/parental_verify_service.h"

namespace kevda {

// Whether answers are masked until a parent has verified, and the listeners
// told when that changes.
//
// Main looper only: the parental check's model and the replacement service
// call it there; the entry points check it.
class ParentalVerifyServiceImpl
    : public std::enable_shared_from_this<ParentalVerifyServiceImpl>,
      public ParentalVerifyService {
 public:
  void OnInit() override;
  void OnUnInit() override;

  void InitAnswerMaskIfNeed(bool state) override;
  void SetAnswerMaskState(bool state) override;
  bool GetAnswerMaskState() override;
  void AddParentalVerifyListener(ParentalVerifyListener* listener) override;
  void RemoveParentalVerifyListener(ParentalVerifyListener* listener) override;

 private:
  bool answer_mask_state_ = false;
  std::set<ParentalVerifyListener*> listeners_;
  const base::threading::LooperChecker checker_{"ParentalVerifyService"};
};

}  // namespace kevda
