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

#include "kevda/services/tips/tips_biz_service.h"
#include "quenmark/generated/biz_models/tips_biz_model_base.h"

namespace tv {

class TipsBizModel : public biz_dispatch::TipsBase,
                     public kevda::TipsBizListener {
 public:
  ~TipsBizModel() override;

  void Init() override;
  void UnInit() override;
  // The model has no synchronous method; every number answers true, its
  // result untouched, as the pages have always been answered.
  bool OnCall(int method, const Variant* args, Variant* result) override;

  void OnTipsInfoResponse(
      const std::map<std::string, kevda::TipsInfo>& tips) override;
  void OnResetResponse(int32_t error_code,
                       const std::string& error_msg,
                       const std::string& tips_type,
                       int64_t biz_code) override;
  void OnLoginSucceeded() override;
  void OnLogout() override;

 protected:
  // Writes each call's arguments and each answer down, then dispatches.
  bool OnAsyncCall(int method,
                   const Variant* args,
                   ResultCallback callback,
                   Token token) override;
  bool OnBindTipsType(Service* service,
                      BindTipsTypeArgs args,
                      AsyncReply reply,
                      Token token) override;
  bool OnUnBindTipsType(UnBindTipsTypeArgs args,
                        AsyncReply reply,
                        Token token) override;
  bool OnCloseTips(Service* service,
                   CloseTipsArgs args,
                   AsyncReply reply,
                   Token token) override;

 private:
  // Also from the destructor: the module runtime may release a model without
  // UnInit, and the service keeps a plain pointer.
  void StopListening();

  bool listening_ = false;
};

}  // namespace tv
