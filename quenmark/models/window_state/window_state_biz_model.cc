#include "quenmark/models/window_state/window_state_biz_model.h"

#include <string>

#include "base/log/log_writer.h"
#include "base/variant/variant_util.h"
#include "kevda/services/window_state/window_state_biz_service.h"

namespace tv {

using kevda::Variant;

bool WindowStateBizModel::OnCall(int method,
                                 const Variant* args,
                                 Variant* /*result*/) {
  if (method < 1 || method > 3)
    return false;
  if (!base::variant::IsValidMapWithFieldStrValueNotEmpty(args,
                                                          "window_name")) {
    if (method != 1)
      return true;
    KLOG(1) << "invalid param.";
    return false;
  }
  const std::string name = args->GetString("window_name");
  kevda::WindowStateBizService* service = kevda::QueryWindowStateBizService();
  if (service == nullptr) {
    KLOG(4) << "window state service not available, focus change skipped";
    return true;
  }
  switch (method) {
    case 1:
      service->WindowGainFocus(name);
      break;
    case 2:
      service->WindowLoseFocus(name);
      break;
    default:
      service->WindowReleaseFocus(name);
      break;
  }
  return true;
}

}  // namespace tv
