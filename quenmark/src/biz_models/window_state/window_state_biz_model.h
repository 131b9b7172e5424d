// "kWindowState": the shell's window focus changes (gain, loss, close) by
// window label, passed to the window-state service.
#pragma once

#include <memory>

#include "kevda/framework/src/mvvm/model.h"

namespace tv {

class WindowStateBizModel : public kevda::BaseModel {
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
