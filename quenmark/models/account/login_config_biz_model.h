// "kLoginConfig": which team the sign-in is forced to use, as the machine's
// login policy says (method 1, "team_id"). Asynchronous calls are accepted
// and never answered.
#pragma once

#include "kevda/framework/mvvm/model.h"
#include "quenmark/models/biz_model_family.h"

namespace tv {

class LoginConfigBizModel
    : public FixedAsyncBizModel<FixedAsyncAnswer::kAcceptedUnanswered> {
 public:
  void Init() override;
  void UnInit() override;
  bool OnCall(int method,
              const kevda::Variant* args,
              kevda::Variant* result) override;
};

}  // namespace tv
