/*
 * Keeps the answer-mask flag and passes each change to the registered listeners, inside the call
 * that made it. The service methods check the looper first, since flag and listener set have no
 * lock.
 */
#include "kevda/services/parental_verify/parental_verify_service_impl.h"

#include "base/log/log_writer.h"
#include "kevda/framework/runtime/service_factory.h"

#define PV_LOG(level) KLOG(level) << "[ParentalVerify] "

namespace kevda {

void RegisterParentalVerifyServices() {
  RegisterService<ParentalVerifyService, ParentalVerifyServiceImpl>();
}

void ParentalVerifyServiceImpl::OnInit() {
  PV_LOG(6) << "ParentalVerifyServiceImpl init";
}

void ParentalVerifyServiceImpl::OnUnInit() {
  PV_LOG(6) << "ParentalVerifyServiceImpl OnUnInit";
}

void ParentalVerifyServiceImpl::InitAnswerMaskIfNeed(bool state) {
  CHECK_ON_LOOPER(checker_, "InitAnswerMaskIfNeed");
  PV_LOG(6) << "InitAnswerMaskIfNeed";
  SetAnswerMaskState(state);
}

void ParentalVerifyServiceImpl::SetAnswerMaskState(bool state) {
  CHECK_ON_LOOPER(checker_, "SetAnswerMaskState");
  // The flag starts false, so a first call with false also ends here, unlogged.
  if (state == answer_mask_state_)
    return;
  PV_LOG(6) << "SetAnswerMaskState " << (state ? "1" : "0");
  // Stored before the loop, so a listener that asks GetAnswerMaskState gets the new value.
  answer_mask_state_ = state;
  for (ParentalVerifyListener* listener : listeners_) {
    // AddParentalVerifyListener does not refuse null, so a null entry is skipped here.
    if (listener)
      listener->OnAnswerMaskStateChanged(state);
  }
}

bool ParentalVerifyServiceImpl::GetAnswerMaskState() {
  CHECK_ON_LOOPER(checker_, "GetAnswerMaskState");
  return answer_mask_state_;
}

void ParentalVerifyServiceImpl::AddParentalVerifyListener(
    ParentalVerifyListener* listener) {
  CHECK_ON_LOOPER(checker_, "AddParentalVerifyListener");
  PV_LOG(6) << "AddParentalVerifyListener";
  listeners_.insert(listener);
}

void ParentalVerifyServiceImpl::RemoveParentalVerifyListener(
    ParentalVerifyListener* listener) {
  CHECK_ON_LOOPER(checker_, "RemoveParentalVerifyListener");
  PV_LOG(6) << "RemoveParentalVerifyListener";
  // Erasing an unregistered pointer does nothing. A listener must be removed before it is
  // destroyed, because the set holds bare pointers.
  listeners_.erase(listener);
}

}  // namespace kevda
