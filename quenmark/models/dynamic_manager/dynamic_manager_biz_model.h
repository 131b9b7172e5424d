// "kDynamicManager": subscribes the host's own C functions to a dynamic
// resource of the resource hub (first load and refresh) and removes such a
// subscription. The handlers are addresses in this process that kevda calls
// on its main looper: only the host's code may reach this model, never a
// page (the shell's page-facing model calls refuse it).
#pragma once

#include "quenmark/generated/biz_models/dynamic_manager_biz_model_base.h"

namespace tv {

class DynamicManagerBizModel : public biz_dispatch::DynamicManagerBase {
 public:
  void Init() override;
  void UnInit() override;

 protected:
  bool OnSubscribeDynamicResource(const SubscribeDynamicResourceArgs& args,
                                  Variant* result) override;
  bool OnUnSubscribeDynamicResource(const UnSubscribeDynamicResourceArgs& args,
                                    Variant* result) override;
};

}  // namespace tv
