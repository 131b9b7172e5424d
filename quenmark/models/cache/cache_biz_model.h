// "kCache": the pages start the application's cache clean-up and learn when
// it has finished. Asynchronous calls only.
#pragma once

#include <memory>

#include "kevda/framework/mvvm/model.h"

namespace tv {

class CacheBizModel : public kevda::BaseModel {
 public:
  void Init() override;
  void UnInit() override;
  bool OnCall(int method,
              const kevda::Variant* args,
              kevda::Variant* result) override;
  bool OnAsyncCall(int method,
                   const kevda::Variant* args,
                   ResultCallback callback,
                   std::shared_ptr<base::CancellationToken> token) override;
};

}  // namespace tv
