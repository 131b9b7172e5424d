#include "kevda/services/lbs/lbs_biz_service_impl.h"

#include <utility>

#include "kevda/framework/runtime/service_factory.h"
#include "kevda/services/lbs/location.h"

namespace kevda {

// No looper check: no state; the geolocation object guards its requests.

void LbsBizServiceImpl::GetLocation(
    std::function<void(double, double)> callback) {
  Location::GetInstance()->GetGeolocation(std::move(callback), 1);
}

void LbsBizServiceImpl::QueryLocationAccess(
    std::function<void(int32_t)> callback) {
  Location::GetInstance()->QueryLocationAccess(std::move(callback));
}

void RegisterLbsServices() {
  RegisterService<LbsBizService, LbsBizServiceImpl>();
}

}  // namespace kevda
