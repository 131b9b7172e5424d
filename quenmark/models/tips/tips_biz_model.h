// "kTips": the page side of the tips service. Asynchronous methods 1 (bind:
// fetch one type's tip), 2 (unbind) and 3 (close a tip on the server) answer
// at once whether their arguments were good; the tips themselves arrive as
// event 1, a list of {"content", "is_show", "tips_type"}, after a bind, on a
// server push, and empty on sign-out.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "kevda/framework/mvvm/model.h"
#include "kevda/services/tips/tips_biz_service.h"

namespace tv {

class TipsBizModel : public kevda::BaseModel, public kevda::TipsBizListener {
 public:
  ~TipsBizModel() override;

  void Init() override;
  void UnInit() override;
  bool OnCall(int method,
              const kevda::Variant* args,
              kevda::Variant* result) override;

  void OnTipsInfoResponse(
      const std::map<std::string, kevda::TipsInfo>& tips) override;
  void OnResetResponse(int32_t error_code,
                       const std::string& error_msg,
                       const std::string& tips_type,
                       int64_t biz_code) override;
  void OnLoginSucceeded() override;
  void OnLogout() override;

 protected:
  bool OnAsyncCall(int method,
                   const kevda::Variant* args,
                   ResultCallback callback,
                   std::shared_ptr<base::CancellationToken> token) override;

 private:
  bool InvokeAsyncCallBindTipsType(const kevda::Variant* args,
                                   const ResultCallback& callback);
  bool InvokeAsyncCallUnBindTipsType(const kevda::Variant* args,
                                     const ResultCallback& callback);
  bool InvokeAsyncCallCloseTips(const kevda::Variant* args,
                                const ResultCallback& callback);
  // Also from the destructor: the module runtime may release a model without
  // UnInit, and the service keeps a plain pointer.
  void StopListening();

  bool listening_ = false;
};

}  // namespace tv
