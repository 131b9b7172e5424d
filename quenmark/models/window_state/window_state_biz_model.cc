#include "quenmark/models/window_state/window_state_biz_model.h"

#include "base/log/log_writer.h"

namespace tv {

bool WindowStateBizModel::CanReach(Service* service, const std::string& name) {
  if (name.empty())
    return false;
  if (service == nullptr) {
    KLOG(4) << "window state service not available, focus change skipped";
    return false;
  }
  return true;
}

bool WindowStateBizModel::OnWindowGainFocus(Service* service,
                                            const WindowGainFocusArgs& args,
                                            Variant* /*result*/) {
  if (CanReach(service, args.window_name))
    service->WindowGainFocus(args.window_name);
  return true;
}

bool WindowStateBizModel::OnWindowLoseFocus(Service* service,
                                            const WindowLoseFocusArgs& args,
                                            Variant* /*result*/) {
  if (CanReach(service, args.window_name))
    service->WindowLoseFocus(args.window_name);
  return true;
}

bool WindowStateBizModel::OnWindowClose(Service* service,
                                        const WindowCloseArgs& args,
                                        Variant* /*result*/) {
  if (CanReach(service, args.window_name))
    service->WindowReleaseFocus(args.window_name);
  return true;
}

}  // namespace tv
