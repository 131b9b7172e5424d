// "kDynamicManager": subscribes the host's own C functions to a dynamic
// resource of the resource hub (first load and refresh) and removes such a
// subscription. The handlers are addresses in this process that kevda calls
// on its main looper: only the host's code may reach this model, never a
// page (the shell's page-facing model calls refuse it).
#pragma once

#include "kevda/framework/mvvm/model.h"
#include "quenmark/models/biz_model_family.h"

namespace tv {

class DynamicManagerBizModel
    : public FixedAsyncBizModel<FixedAsyncAnswer::kAcceptedUnanswered> {
 public:
  void Init() override;
  void UnInit() override;
  bool OnCall(int method,
              const kevda::Variant* args,
              kevda::Variant* result) override;
};

}  // namespace tv
