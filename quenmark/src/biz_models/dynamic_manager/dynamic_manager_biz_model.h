// "kDynamicManager": subscribes the host's own C functions to a dynamic
// resource of the resource hub (first load and refresh) and removes such a
// subscription. The handlers are addresses in this process that kevda calls
// on its main looper: only the host's code may reach this model, never a
// page (the shell's page-facing model calls refuse it).
#pragma once

#include <memory>

#include "kevda/framework/src/mvvm/model.h"

namespace tv {

class DynamicManagerBizModel : public kevda::BaseModel {
 public:
  void Init() override;
  void UnInit() override;
  bool OnCall(int method,
              const kevda::Variant* args,
              kevda::Variant* result) override;

 protected:
  bool OnAsyncCall(int method,
                   const kevda::Variant* args,
                   ResultCallback callback,
                   std::shared_ptr<base::CancellationToken> token) override;
};

}  // namespace tv
