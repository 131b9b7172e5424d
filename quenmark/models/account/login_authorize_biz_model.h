// "kLoginAuthorize": tells the pages when the server refuses the signed-in
// account's authorization (event 1) and relays the velmo partner-binding
// pushes (event 2); async 1 asks whether the account is bound to velmo.
#pragma once

#include <memory>

#include "kevda/framework/mvvm/model.h"
#include "kevda/services/account/login_authorize_biz_service.h"
#include "kevda/services/velmo_associate/velmo_associate_push_biz_service.h"

namespace tv {

class LoginAuthorizeBizModel : public kevda::BaseModel,
                               public kevda::LoginAuthorizeBizListener,
                               public kevda::VelmoAssociateBizListener {
 public:
  using Variant = kevda::Variant;

  ~LoginAuthorizeBizModel() override;

  void Init() override;
  void UnInit() override;
  bool OnCall(int method, const Variant* args, Variant* result) override;

  // kevda::LoginAuthorizeBizListener
  void OnLoginAuthorizeFail(
      const kevda::LoginAuthorizeErrorInfo& info) override;
  // kevda::VelmoAssociateBizListener
  void ReceiveVelmoAssociatePushMsg(
      const kevda::VelmoAssociatePushMsgInfo& info) override;

 protected:
  bool OnAsyncCall(int method,
                   const Variant* args,
                   ResultCallback callback,
                   std::shared_ptr<base::CancellationToken> token) override;

 private:
  bool InvokeAsyncCallCheckBindVelmo(
      const Variant* args,
      ResultCallback callback,
      std::shared_ptr<base::CancellationToken> token);
  void MakeAsyncCallback(const ResultCallback& callback,
                         bool success,
                         const Variant& data,
                         int32_t code,
                         const std::string& msg);
  void RemoveListeners();

  // The services this model listens to; the provider may release the model
  // without UnInit, so the destructor removes it.
  kevda::LoginAuthorizeBizService* login_service_ = nullptr;
  kevda::VelmoAssociatePushBizService* push_service_ = nullptr;
};

}  // namespace tv
