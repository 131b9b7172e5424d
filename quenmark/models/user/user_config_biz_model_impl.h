// "kUserConfig": two requests on the signed-in user's server-side
// configuration (voice captions on or off; a change of named fields),
// handed to the user-information service's configuration controller.
//
// This library registers no user-information service, so both requests
// are answered at once with a failure while it is missing: a caller never
// waits for an answer that cannot come. A host that registers the service
// gets the controller's answers unchanged.
//
// Lives on kevda's main looper, where the controller answers too.
#pragma once

#include <cstdint>

#include "base/threading/looper_checker.h"
#include "quenmark/generated/user/user_type_models.h"

namespace tv::User {

class UserConfigBizModelImpl : public UserConfigBizModelStub {
 public:
  UserConfigBizModelImpl();
  ~UserConfigBizModelImpl() override;

  static constexpr int32_t kNoServiceCode = -1;
  static constexpr char kNoServiceMessage[] = "user config service not found";

 protected:
  void OnInvokeAsyncCallEnableVoiceCaption(
      kevda::AsyncCall<EnableVoiceCaptionArgs, EnableVoiceCaptionResult&&> call)
      override;
  void OnInvokeAsyncCallUpdateUserConfig(
      kevda::AsyncCall<UpdateUserConfigArgs, UpdateUserConfigResult&&> call)
      override;

 private:
  base::threading::LooperChecker checker_{"UserConfigBizModelImpl"};
};

}  // namespace tv::User
