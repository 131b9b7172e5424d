// "kLorvid": the device identity of the device-identity service as event 1
// ({"lorvid16", "lorvid36"}, once during Init and at every change) and the
// USKey information as asynchronous method 1.
#pragma once

#include <memory>

#include "kevda/framework/mvvm/model.h"

namespace tv {

class LorvidBizModel : public kevda::BaseModel {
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

 private:
  bool InvokeAsyncCallGetUSKeyInfo(ResultCallback callback);
};

}  // namespace tv
