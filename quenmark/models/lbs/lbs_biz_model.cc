#include "quenmark/models/lbs/lbs_biz_model.h"

#include <cstdio>
#include <utility>

#include "base/log/log_writer.h"
#include "kevda/services/lbs/lbs_biz_service.h"
#include "quenmark/models/biz_model_family.h"

namespace tv {

using kevda::Variant;

void LbsBizModel::Init() {
  BaseModel::Init();
  KLOG(6) << "init";
}

void LbsBizModel::UnInit() {
  BaseModel::UnInit();
  KLOG(6) << "unInit";
}

bool LbsBizModel::OnCall(int /*method*/,
                         const Variant* /*args*/,
                         Variant* /*result*/) {
  KLOG(1) << "direct call is not supported, async please";
  return false;
}

bool LbsBizModel::OnAsyncCall(int method,
                              const Variant* /*args*/,
                              ResultCallback callback,
                              std::shared_ptr<base::CancellationToken>) {
  switch (method) {
    case 1:
      return InvokeAsyncCallQueryLocationAccess(std::move(callback));
    case 2:
      return InvokeAsyncCallGetLocation(std::move(callback));
    default:
      return false;
  }
}

bool LbsBizModel::InvokeAsyncCallQueryLocationAccess(ResultCallback callback) {
  KLOG(6) << "Invoke Async Call Query Location Access";
  kevda::LbsBizService* service = kevda::QueryLbsBizService();
  if (service == nullptr)
    return true;
  service->QueryLocationAccess(
      [weak = weak_from_this(),
       callback = std::move(callback)](int32_t status) {
        if (!weak.lock()) {
          KLOG(6) << "weak_self is nullptr";
          return;
        }
        if (!callback)
          return;
        KLOG(6) << "Query Location Access Callback access_status:" << status;
        Variant answer(base::variant::kVariantTypeMap);
        answer["access_status"] = Variant(status);
        callback(std::move(answer));
      });
  return true;
}

bool LbsBizModel::InvokeAsyncCallGetLocation(ResultCallback callback) {
  KLOG(6) << "Invoke Async Call GetLocation";
  kevda::LbsBizService* service = kevda::QueryLbsBizService();
  if (service == nullptr)
    return true;
  service->GetLocation(
      [weak = weak_from_this(), callback = std::move(callback)](double lat,
                                                                double lng) {
        if (!weak.lock() || !callback)
          return;
        KLOG(6) << "GetLocation Callback lat:" << lat << "lng" << lng;
        Variant answer(base::variant::kVariantTypeMap);
        answer["lat"] = Variant(lat, false);
        answer["lng"] = Variant(lng, false);
        callback(std::move(answer));
      });
  return true;
}

}  // namespace tv
