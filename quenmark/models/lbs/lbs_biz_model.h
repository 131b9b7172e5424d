// "kLbs": the location service's two answers for the shell and the pages,
// asynchronous only: whether the application may use the position (method 1)
// and one position fix (method 2).
#pragma once

#include <memory>

#include "kevda/framework/mvvm/model.h"

namespace tv {

class LbsBizModel : public kevda::BaseModel {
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
  bool InvokeAsyncCallQueryLocationAccess(ResultCallback callback);
  bool InvokeAsyncCallGetLocation(ResultCallback callback);
};

}  // namespace tv
