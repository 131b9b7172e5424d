// The parental-verification service (business service 30): one process-wide
// flag, whether the answer mask of parental verification is shown, and the
// listeners told when it changes. Nothing is stored: the flag starts false
// with the process.
//
// All operations run on the main looper; listeners are called there,
// synchronously, and must not add or remove listeners from inside the call.
#pragma once

#include "kevda/framework/runtime/service.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/services/parental_verify/parental_verify_listener.h"

namespace kevda {

class ParentalVerifyService : public BizService {
 public:
  ParentalVerifyService() = default;
  ParentalVerifyService(const ParentalVerifyService&) = default;
  ParentalVerifyService& operator=(const ParentalVerifyService&) = default;
  ~ParentalVerifyService() override = default;

  // Does what SetAnswerMaskState does; kept for callers that set the first
  // state.
  virtual void InitAnswerMaskIfNeed(bool state) = 0;
  // Tells each listener once when the state changes; a repeat is silent.
  virtual void SetAnswerMaskState(bool state) = 0;
  virtual bool GetAnswerMaskState() = 0;
  // Adding a listener twice keeps one registration. Not owned.
  virtual void AddParentalVerifyListener(ParentalVerifyListener* listener) = 0;
  virtual void RemoveParentalVerifyListener(
      ParentalVerifyListener* listener) = 0;
};

void RegisterParentalVerifyServices();

}  // namespace kevda
