/*
 * Declares a service that keeps an on/off answer-mask state, off at first, together with the
 * listeners registered with it.
 */
#pragma once

#include <memory>
#include <set>

#include "kevda/services/biz/parental_verify/parental_verify_service.h"

namespace kevda {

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
  // Not owned: a listener must be removed before it is destroyed. Adding it twice keeps one entry.
  std::set<ParentalVerifyListener*> listeners_;
};

}  // namespace kevda
