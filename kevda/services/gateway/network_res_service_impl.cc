#include "kevda/services/gateway/network_res_service_impl.h"

#include <utility>

#include "base/log/log_writer.h"
#include "kevda/platform/desktop/desktop_network_res_interface.h"

namespace kevda {

// No looper check: no state beyond the interface set when it is made.

NetworkResServiceImpl::NetworkResServiceImpl()
    : NetworkResServiceImpl(std::make_shared<DesktopNetworkResInterface>()) {}

NetworkResServiceImpl::NetworkResServiceImpl(
    std::shared_ptr<NetworkResInterface> res_interface)
    : res_interface_(std::move(res_interface)) {
  KLOG(6) << "construct";
}

NetworkResServiceImpl::~NetworkResServiceImpl() {
  KLOG(6) << "destruct";
  res_interface_.reset();
}

uint64_t NetworkResServiceImpl::SubscribeDynamicResource(
    const std::string& resource_id,
    DynamicResourceCallback on_first_loaded,
    DynamicResourceCallback on_refreshed) {
  if (!res_interface_)
    return 0;
  return res_interface_->SubscribeDynamicResource(
      resource_id, std::move(on_first_loaded), std::move(on_refreshed));
}

void NetworkResServiceImpl::UnSubscribeDynamicResource(
    const std::string& resource_id,
    uint64_t subscription_id) {
  if (res_interface_)
    res_interface_->UnSubscribeDynamicResource(resource_id, subscription_id);
}

}  // namespace kevda
