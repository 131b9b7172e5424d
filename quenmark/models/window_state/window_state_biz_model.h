// "kWindowState": the shell's window focus changes (gain, loss, close) by
// window label, passed to the window-state service. Without the service a
// change is skipped and still answers true: the shell only logs a failure,
// and a window event has nothing to retry.
#pragma once

#include <string>

#include "quenmark/generated/biz_models/window_state_biz_model_base.h"

namespace tv {

class WindowStateBizModel : public biz_dispatch::WindowStateBase {
 protected:
  bool OnWindowGainFocus(Service* service,
                         const WindowGainFocusArgs& args,
                         Variant* result) override;
  // A missing or empty name is nothing to lose or close: true, no call.
  bool OnWindowLoseFocus(Service* service,
                         const WindowLoseFocusArgs& args,
                         Variant* result) override;
  bool OnWindowClose(Service* service,
                     const WindowCloseArgs& args,
                     Variant* result) override;

 private:
  // Whether a change for `name` can reach the service; logs when it cannot.
  static bool CanReach(Service* service, const std::string& name);
};

}  // namespace tv
