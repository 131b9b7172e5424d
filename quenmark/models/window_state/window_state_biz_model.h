// "kWindowState": the shell's window focus changes (gain, loss, close) by
// window label, passed to the window-state service.
#pragma once

#include "kevda/framework/mvvm/model.h"

namespace tv {

class WindowStateBizModel : public kevda::BaseModel {
 public:
  bool OnCall(int method,
              const kevda::Variant* args,
              kevda::Variant* result) override;
};

}  // namespace tv
